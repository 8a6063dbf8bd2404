#pragma once

#include <cstdint>

class IMemoryManager;

namespace player::shared {

// Copies UTF-16 text and a terminating 0 unit into a block from the host's memory manager.
// With a non-zero *length exactly that many units are copied; otherwise the text is
// measured up to its first 0 unit and the count is stored back into *length. Null
// without a memory manager or when the host refuses the block.
char16_t* copyToPlatformMemory(IMemoryManager* memoryManager, const char16_t* text, uint32_t* length = nullptr);

} // namespace player::shared
