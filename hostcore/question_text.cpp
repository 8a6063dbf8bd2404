#include "question_text.h"

#include <iterator>

#include <utf8.h>

namespace core {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool lowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool highSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// Hidden characters become U+FFFD, unit by unit (none of them lies outside the first plane but
// the tags, whose pairs become two marks).
std::u16string cleaned(const std::u16string& text)
{
    std::u16string out = text;
    for (std::size_t i = 0; i < out.size(); ++i) {
        char32_t c = out[i];
        if (highSurrogate(out[i]) && i + 1 < out.size() && lowSurrogate(out[i + 1]))
            c = 0x10000 + ((char32_t(out[i]) - 0xD800) << 10) + (char32_t(out[i + 1]) - 0xDC00);
        if (!isHiddenInQuestions(c))
            continue;
        out[i] = kReplacement;
        if (c > 0xFFFF)
            out[++i] = kReplacement;
    }
    return out;
}

std::u16string toU16(const std::string& utf8)
{
    std::string valid;
    utf8::replace_invalid(utf8.begin(), utf8.end(), std::back_inserter(valid), 0xFFFD);
    std::u16string out;
    utf8::utf8to16(valid.begin(), valid.end(), std::back_inserter(out));
    return out;
}

std::string toUtf8(const std::u16string& text)
{
    std::string out;
    utf8::utf16to8(text.begin(), text.end(), std::back_inserter(out));
    return out;
}

}  // namespace

bool isHiddenInQuestions(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x00AD || c == 0x061C || c == 0x180E ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
           c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

std::u16string questionText(const std::u16string& text)
{
    std::u16string out = cleaned(text);
    if (out.size() <= kShownUnits)
        return out;
    // The end names the file: it gets the larger part. No cut splits a surrogate pair.
    std::size_t head = kShownUnits / 3;
    std::size_t tail = out.size() - (kShownUnits - head - 1);
    if (lowSurrogate(out[head]))
        --head;
    if (lowSurrogate(out[tail]))
        ++tail;
    return out.substr(0, head) + u"\u2026" + out.substr(tail);
}

std::string questionText(const std::string& utf8)
{
    return toUtf8(questionText(toU16(utf8)));
}

std::string wholeQuestionText(const std::string& utf8)
{
    return toUtf8(cleaned(toU16(utf8)));
}

}  // namespace core
