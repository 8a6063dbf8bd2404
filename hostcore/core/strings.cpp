/*
 * Converts between UTF-8 and wide text through the utf8 library alone. The throwing conversions
 * stop at the first NUL, convert into a local string and only then replace or extend the output,
 * so a failure leaves the output as it was. The quiet ones (toUtf8, wideToUtf8, localToWide) read
 * the whole text and answer empty on bad input. The rest replaces substrings and splits text into
 * tokens.
 */
#include "core/strings.h"

#include "core/exception.h"

#include <utf8.h>

#include <cstring>
#include <cwchar>
#include <strings.h>

namespace core {

namespace {

// Any Unicode scalar value: at most U+10FFFF and not a surrogate. A negative wchar_t turns into a
// value above 0x10FFFF here and is rejected.
bool encodable(std::uint32_t cp) { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

// Encodes up to the first NUL; false when a character has no UTF-8 form.
bool encodeUtf8(const wchar_t* chars, std::size_t count, std::string& result) {
    // Every character takes at least one byte, so count is a lower bound on the result.
    result.reserve(count);
    for (std::size_t i = 0; i < count && chars[i] != 0; ++i) {
        auto cp = static_cast<std::uint32_t>(chars[i]);
        if (!encodable(cp)) return false;
        // The unchecked append only ever sees a code point that encodable has passed.
        utf8::unchecked::append(cp, std::back_inserter(result));
    }
    return true;
}

// Decodes up to the first NUL byte; false when the bytes are not valid UTF-8.
bool decodeUtf8(const char* chars, std::size_t count, std::wstring& result) {
    // Only the bytes before the first NUL are checked and decoded: "ab\0cd" gives "ab".
    const char* end = static_cast<const char*>(std::memchr(chars, 0, count));
    if (!end) end = chars + count;
    // Validating first is what lets unchecked::next walk the bytes without form or bounds checks.
    if (!utf8::is_valid(chars, end)) return false;
    result.reserve(static_cast<std::size_t>(end - chars));
    for (const char* it = chars; it != end;) result.push_back(static_cast<wchar_t>(utf8::unchecked::next(it)));
    return true;
}

}  // namespace

void wideToMultibyte(const wchar_t* chars, long count, std::string& out, bool append) {
    // A null pointer or a count of 0 or less counts as empty text: the output is cleared, or left
    // as it is when appending.
    if (count <= 0 || chars == nullptr) {
        if (!append) out.clear();
        return;
    }
    // Converting into a local string means out is still unchanged when the throw comes.
    std::string converted;
    if (!encodeUtf8(chars, static_cast<std::size_t>(count), converted))
        throw Exception(L"The text contains a character that cannot be encoded as UTF-8");
    if (append)
        out += converted;
    else
        out.swap(converted);
}

void wideToMultibyte(const wchar_t* text, std::string& out, bool append) {
    // A null pointer becomes a count of 0 and takes the empty-text path.
    wideToMultibyte(text, text ? static_cast<long>(std::wcslen(text)) : 0, out, append);
}

void wideToMultibyte(const std::wstring& text, std::string& out, bool append) {
    wideToMultibyte(text.data(), static_cast<long>(text.size()), out, append);
}

void multibyteToWide(const char* chars, long count, std::wstring& out, bool append) {
    if (count <= 0 || chars == nullptr) {
        if (!append) out.clear();
        return;
    }
    std::wstring converted;
    if (!decodeUtf8(chars, static_cast<std::size_t>(count), converted))
        throw Exception(L"The text is not valid UTF-8");
    if (append)
        out += converted;
    else
        out.swap(converted);
}

void multibyteToWide(const char* text, std::wstring& out, bool append) {
    multibyteToWide(text, text ? static_cast<long>(std::strlen(text)) : 0, out, append);
}

void multibyteToWide(const std::string& text, std::wstring& out, bool append) {
    multibyteToWide(text.data(), static_cast<long>(text.size()), out, append);
}

void convertText(const wchar_t* text, std::string& out, bool append) { wideToMultibyte(text, out, append); }
void convertText(const std::wstring& text, std::string& out, bool append) { wideToMultibyte(text, out, append); }
void convertText(const char* text, std::wstring& out, bool append) { multibyteToWide(text, out, append); }
void convertText(const std::string& text, std::wstring& out, bool append) { multibyteToWide(text, out, append); }

std::string toMultibyteString(const std::wstring& text) {
    std::string out;
    wideToMultibyte(text, out);
    return out;
}

std::wstring toWideString(const std::string& text) {
    std::wstring out;
    multibyteToWide(text, out);
    return out;
}

std::string toUtf8(const std::string& text) {
    // The whole text is checked, NUL bytes included, since they are valid UTF-8; one bad byte
    // empties the result.
    return utf8::is_valid(text.begin(), text.end()) ? text : std::string();
}

std::string asUtf8(const std::string& text) { return toUtf8(text); }

std::string wideToUtf8(const std::wstring& text) {
    std::string result;
    result.reserve(text.size());
    // Unlike encodeUtf8, a NUL does not end the loop; it is encoded as a zero byte.
    for (wchar_t c : text) {
        auto cp = static_cast<std::uint32_t>(c);
        if (!encodable(cp)) return std::string();
        utf8::unchecked::append(cp, std::back_inserter(result));
    }
    return result;
}

// The text is taken as UTF-8 already and copied without a check.
std::string localToUtf8(const std::string& text) { return text; }

std::wstring localToWide(const std::string& text) {
    if (!utf8::is_valid(text.begin(), text.end())) return std::wstring();
    std::wstring result;
    for (auto it = text.begin(); it != text.end();) result.push_back(static_cast<wchar_t>(utf8::unchecked::next(it)));
    return result;
}

int replaceAll(std::wstring& s, const std::wstring& find, const std::wstring& replacement) {
    // An empty find is never searched for; it counts 0 and leaves s alone.
    if (find.empty() || s.empty()) return 0;
    int count = 0;
    // Equal lengths let each match be overwritten in place. The search resumes after the
    // replacement, so "aaa" with find "aa" changes once, and replacement text is never matched
    // again.
    if (find.size() == replacement.size()) {
        for (std::size_t pos = s.find(find); pos != std::wstring::npos; pos = s.find(find, pos + find.size())) {
            s.replace(pos, find.size(), replacement);
            ++count;
        }
        return count;
    }
    // Other lengths build a new string: "a.b.c" with "." to "::" copies "a", "::", "b", "::" and
    // then the tail "c", and returns 2.
    std::wstring result;
    std::size_t from = 0;
    for (std::size_t pos = s.find(find); pos != std::wstring::npos; pos = s.find(find, pos + find.size())) {
        // Memory is reserved only once a match is found, so text with no match allocates nothing.
        if (count == 0) result.reserve(s.size());
        result.append(s, from, pos - from);
        result += replacement;
        from = pos + find.size();
        ++count;
    }
    // With no match s is left exactly as it was.
    if (count == 0) return 0;
    result.append(s, from, std::wstring::npos);
    s.swap(result);
    return count;
}

namespace {
template <typename S, typename C>
S nextTokenImpl(S& out, const S& source, C separator, int& position) {
    // A position of -1 from the previous call, or any position past the end, ends the walk.
    if (position < 0 || static_cast<std::size_t>(position) >= source.size()) {
        position = -1;
        out.clear();
        return out;
    }
    // "a,,b" from 0 gives "a" and position 2, then "" and 3, then "b" and 4, then the empty text
    // and -1. A trailing separator yields no final empty token: "a," gives "a", then -1.
    auto at = source.find(separator, static_cast<std::size_t>(position));
    if (at == S::npos) {
        out = source.substr(static_cast<std::size_t>(position));
        position = static_cast<int>(source.size());
    } else {
        out = source.substr(static_cast<std::size_t>(position), at - static_cast<std::size_t>(position));
        position = static_cast<int>(at + 1);
    }
    return out;
}
}  // namespace

std::string nextToken(std::string& out, const std::string& source, char separator, int& position) {
    return nextTokenImpl(out, source, separator, position);
}

std::wstring nextToken(std::wstring& out, const std::wstring& source, wchar_t separator, int& position) {
    return nextTokenImpl(out, source, separator, position);
}

// Compares without regard to case through strcasecmp; both pointers must be non-null.
bool equalsIgnoreCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

}  // namespace core
