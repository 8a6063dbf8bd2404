// Every decoder over arbitrary bytes: no crash, no undefined behaviour, and the
// results are well-formed and consistent with one another.
#include "player/encoding.h"
#include "player/shared/string.h"
#include "player/shared/variant.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

using player::shared::String;
using player::shared::Variant;

namespace {

// Aborts rather than returning, so the fuzzer reports a failed property as a crash.
void check(bool condition)
{
    if (!condition)
        std::abort();
}

// A high surrogate passes only when the next unit is a low one, which is then skipped. A lone low
// surrogate, or a high one at the end, fails. For example, D800 DC00 passes but DC00 alone fails.
bool wellFormedUtf16(const std::u16string& s)
{
    for (size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF)
                return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // UTF-8 in: the decoded text is well-formed and survives a round trip.
    String decoded(bytes);
    check(wellFormedUtf16(decoded.toU16String()));
    std::string reencoded = decoded.toUtf8();
    check(String(reencoded) == decoded);
    // Whatever the decoder does with invalid bytes, its re-encoded UTF-8 may take no more bytes
    // than the input.
    check(reencoded.size() <= bytes.size());

    std::wstring wide = player::Utf8ToWideStripBom(bytes);
    std::u16string units = player::Utf8ToUtf16StripBom(bytes);
    // The wide and UTF-16 decoders must agree unit for unit once the wide result passes through
    // String.
    check(String(wide).toU16String() == units);
    check(player::WideToUtf8BmpOnly(wide) == String(units).toUtf8());
    // Prefixing the BOM bytes must not change the result, unless the input itself already starts
    // with them, where the two outputs may differ.
    check(player::Utf8ToWideStripBom(std::string("\xEF\xBB\xBF") + bytes) == player::Utf8ToWideStripBom(bytes) ||
          (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0));

    // UTF-16 and UTF-32 in.
    std::u16string raw16(size / 2, u'\0');
    // Since size / 2 rounds down, an odd trailing byte is ignored: 7 bytes give 3 units.
    if (!raw16.empty())
        std::memcpy(raw16.data(), data, raw16.size() * 2);
    String fromUnits(raw16);
    std::string out8 = fromUnits.toUtf8();
    // Arbitrary units, lone surrogates included, must give UTF-8 that String reads back to the
    // same bytes.
    check(String(out8).toUtf8() == out8);
    std::string units8 = player::Utf16ToUtf8Units(raw16);
    check(String(units8).toUtf8() == units8);
    check(String(fromUnits.toWString()) == fromUnits);

    std::wstring raw32(size / 4, L'\0');
    if (!raw32.empty())
        std::memcpy(raw32.data(), data, raw32.size() * 4);
    std::string wide8 = player::WideToUtf8BmpOnly(raw32);
    check(String(wide8).toUtf8() == wide8);
    String fromWide(raw32);
    std::wstring terminated = raw32 + L'\0';
    // Reading stops at the first zero in raw32 or at the appended one, so the result must not
    // exceed the length of the String built from all of raw32.
    check(player::U16FromWideCString(terminated.c_str()).size() <= fromWide.length());

    // Base64: the lenient decoder takes anything; the strict one either refuses or
    // agrees with it; encoding and strict decoding are inverse.
    std::string lenient = player::Base64Decode(bytes);
    // Strict decoding may throw invalid_argument on malformed input; only a successful result is
    // compared with the lenient one.
    try {
        std::string strict = player::Base64DecodeStrict(bytes);
        check(strict == lenient);
    } catch (const std::invalid_argument&) {
    }
    // Encoding followed by strict decoding must return the original bytes exactly, for any input.
    check(player::Base64DecodeStrict(player::Base64Encode(bytes)) == bytes);

    // Variant views of the same bytes.
    Variant v(data, size);
    (void)v.toString();
    (void)v.toByteArray();
    Variant text(bytes);
    // Every conversion reuses one ok flag; its value is not checked, only that each call returns.
    bool ok = false;
    (void)text.toBool(&ok);
    (void)text.toInt32(&ok);
    (void)text.toUInt64(&ok);
    (void)text.toFloat(&ok);
    (void)text.toDouble(&ok);
    if (size >= 8) {
        double d;
        // Eight raw bytes read as a double reach NaN, infinities and huge magnitudes, which drive
        // the narrowing conversions below.
        std::memcpy(&d, data, 8);
        Variant dv(d);
        (void)dv.toInt8();
        (void)dv.toInt16();
        (void)dv.toInt32();
        (void)dv.toUInt32();
        (void)dv.toInt64();
        (void)dv.toUInt64();
        (void)dv.toFloat();
        (void)dv.toStdString();
        (void)(dv == Variant(static_cast<float>(size)));
    }
    return 0;
}
