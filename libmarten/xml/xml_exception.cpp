#include "xml_exception.h"

#include "utf16.h"

namespace addon_exception {

namespace {

struct Entry {
    const char16_t* caption;
    const char16_t* text;
    int code;
};

constexpr char16_t kXmlCaption[] = u"XML документ";
constexpr char16_t kBadFormat[] = u"Ошибка в формате XML документа ";

// The trailing blanks of entries 4 and 5 are part of the texts.
constexpr Entry kXmlDocTable[] = {
    {u"", u"", 0},
    {kXmlCaption, u"Системная криптографическая ошибка - 0x.", 1},
    {kXmlCaption, u"Не создался контекст XPath", 2},
    {kXmlCaption, u"Неверное выражение XPath", 3},
    {kXmlCaption, u"Ошибка канонизации ", 4},
    {kXmlCaption, kBadFormat, 5},
};

constexpr Entry kTollundTable[] = {
    {u"", u"", 0},
    {kXmlCaption, u"Тэг не найден", 2},
    {kXmlCaption, kBadFormat, 3},
};

std::u16string codeText(int code) {
    // At most two digits: the two lowest of a larger number.
    code %= 100;
    if (code < 0) code = -code;
    std::u16string out;
    if (code >= 10) out += static_cast<char16_t>(u'0' + code / 10);
    out += static_cast<char16_t>(u'0' + code % 10);
    return out;
}

const Entry& tollundEntry(uint8_t id) {
    for (const Entry& e : kTollundTable)
        if (e.code == id) return e;
    // An id outside the table stands for the empty row.
    return kTollundTable[0];
}

}  // namespace

XMLDocException::XMLDocException(uint8_t code, uint8_t flag) : AddonException(code, flag) {}

XMLDocException::XMLDocException(uint8_t code, uint8_t flag, const std::string& reason)
    : AddonException(code, flag) {
    // A reason may quote the document (a name in a parser's message).
    details_ = marten_xml::Utf8ToUtf16(reason);
}

namespace {
// A row's words, then the reason in parentheses when there is one.
std::u16string withReason(std::u16string text, const std::u16string& reason) {
    if (reason.empty()) return text;
    if (!text.empty() && text.back() != u' ') text += u' ';
    return text + u"(" + reason + u")";
}
}  // namespace

int XMLDocException::entry() const {
    if (flag_) return 1;
    return id_ < sizeof(kXmlDocTable) / sizeof(kXmlDocTable[0]) ? id_ : 0;
}

std::u16string XMLDocException::caption() const { return kXmlDocTable[entry()].caption; }
std::u16string XMLDocException::text() const { return withReason(kXmlDocTable[entry()].text, details_); }
const std::u16string& XMLDocException::details() const { return details_; }
int XMLDocException::code() const { return kXmlDocTable[entry()].code; }
std::u16string XMLDocException::code_text() const { return codeText(code()); }
uint8_t XMLDocException::id() const { return id_; }

TollundException::TollundException(uint8_t code, uint8_t flag) : AddonException(code, flag) {}

TollundException::TollundException(uint8_t code, uint8_t flag, const std::string& reason)
    : AddonException(code, flag) {
    details_ = marten_xml::Utf8ToUtf16(reason);
}

std::u16string TollundException::caption() const { return tollundEntry(id_).caption; }
std::u16string TollundException::text() const { return withReason(tollundEntry(id_).text, details_); }
const std::u16string& TollundException::details() const { return details_; }
int TollundException::code() const { return tollundEntry(id_).code; }
std::u16string TollundException::code_text() const { return codeText(code()); }
uint8_t TollundException::id() const { return id_; }

}  // namespace addon_exception
