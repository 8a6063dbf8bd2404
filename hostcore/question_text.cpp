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

// The shown text as pieces that are never split: a character (one or two units) or a mark.
using Pieces = std::vector<std::u16string>;

void addCharacter(Pieces& pieces, char32_t c)
{
    if (isHiddenInQuestions(c)) {
        pieces.push_back(mark("U+%04X", static_cast<unsigned>(c)));
    } else if (c > 0xFFFF) {
        const char32_t v = c - 0x10000;
        pieces.push_back({static_cast<char16_t>(0xD800 + (v >> 10)), static_cast<char16_t>(0xDC00 + (v & 0x3FF))});
    } else {
        pieces.push_back(std::u16string(1, static_cast<char16_t>(c)));
    }
}

Pieces piecesOf(const std::u16string& text)
{
    Pieces pieces;
    pieces.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (highSurrogate(text[i]) && i + 1 < text.size() && lowSurrogate(text[i + 1])) {
            addCharacter(pieces, 0x10000 + ((char32_t(text[i]) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
            ++i;
        } else if (highSurrogate(text[i]) || lowSurrogate(text[i])) {
            pieces.push_back(std::u16string(1, text[i]));  // left for the caller's conversion to refuse
        } else {
            addCharacter(pieces, text[i]);
        }
    }
    return pieces;
}

Pieces piecesOf(const std::string& utf8)
{
    Pieces pieces;
    pieces.reserve(utf8.size());
    auto it = utf8.begin();
    while (it != utf8.end()) {
        const auto bad = utf8::find_invalid(it, utf8.end());
        while (it != bad)
            addCharacter(pieces, utf8::next(it, bad));
        if (bad != utf8.end()) {
            pieces.push_back(mark("x%02X", static_cast<unsigned char>(*it)));
            ++it;
        }
    }
    return pieces;
}

std::u16string joined(const Pieces& pieces, std::size_t from, std::size_t to)
{
    std::u16string out;
    for (std::size_t i = from; i < to; ++i)
        out += pieces[i];
    return out;
}

// At most `units` units: the start and the larger part at the end (it names the file) around an
// ellipsis, cut between pieces only.
std::u16string shortened(const Pieces& pieces, std::size_t units)
{
    std::size_t total = 0;
    for (const std::u16string& p : pieces)
        total += p.size();
    if (total <= units)
        return joined(pieces, 0, pieces.size());
    const std::size_t headBudget = units / 3;
    const std::size_t tailBudget = units - headBudget - 1;
    std::size_t head = 0, headUnits = 0;
    while (head < pieces.size() && headUnits + pieces[head].size() <= headBudget)
        headUnits += pieces[head++].size();
    std::size_t tail = pieces.size(), tailUnits = 0;
    while (tail > head && tailUnits + pieces[tail - 1].size() <= tailBudget)
        tailUnits += pieces[--tail].size();
    return joined(pieces, 0, head) + kEllipsis + joined(pieces, tail, pieces.size());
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
    return shortened(piecesOf(text), kShownUnits);
}

std::string questionText(const std::string& utf8)
{
    return toUtf8(shortened(piecesOf(utf8), kShownUnits));
}

std::string wholeQuestionText(const std::string& utf8)
{
    const Pieces pieces = piecesOf(utf8);
    return toUtf8(joined(pieces, 0, pieces.size()));
}

std::string shortenedQuestionText(const std::string& shown, std::size_t units)
{
    // A shown text holds characters to show and whole marks: each is one piece again.
    std::string valid;
    utf8::replace_invalid(shown.begin(), shown.end(), std::back_inserter(valid), 0xFFFD);
    std::u16string text;
    utf8::utf8to16(valid.begin(), valid.end(), std::back_inserter(text));
    Pieces pieces;
    pieces.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::size_t end = i + 1;
        if (text[i] == kOpen) {
            const std::size_t close = text.find(kClose, i + 1);
            if (close != std::u16string::npos && text.find(kOpen, i + 1) > close)
                end = close + 1;
        } else if (highSurrogate(text[i]) && end < text.size() && lowSurrogate(text[end])) {
            ++end;
        }
        pieces.push_back(text.substr(i, end - i));
        i = end - 1;
    }
    return toUtf8(shortened(pieces, units));
}

}  // namespace core
