/*
 * Compares names by upper-casing each character through the global locale, so "content-length"
 * sorts before "Content-Type" at 'L' < 'T'.
 */
#include "header_map.h"

#include <locale>

bool headerNameLess::operator()(const std::string& a, const std::string& b) const
{
    const auto& ct = std::use_facet<std::ctype<char>>(std::locale());
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // As signed char, bytes above 0x7F sort before ASCII.
        const signed char ca = static_cast<signed char>(ct.toupper(a[i]));
        const signed char cb = static_cast<signed char>(ct.toupper(b[i]));
        if (ca != cb)
            return ca < cb;
    }
    return a.size() < b.size();
}
