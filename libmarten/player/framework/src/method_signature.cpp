// Method signatures written as one line of text.
#include "player/shared/method.h"

#include "addin/types.h"

#include <boost/regex.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

namespace player::shared {

namespace {

// Built before any add-in object exists and only read afterwards.
const std::unordered_map<std::string, int32_t> kTypeNames = {
    {"VOID", VTYPE_EMPTY}, {"BOOL", VTYPE_BOOL}, {"INT2", VTYPE_I2},     {"INT4", VTYPE_I4},
    {"INT", VTYPE_I4},     {"INT8", VTYPE_I8},   {"UINT2", VTYPE_UI2},   {"UINT4", VTYPE_UI4},
    {"UINT", VTYPE_UI4},   {"UINT8", VTYPE_UI8}, {"FLOAT", VTYPE_R4},    {"REAL", VTYPE_R4},
    {"DOUBLE", VTYPE_R8},  {"STR", VTYPE_PSTR},  {"WSTR", VTYPE_PWSTR},  {"BLOB", VTYPE_BLOB},
    {"RESULT", VTYPE_HRESULT}, {"VARIANT", VTYPE_VARIANT}, {"REF", VTYPE_REF},
};

// Accepts only a whole base-10 number within [low, high]; trailing text, overflow (errno ERANGE)
// or a value out of range fail. Example: "70000" for INT2 is above 32767, so that default stays
// text.
bool readInteger(const std::string& text, long long low, long long high, long long& value)
{
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno || end != text.c_str() + text.size() || v < low || v > high)
        return false;
    value = v;
    return true;
}

// A leading '-' is rejected first because strtoull accepts a sign and wraps "-1" to the largest
// value, which would pass the range check.
bool readUnsigned(const std::string& text, unsigned long long high, unsigned long long& value)
{
    if (text.empty() || text[0] == '-')
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno || end != text.c_str() + text.size() || v > high)
        return false;
    value = v;
    return true;
}

bool readReal(const std::string& text, double& value)
{
    // strtod follows LC_NUMERIC; the C locale is never changed here, so "." is the point.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Overflowing input such as "1e400" and the infinity and NaN spellings are all rejected.
    if (errno || end != text.c_str() + text.size() || !std::isfinite(v))
        return false;
    value = v;
    return true;
}

// The declared default in the parameter's own type, so the host is handed a value of the
// type it will pass back. Text that does not read as that type stays text.
Variant defaultValue(int32_t type, const std::string& text)
{
    if (text.empty())
        return Variant();
    long long i = 0;
    unsigned long long u = 0;
    double r = 0;
    switch (type) {
    // Only these four spellings count; "yes" or "TRUE" stay text.
    case VTYPE_BOOL:
        if (text == "true" || text == "1")
            return Variant(true);
        if (text == "false" || text == "0")
            return Variant(false);
        break;
    case VTYPE_I2:
        if (readInteger(text, std::numeric_limits<short>::min(), std::numeric_limits<short>::max(), i))
            return Variant(static_cast<short>(i));
        break;
    case VTYPE_I4: case VTYPE_HRESULT:
        if (readInteger(text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), i))
            return Variant(static_cast<int>(i));
        break;
    case VTYPE_I8:
        if (readInteger(text, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max(), i))
            return Variant(i);
        break;
    case VTYPE_UI2:
        if (readUnsigned(text, std::numeric_limits<unsigned short>::max(), u))
            return Variant(static_cast<unsigned short>(u));
        break;
    case VTYPE_UI4:
        if (readUnsigned(text, std::numeric_limits<unsigned int>::max(), u))
            return Variant(static_cast<unsigned int>(u));
        break;
    case VTYPE_UI8:
        if (readUnsigned(text, std::numeric_limits<unsigned long>::max(), u))
            return Variant(static_cast<unsigned long>(u));
        break;
    case VTYPE_R4:
        if (readReal(text, r))
            return Variant(static_cast<float>(r));
        break;
    case VTYPE_R8:
        if (readReal(text, r))
            return Variant(r);
        break;
    // Wide strings become a String and blobs keep the raw bytes; STR, unknown types and numbers
    // that failed to read fall through to a std::string variant.
    case VTYPE_PWSTR:
        return Variant(String(text));
    case VTYPE_BLOB:
        return Variant(text.data(), text.size());
    default:
        break;
    }
    return Variant(text);
}

} // namespace

// The lookup is exact and case-sensitive: "INT" gives the same code as "INT4", "int" gives -1, and
// an empty name gives 0.
int32_t variantTypeCodeByName(const std::string& name)
{
    if (name.empty())
        return 0;
    auto it = kTypeNames.find(name);
    return it == kTypeNames.end() ? -1 : it->second;
}

// Parses text like "BOOL(INT4, STR='a b')": the word before the parentheses is the result type,
// and each comma-separated item is a type with an optional =default. Here the result is BOOL, the
// first parameter has no default and the second defaults to "a b". Text that does not match the
// whole pattern, such as a space before '(' or a ')' inside a default, gives an empty semantic.
MethodSemantic MethodSemantic::fromString(const std::string& signature)
{
    try {
        static const char* const kWhole = "(\\w+)\\(([^)]*)\\)";
        static const char* const kParam = "([^,=]+)(?:=([^,]+))?";
        const boost::regex whole(kWhole);
        boost::smatch match;
        if (!boost::regex_match(signature, match, whole))
            return MethodSemantic();
        const SemanticEntry result(variantTypeCodeByName(match[1].str()), true);
        const std::string list = match[2].str();
        std::vector<SemanticEntry> params;
        const boost::regex param(kParam);
        for (boost::sregex_iterator it(list.begin(), list.end(), param), end; it != end; ++it) {
            const std::string type = trimSpaces((*it)[1].str());
            // Quotes are removed wherever they occur before trimming, so a default cannot contain
            // one, and a comma always ends the item, quoted or not.
            std::string text = (*it)[2].matched ? (*it)[2].str() : std::string();
            std::string unquoted;
            for (char c : text)
                if (c != '\'')
                    unquoted += c;
            text = trimSpaces(unquoted);
            const int32_t code = variantTypeCodeByName(type);
            // The second argument is true exactly when no default text was given.
            params.emplace_back(code, text.empty(), defaultValue(code, text));
        }
        return MethodSemantic(std::move(params), result);
    } catch (...) {
        return MethodSemantic();
    }
}

} // namespace player::shared
