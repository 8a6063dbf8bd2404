#pragma once

#include <cstddef>
#include <cstdint>

namespace player::detail {

struct VietnameseRow {
    int32_t codePoint;
    const char* tcvn3;   // one or two bytes
    const char* vni;     // one or two bytes
    const char* vps;
    const char* viscii;  // null where VISCII has no byte for the character
    const char* vilat;
};

constexpr size_t kVietnameseRowCount = 135;
extern const VietnameseRow kVietnameseRows[kVietnameseRowCount];

} // namespace player::detail
