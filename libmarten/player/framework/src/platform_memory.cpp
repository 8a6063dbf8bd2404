/*
 * Copies UTF-16 text into a block from the host's memory manager and appends a zero unit,
 * returning null when there is no manager or the allocation fails.
 */
#include "player/shared/platform_memory.h"

#include "addin/host_interfaces.h"

#include <cstring>
#include <string>

namespace player::shared {

char16_t* copyToPlatformMemory(IMemoryManager* memoryManager, const char16_t* text, uint32_t* length)
{
    uint32_t n = 0;
    // A non-zero *length is taken as the unit count; otherwise the text is measured and the count
    // written back, even with no manager. Example: "ab" gives 2 × (2 + 1) = 6 bytes.
    if (length && *length != 0) {
        n = *length;
    } else {
        n = text ? static_cast<uint32_t>(std::char_traits<char16_t>::length(text)) : 0;
        if (length)
            *length = n;
    }
    if (!memoryManager)
        return nullptr;
    void* block = nullptr;
    const unsigned long bytes = 2ul * (static_cast<unsigned long>(n) + 1);
    if (!memoryManager->AllocateBlock(&block, bytes) || !block)
        return nullptr;
    auto* units = static_cast<char16_t*>(block);
    if (n && text)
        std::memcpy(units, text, 2ul * n);
    units[n] = 0;
    return units;
}

} // namespace player::shared
