/*
 * Converts certificate and byte data between Base64, PEM, DER and spaced hexadecimal text, plus
 * wide-string splitting and trimming helpers. The converters use a two-call convention: a call
 * with a null output buffer only stores a size in *size for the caller to allocate, and the second
 * call fills that buffer, bounded by the same estimate. Base64Room supplies the decode estimate
 * that both calls of Base64DecodeText and PemToDer rely on.
 */
#include "addin/crypto_helpers.h"

#include "player/encoding.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <locale>

namespace {
// Upper bound of bytes decoded from `limit` characters: three per full group of four, plus three
// for any partial group; limit 10 gives 3*2+3 = 9.
uint64_t Base64Room(int32_t limit) {
    uint32_t l = static_cast<uint32_t>(limit);
    return 3ull * (l / 4) + (l % 4 ? 3 : 0);
}

// Decodes, never writing more than `cap` bytes: a group that would not fit
// ends decoding like the end of the text.
bool Base64DecodeCapped(const char* text, int32_t limit, uint8_t* out, uint32_t* size,
                        uint64_t cap) {
    // A zero or negative limit passes no characters to decode.
    return player::Base64DecodePrefix(text, limit <= 0 ? 0 : static_cast<uint32_t>(limit), out,
                                      cap, size);
}
}  // namespace

// Decoding is capped at the same Base64Room value the size query reported, so the second call
// cannot overrun a buffer sized by the first.
bool Base64DecodeText(const char* text, int32_t limit, uint8_t* out, uint32_t* size) {
    if (!size) return false;
    if (!out) {
        *size = static_cast<uint32_t>(Base64Room(limit));
        return true;
    }
    return Base64DecodeCapped(text, limit, out, size, Base64Room(limit));
}

// The size query answers `length` itself, and the write path caps output at `length`, so the
// buffer sized by that query always suffices.
bool PemToDer(const char* text, uint32_t length, uint8_t* out, uint32_t* size) {
    if (!size) return true;
    if (!out) {
        *size = length;
        return true;
    }
    static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
    static const char kEnd[] = "-----END CERTIFICATE-----";
    const char* begin = text ? std::strstr(text, kBegin) : nullptr;
    const char* end = text ? std::strstr(text, kEnd) : nullptr;
    // The text may run past `length`: never write more than the `length`
    // bytes the size query promised.
    auto decode = [&](const char* from, int32_t limit) {
        uint32_t got = 0;
        uint64_t cap = std::min<uint64_t>(Base64Room(limit), length);
        if (!Base64DecodeCapped(from, limit, out, &got, cap)) return false;
        *size = got;
        return true;
    };
    // With both markers present, decoding starts just after the header, with a limit of `length`
    // less 52, clamped to the int32 range.
    if (begin && end) {
        int64_t limit = static_cast<int64_t>(length) - 52;
        if (limit > INT32_MAX) limit = INT32_MAX;
        if (limit < INT32_MIN) limit = INT32_MIN;
        if (decode(begin + sizeof(kBegin) - 1, static_cast<int32_t>(limit))) return true;
    }
    // If the marked body fails, the whole text is tried as bare Base64; if that fails too, the
    // input is copied unchanged, so the function still returns true.
    int32_t limit = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
    if (text && decode(text, limit)) return true;
    if (text) std::memcpy(out, text, length);
    *size = length;
    return true;
}

// form 0 is a PEM certificate, 1 bare Base64, 2 a raw copy; any other form fails.
bool DerToPemText(const uint8_t* source, uint32_t length, int form, char* out, uint32_t* size) {
    if (!size || form < 0 || form > 2) return false;
    if (form == 2) {
        if (!out) {
            *size = length;
            return true;
        }
        if (length) std::memcpy(out, source, length);
        return true;
    }
    // Size estimate traced for length 100: b64 = 4*33+4 = 136, plus 2*(136/64) = 4 gives 140; form
    // 0 adds 56, giving 196.
    uint64_t b64 = 4ull * (length / 3) + (length % 3 ? 4 : 0);
    uint64_t estimate = b64 + 2 * (b64 / 64);
    if (!out) {
        *size = static_cast<uint32_t>(form == 0 ? estimate + 56 : estimate);
        return true;
    }
    // The certificate form keeps its body on one line and ends at the footer.
    static constexpr player::PemLayout kCertificateLayout{"\r\n", 0, false};
    const std::string text = form == 0
        ? player::PemEncode("CERTIFICATE", source, length, kCertificateLayout)
        : player::Base64EncodeBytes(source, length);
    // Fails when the caller's declared size is below the encoded text, leaving *size and the
    // buffer untouched.
    if (*size < text.size()) return false;
    std::memcpy(out, text.data(), text.size());
    *size = static_cast<uint32_t>(text.size());
    return true;
}

// Writes `count` lowercase digits, most significant first, with no terminator; positions beyond
// sixteen digits get '0'. Value 0xAB with count 2 gives "ab".
void HexDigitsWide(uint64_t value, int count, wchar_t* out) {
    static const wchar_t digits[] = L"0123456789abcdef";
    for (int i = count - 1; i >= 0; --i) {
        int shift = 4 * (count - 1 - i);
        out[i] = shift < 64 ? digits[(value >> shift) & 0xF] : L'0';
    }
}

// Bytes come out as digit pairs separated by single spaces with no trailing space or terminator,
// hence 3*length-1: {0xAB, 0x01} gives "ab 01".
bool BytesToHexWide(const uint8_t* source, uint64_t length, wchar_t* out, uint32_t* size) {
    if (!size) return true;
    if (!out) {
        *size = static_cast<uint32_t>(3 * length);
        return true;
    }
    if (length == 0) {
        *size = 0;
        return true;
    }
    wchar_t* w = out;
    for (uint64_t i = 0; i < length; ++i) {
        if (i) *w++ = L' ';
        HexDigitsWide(source[i], 2, w);
        w += 2;
    }
    *size = static_cast<uint32_t>(3 * length - 1);
    return true;
}

namespace {
// Accepts ASCII and fullwidth hex digits; an unreadable first digit counts as 15, an unreadable
// second as -1.
int HexValue(wchar_t c, bool first) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    if (c >= 0xFF21 && c <= 0xFF26) return c - 0xFF21 + 10;
    if (c >= 0xFF41 && c <= 0xFF46) return c - 0xFF41 + 10;
    return first ? 15 : -1;
}
}  // namespace

// The text is read up to its terminating NUL, not to `length`; each space-separated part yields
// one byte from its first two characters, any further characters ignored.
bool HexWideToBytes(const wchar_t* text, uint64_t length, uint8_t* out, uint32_t* size) {
    if (!size) return true;
    const uint32_t capacity = static_cast<uint32_t>(length / 2);
    if (!out) {
        *size = capacity;
        return true;
    }
    *size = 0;
    if (!text) return true;
    const wchar_t* end = text + std::wcslen(text);
    const wchar_t space = L' ';
    for (const std::wstring& part : SplitWideAtAny(text, end, &space, &space + 1)) {
        // The query sized the buffer; a text of more parts than that is cut.
        if (*size >= capacity) break;
        int high = HexValue(part[0], true);
        int low = HexValue(part.size() > 1 ? part[1] : L'\0', false);
        out[(*size)++] = static_cast<uint8_t>((16 * high + low) & 0xFF);
    }
    return true;
}

// Runs of delimiters and leading or trailing delimiters produce no empty parts: "a  b " split at
// space gives {"a", "b"}.
std::vector<std::wstring> SplitWideAtAny(const wchar_t* first, const wchar_t* last,
                                         const wchar_t* dFirst, const wchar_t* dLast) {
    std::vector<std::wstring> parts;
    std::wstring current;
    for (const wchar_t* p = first; p != last; ++p) {
        bool delimiter = false;
        for (const wchar_t* d = dFirst; d != dLast; ++d)
            if (*d == *p) delimiter = true;
        if (delimiter) {
            if (!current.empty()) parts.push_back(current);
            current.clear();
        } else {
            current.push_back(*p);
        }
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}

// Trims in place, using the global locale's space class, and also returns a copy.
std::wstring TrimWide(std::wstring& text) {
    const std::ctype<wchar_t>& ct = std::use_facet<std::ctype<wchar_t>>(std::locale());
    size_t b = 0, e = text.size();
    while (b < e && ct.is(std::ctype_base::space, text[b])) ++b;
    while (e > b && ct.is(std::ctype_base::space, text[e - 1])) --e;
    text = text.substr(b, e - b);
    return text;
}

// Reverses word order and rejoins with single spaces: "one\ttwo  three" gives "three two one"; a
// text of delimiters only is returned as it is.
std::wstring ReverseWideTokens(const std::wstring& text) {
    if (text.empty()) return {};
    static const wchar_t delimiters[] = {L' ', L'\r', L'\n', L'\t'};
    auto parts = SplitWideAtAny(text.data(), text.data() + text.size(), delimiters, delimiters + 4);
    if (parts.empty()) return text;
    std::wstring out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) out += *it + L' ';
    return TrimWide(out);
}

std::string WideToUtf8SkipInvalid(const std::wstring& text) { return player::WideToUtf8(text); }

std::wstring Utf8ToWideSkipInvalid(const std::string& text) {
    return player::Utf8ToWide(text.data(), text.size());
}
