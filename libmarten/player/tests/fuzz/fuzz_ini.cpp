// The INI reader over arbitrary bytes: no crash, no undefined behaviour, and what it keeps
// follows the grammar.
#include "player/ini_reader.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

bool clean(const std::string& s)
{
    if (s.empty() || s.front() == ' ' || s.back() == ' ')
        return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F || c == '=' || c == ';' || c == '[' || c == ']')
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    player::Error error;
    const player::shared::PropertyBag bag = player::PINIReader::parseIniData(text, &error);
    if (error.isError())
        check(bag.isEmpty());
    for (const player::shared::String& name : bag.keys()) {
        check(clean(name.toUtf8()));
        // Values may hold "=" and "[" only where a comment began, so never.
        check(clean(bag.value(name).toStdString()));
    }
    // Parsing is a function of the text.
    player::Error again;
    check(player::PINIReader::parseIniData(text, &again).count() == bag.count());
    check(again.code() == error.code());
    return 0;
}
