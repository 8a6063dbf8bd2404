// Fuzz target for the base64, PEM and hexadecimal decoders: each is sized by
// its own query and must stay inside that buffer.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "addin/crypto_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    // Base64 with a limit taken from the first byte.
    int32_t limit = size ? static_cast<int32_t>(data[0]) - 16 : 0;
    uint32_t need = 0;
    uint32_t got = 0;
    if (limit <= 0) {
        // The query takes a negative limit as a huge unsigned one; decoding
        // itself writes nothing.
        uint8_t one = 0;
        got = 7;
        if (!Base64DecodeText(text.c_str(), limit, &one, &got) || got != 0) __builtin_trap();
    } else {
        Base64DecodeText(text.c_str(), limit, nullptr, &need);
        std::vector<uint8_t> out(need);
        got = need;
        if (Base64DecodeText(text.c_str(), limit, out.data(), &got) && got > need) __builtin_trap();
    }

    need = 0;
    PemToDer(text.c_str(), static_cast<uint32_t>(text.size()), nullptr, &need);
    std::vector<uint8_t> der(need);
    got = need;
    PemToDer(text.c_str(), static_cast<uint32_t>(text.size()), der.data(), &got);
    if (got > need) __builtin_trap();

    // A length shorter than the text: still only `length` bytes.
    uint32_t shortLength = static_cast<uint32_t>(size / 3);
    std::vector<uint8_t> part(shortLength);
    got = 0;
    PemToDer(text.c_str(), shortLength, part.data(), &got);
    if (got > shortLength) __builtin_trap();

    std::wstring wide;
    for (size_t i = 0; i + 1 < size; i += 2) {
        wchar_t c = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
        if (c) wide.push_back(c);
    }
    need = 0;
    HexWideToBytes(wide.c_str(), wide.size(), nullptr, &need);
    std::vector<uint8_t> bytes(need);
    got = 0;
    HexWideToBytes(wide.c_str(), wide.size(), bytes.data(), &got);
    if (got > need) __builtin_trap();

    if (!wide.empty()) {
        ReverseWideTokens(wide);
        Utf8ToWideSkipInvalid(text);
        WideToUtf8SkipInvalid(wide);
    }
    return 0;
}
