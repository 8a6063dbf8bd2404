// Byte texts a page hands the component are decoded by the hosts' one rule (hostcore's
// byte_text), never by the lenient decoder that would use what stands before a stray character.

#include "player/encoding.h"

#include <stdexcept>

#include "byte_text.h"

namespace player {

std::string Base64DecodeWhole(const std::string& text)
{
    std::string bytes;
    if (!bytetext::decodeBase64(text.data(), text.size(), bytes))
        bytes.clear();
    return bytes;
}

std::string Base64DecodeWhole(const std::u16string& text)
{
    std::string bytes;
    if (!bytetext::decodeBase64(text.data(), text.size(), bytes))
        bytes.clear();
    return bytes;
}

std::string Base64DecodeWhole(const std::wstring& text)
{
    // A unit beyond 16 bits must not pass for the letter its low bits spell.
    std::u16string units(text.size(), u'\0');
    for (size_t i = 0; i < text.size(); ++i)
        units[i] = static_cast<unsigned long>(text[i]) < 0x80 ? static_cast<char16_t>(text[i]) : u'\0';
    return Base64DecodeWhole(units);
}

std::string Base64DecodeStrict(const std::string& text)
{
    if (text.size() % 4 != 0)
        throw std::invalid_argument("invalid base64: length is not a multiple of 4");
    // The whole-text rule less its one allowance: here a line end is a foreign character.
    std::string bytes;
    if (text.find('\r') != std::string::npos || text.find('\n') != std::string::npos ||
        !bytetext::decodeBase64(text.data(), text.size(), bytes))
        throw std::invalid_argument("invalid base64: unexpected character");
    return bytes;
}

} // namespace player
