// Fuzz target for the request description parser and the PEM request reader:
// the first byte picks the reader, the rest is the text.

#include <cstdint>
#include <cstring>
#include <string>

#include <utf8.h>

#include "crypto/certreq/library.h"
#include "crypto/certreq/request_description.h"
#include "crypto/certreq/request_pem.h"

namespace {
// Converts a zero-terminated wide text to UTF-8 and is installed in the library's conversion slot.
// The input length and the code-page arguments are not read, and the returned count includes the
// terminator.
int WideToUtf8(uint32_t, DWORD, const wchar_t* in, int, char* out, int size, const char*,
               BOOL*) {
    std::string s;
    for (const wchar_t* p = in; *p; ++p) {
        uint32_t c = static_cast<uint32_t>(*p);
        // Values above U+10FFFF and surrogate values have no UTF-8 form, so the conversion fails
        // with 0.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
        utf8::append(char32_t(c), std::back_inserter(s));
    }
    s.push_back('\0');
    // A zero size only asks for the byte count. A smaller nonzero size fails with 0: for "ab" the
    // count is 3, so size 3 succeeds and size 2 fails.
    if (size == 0) return int(s.size());
    if (size < int(s.size())) return 0;
    memcpy(out, s.data(), s.size());
    return int(s.size());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // This is set on every input, so each run converts through WideToUtf8 whatever the library
    // state held before.
    certreq::State().fn.WideCharToMultiByte = WideToUtf8;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    // An odd selector byte feeds the text to the PEM reader and an even one to the description
    // parser.
    if (data[0] & 1) {
        certreq::Bytes der;
        certreq::DecodeRequestPem(text, der);
        if (!der.empty()) {
            const std::string pem = certreq::RequestPemText(der);
            certreq::Bytes back;
            // Any DER that was decoded must survive writing as PEM text and reading back
            // unchanged. A differing or failing second decode traps.
            if (certreq::DecodeRequestPem(pem, back) != 0 || back != der) __builtin_trap();
        }
    } else {
        std::string valid;
        // Invalid UTF-8 is turned into U+FFFD first, so the conversion to 32-bit units below
        // always gets valid input.
        utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid), 0xFFFD);
        std::wstring wide;
        utf8::utf8to32(valid.begin(), valid.end(), std::back_inserter(wide));
        certreq::RequestDescription d;
        // A parse that reports success must have yielded at least one subject attribute and a
        // nonzero key usage; otherwise the run traps.
        if (certreq::ParseRequestDescription(d, wide) == 0 && (d.CertAttrs.empty() || d.dwKeyUsage == 0))
            __builtin_trap();
    }
    return 0;
}
