// Byte texts a page hands the component are decoded by the hosts' one rule (hostcore's
// byte_text), never by the lenient decoder that would use what stands before a stray character.

#include "player/encoding.h"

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

} // namespace player
