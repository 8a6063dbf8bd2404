#include "question_text.h"

#include <cstdio>
#include <iterator>
#include <vector>

#include <utf8.h>

namespace core {

namespace {

constexpr char16_t kOpen = 0x27E8;   // ⟨
constexpr char16_t kClose = 0x27E9;  // ⟩
constexpr char16_t kEllipsis = 0x2026;

bool lowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool highSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// "⟨U+0009⟩" for a character, "⟨xFF⟩" for a byte that is not UTF-8.
std::u16string mark(const char* format, unsigned value)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, format, value);
    std::u16string out(1, kOpen);
    for (const char* p = digits; *p; ++p)
        out += static_cast<char16_t>(*p);
    out += kClose;
    return out;
}

// The shown text is held flat, two bytes a unit: its pieces that are never split (a character of
// one or two units, or a whole mark) are found again where they are needed. A mark is at most
// "⟨U+10FFFF⟩" long, and every bracket in a shown text belongs to a mark (a bracket in a name is
// itself marked), so finding a piece's ends looks at a few units only.
constexpr std::size_t kLongestMark = 10;

void addCharacter(std::u16string& out, char32_t c)
{
    if (isHiddenInQuestions(c)) {
        out += mark("U+%04X", static_cast<unsigned>(c));
    } else if (c > 0xFFFF) {
        const char32_t v = c - 0x10000;
        out += static_cast<char16_t>(0xD800 + (v >> 10));
        out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
        out += static_cast<char16_t>(c);
    }
}

std::u16string shownUnits(const std::u16string& text)
{
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (highSurrogate(text[i]) && i + 1 < text.size() && lowSurrogate(text[i + 1])) {
            addCharacter(out, 0x10000 + ((char32_t(text[i]) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
            ++i;
        } else if (highSurrogate(text[i]) || lowSurrogate(text[i])) {
            out += text[i];  // left for the caller's conversion to refuse
        } else {
            addCharacter(out, text[i]);
        }
    }
    return out;
}

std::u16string shownUnits(const std::string& utf8)
{
    std::u16string out;
    out.reserve(utf8.size());
    auto it = utf8.begin();
    while (it != utf8.end()) {
        const auto bad = utf8::find_invalid(it, utf8.end());
        while (it != bad)
            addCharacter(out, utf8::next(it, bad));
        if (bad != utf8.end()) {
            out += mark("x%02X", static_cast<unsigned char>(*it));
            ++it;
        }
    }
    return out;
}

// Where the piece that starts at `at` ends.
std::size_t pieceEnd(const std::u16string& text, std::size_t at)
{
    if (text[at] == kOpen) {
        for (std::size_t i = at + 1; i < text.size() && i <= at + kLongestMark; ++i) {
            if (text[i] == kClose)
                return i + 1;
            if (text[i] == kOpen)
                break;
        }
    } else if (highSurrogate(text[at]) && at + 1 < text.size() && lowSurrogate(text[at + 1])) {
        return at + 2;
    }
    return at + 1;
}

// Where the piece that ends at `end` starts.
std::size_t pieceStart(const std::u16string& text, std::size_t end)
{
    const std::size_t last = end - 1;
    if (text[last] == kClose) {
        for (std::size_t i = last; i-- > 0 && last - i <= kLongestMark;) {
            if (text[i] == kOpen)
                return pieceEnd(text, i) == end ? i : last;
            if (text[i] == kClose)
                break;
        }
    } else if (lowSurrogate(text[last]) && last > 0 && highSurrogate(text[last - 1])) {
        return last - 1;
    }
    return last;
}

// At most `units` units: the start and the larger part at the end (it names the file) around an
// ellipsis, cut between pieces only.
std::u16string shortened(const std::u16string& text, std::size_t units)
{
    if (text.size() <= units)
        return text;
    const std::size_t headBudget = units / 3;
    const std::size_t tailBudget = units - headBudget - 1;
    std::size_t head = 0;
    while (head < text.size()) {
        const std::size_t end = pieceEnd(text, head);
        if (end > headBudget)
            break;
        head = end;
    }
    std::size_t tail = text.size();
    while (tail > head) {
        const std::size_t start = pieceStart(text, tail);
        if (text.size() - start > tailBudget)
            break;
        tail = start;
    }
    std::u16string out;
    out.reserve(head + 1 + text.size() - tail);
    out.append(text, 0, head);
    out += kEllipsis;
    out.append(text, tail, std::u16string::npos);
    return out;
}

std::string toUtf8(const std::u16string& text)
{
    std::string out;
    out.reserve(text.size());
    utf8::utf16to8(text.begin(), text.end(), std::back_inserter(out));
    return out;
}

}  // namespace

bool isHiddenInQuestions(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0x00AD || c == 0x034F || c == 0x061C ||
           c == 0x115F || c == 0x1160 || c == 0x1680 || c == 0x17B4 || c == 0x17B5 ||
           (c >= 0x180B && c <= 0x180F) || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
           (c >= 0x205F && c <= 0x206F) || c == 0x27E8 || c == 0x27E9 || c == 0x2800 || c == 0x3000 ||
           c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 ||
           (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xFFFD && c <= 0xFFFF) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
           (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF);
}

std::u16string questionText(const std::u16string& text)
{
    return shortened(shownUnits(text), kShownUnits);
}

std::string questionText(const std::string& utf8)
{
    return toUtf8(shortened(shownUnits(utf8), kShownUnits));
}

std::string wholeQuestionText(const std::string& utf8)
{
    // Straight to UTF-8: the characters shown as they are keep their bytes.
    std::string out;
    out.reserve(utf8.size());
    auto it = utf8.begin();
    while (it != utf8.end()) {
        const auto bad = utf8::find_invalid(it, utf8.end());
        while (it != bad) {
            const auto from = it;
            const char32_t c = utf8::next(it, bad);
            if (isHiddenInQuestions(c))
                out += toUtf8(mark("U+%04X", static_cast<unsigned>(c)));
            else
                out.append(from, it);
        }
        if (bad != utf8.end()) {
            out += toUtf8(mark("x%02X", static_cast<unsigned char>(*it)));
            ++it;
        }
    }
    return out;
}

std::string shortenedQuestionText(const std::string& shown, std::size_t units)
{
    // A shown text holds characters to show and whole marks: its pieces are found again in it.
    std::string valid;
    utf8::replace_invalid(shown.begin(), shown.end(), std::back_inserter(valid), 0xFFFD);
    std::u16string text;
    text.reserve(valid.size());
    utf8::utf8to16(valid.begin(), valid.end(), std::back_inserter(text));
    if (text.size() <= units)
        return valid;
    return toUtf8(shortened(text, units));
}

}  // namespace core
