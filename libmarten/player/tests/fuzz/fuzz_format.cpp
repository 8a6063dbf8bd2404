// Pattern filling and the in-place editing of String over arbitrary input: every call
// ends, and inserted argument texts come out literally.
#include "player/error.h"
#include "player/shared/string.h"
#include "player/shared/variant.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using player::shared::String;
using player::shared::Variant;

namespace {

// A failed property aborts so that the fuzzer records the input as a crash.
void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Up to maxUnits units are drawn, stopping early once fewer than two bytes remain, so short inputs
// yield shorter strings.
String takeString(FuzzedDataProvider& in, size_t maxUnits)
{
    size_t n = in.ConsumeIntegralInRange<size_t>(0, maxUnits);
    std::u16string units;
    for (size_t i = 0; i < n && in.remaining_bytes() >= 2; ++i) {
        // Bias towards the characters the pattern language gives meaning to.
        uint8_t pick = in.ConsumeIntegral<uint8_t>();
        // Picks 0–63 add a percent sign and 64–127 a decimal digit, so about half the units are
        // pattern syntax. The rest take a full 16-bit value, surrogates included.
        if (pick < 64)
            units += u'%';
        else if (pick < 128)
            units += static_cast<char16_t>(u'0' + pick % 10);
        else
            units += static_cast<char16_t>(in.ConsumeIntegral<uint16_t>());
    }
    return String(std::move(units));
}

Variant takeVariant(FuzzedDataProvider& in)
{
    // Seven kinds are drawn: int, bool, double, std::string, pointer-and-length bytes, long, and a
    // String from takeString.
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0: return Variant(in.ConsumeIntegral<int>());
    case 1: return Variant(in.ConsumeBool());
    case 2: return Variant(in.ConsumeFloatingPoint<double>());
    case 3: return Variant(in.ConsumeRandomLengthString(32));
    case 4: {
        std::string b = in.ConsumeRandomLengthString(32);
        return Variant(b.data(), b.size());
    }
    case 5: return Variant(in.ConsumeIntegral<long>());
    default: return Variant(takeString(in, 16));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    String pattern = takeString(in, 64);
    std::vector<Variant> args;
    size_t count = in.ConsumeIntegralInRange<size_t>(0, 9);
    size_t argUnits = 0;
    for (size_t i = 0; i < count; ++i) {
        args.push_back(takeVariant(in));
        // The summed argument text lengths give the upper bound on the filled result checked
        // below.
        argUnits += args.back().toString().length();
    }
    String filled = pattern.formatArgs(args);
    // Each pattern unit yields at most one argument text.
    check(filled.length() <= pattern.length() * (argUnits + 1));
    // With no arguments nothing can be substituted, so the pattern must come back unchanged.
    if (args.empty())
        check(filled == pattern);

    // An error's description is printed as it is.
    String description = takeString(in, 32);
    player::Error error(in.ConsumeIntegral<int>(), in.ConsumeIntegral<int>(), description);
    String text = error.toText();
    check(text.length() >= description.length());
    // The description must end the text verbatim, with no percent or digit sequence in it
    // expanded.
    check(text.substr(text.length() - description.length(), description.length()) == description);

    // Editing with arbitrary needles (empty ones included) ends.
    String what = takeString(in, 4);
    String with = takeString(in, 8);
    String edited = pattern;
    edited.replace(what, with);
    // Replacing an empty needle must leave the string unchanged rather than insert at every
    // position.
    if (what.isEmpty())
        check(edited == pattern);
    String removed = pattern;
    removed.remove(what, in.ConsumeIntegralInRange<size_t>(0, 80), in.ConsumeIntegralInRange<size_t>(0, 80));
    // Whatever the two extra arguments, each drawn from 0 to 80, remove may only shorten the
    // string.
    check(removed.length() <= pattern.length());
    (void)pattern.split(what, in.ConsumeBool());
    (void)pattern.split(with.isEmpty() ? u';' : with[0]);
    String leading = pattern;
    // The call must end even for an empty or absent needle; its result is not checked.
    leading.removeLeading(what);
    (void)pattern.indexOf(what, in.ConsumeIntegral<int>());
    (void)pattern.endsWith(what);
    (void)pattern.trimmed();
    (void)pattern.toLower();
    (void)pattern.toUpperFirst();
    return 0;
}
