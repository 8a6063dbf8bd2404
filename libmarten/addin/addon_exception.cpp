/*
 * Every accessor goes through entry(), which picks one of nine caption and text pairs, so caption,
 * text, code and code text always describe the same entry.
 */
#include "addin/addon_exception.h"

namespace addon_exception {

namespace {
struct Entry {
    const char16_t* caption;
    const char16_t* text;
};
// Entry 0 is the fallback with empty caption and text; entries 2 to 8 share one pair.
const Entry kEntries[9] = {
    {u"", u""},
    {u"Ошибка криптографии", u"Системная криптографическая ошибка - 0x"},
    {u"Неправильный параметр", u"Неправильный тип параметра "},
    {u"Неправильный параметр", u"Неправильный тип параметра "},
    {u"Неправильный параметр", u"Неправильный тип параметра "},
    {u"Неправильный параметр", u"Неправильный тип параметра "},
    {u"Неправильный параметр", u"Неправильный тип параметра "},
    {u"Неправильный параметр", u"Неправильный тип параметра "},
    {u"Неправильный параметр", u"Неправильный тип параметра "},
};
}  // namespace

// The magnitude's last two digits, with no leading zero: 1234 gives "34", 7 gives "7", -5 gives
// "5".
std::u16string TwoDigitCodeText(int code) {
    int v = code % 100;
    if (v < 0) v = -v;
    std::u16string out;
    if (v >= 10) out.push_back(static_cast<char16_t>(u'0' + v / 10));
    out.push_back(static_cast<char16_t>(u'0' + v % 10));
    return out;
}

// A set flag forces entry 1 whatever id_ is; an id of 9 or more falls back to 0, so id 12 yields
// code 0.
unsigned TollundAddInException::entry() const {
    unsigned e = flag_ ? 1u : id_;
    return e < 9 ? e : 0u;
}

std::u16string TollundAddInException::caption() const { return kEntries[entry()].caption; }
std::u16string TollundAddInException::text() const { return kEntries[entry()].text; }
int TollundAddInException::code() const { return static_cast<int>(entry()); }
std::u16string TollundAddInException::code_text() const { return TwoDigitCodeText(code()); }

}  // namespace addon_exception
