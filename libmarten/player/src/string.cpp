/*
 * String stores UTF-16 code units in a private held by d_, and copies share that private. Every
 * member that changes the text or hands out a writable reference or iterator goes through
 * writableUnits, which calls d_.detach() first. Constructors convert from UTF-8 or wide text with
 * the helpers in utf.h, and toUtf8 converts back. Searching, splitting, trimming and case mapping
 * work unit by unit, and positions are unit indices, not character counts. A move leaves the
 * source holding a new empty private rather than none.
 */
#include "player/shared/string.h"

#include "player/encoding.h"
#include "player/shared/variant.h"
#include "utf.h"

#include <cctype>
#include <cstring>
#include <cwchar>
#include <locale>
#include <stdexcept>

namespace player::shared {

std::shared_ptr<StringPrivate> StringPrivateCopyer::copy(const StringPrivate& from)
{
    auto d = std::make_shared<StringPrivate>();
    d->text = from.text;
    return d;
}

namespace {

std::shared_ptr<StringPrivate> makePrivate(std::u16string text = {})
{
    auto d = std::make_shared<StringPrivate>();
    d->text = std::move(text);
    return d;
}

bool isTrimUnit(char16_t u)
{
    return findTrimUnit(u) < 5;
}

} // namespace

String::String() : d_(makePrivate()) {}

// A null pointer gives an empty String, and a length of zero means the text is NUL-terminated and
// is measured with strlen; malformed UTF-8 sequences are dropped by decodeUtf8, not replaced.
String::String(const char* utf8, size_t length) : d_(makePrivate())
{
    if (!utf8)
        return;
    if (length == 0)
        length = std::strlen(utf8);
    d_->text = detail::utf8ToUtf16(utf8, length);
}

String::String(const std::string& utf8) : d_(makePrivate(detail::utf8ToUtf16(utf8.data(), utf8.size()))) {}

String::String(size_t count, char c) : String(std::string(count, c)) {}

String::String(const char16_t* units, size_t length) : d_(makePrivate())
{
    if (!units)
        return;
    if (length == 0)
        length = std::char_traits<char16_t>::length(units);
    d_->text.assign(units, length);
}

String::String(size_t count, char16_t unit) : d_(makePrivate(std::u16string(count, unit))) {}

// Each wide element is taken as one code point: elements above U+10FFFF are dropped, and values
// from U+10000 up become surrogate pairs.
String::String(const wchar_t* text, size_t length) : d_(makePrivate())
{
    if (!text)
        return;
    if (length == 0)
        length = std::wcslen(text);
    d_->text = detail::wideToUtf16(text, length);
}

String::String(const std::wstring& text) : d_(makePrivate(detail::wideToUtf16(text.data(), text.size()))) {}

String::String(const std::u16string& units) : d_(makePrivate(units)) {}

String::String(std::u16string&& units) : d_(makePrivate())
{
    d_->text.swap(units);
}

String::String(const String& other) : d_(other.d_) {}

// The source gets a new empty private, so it stays usable as an empty String.
String::String(String&& other) : d_(std::move(other.d_))
{
    other.d_.reset(makePrivate());
}

String& String::operator=(const String& other)
{
    d_ = other.d_;
    return *this;
}

String& String::operator=(String&& other)
{
    // Without this check a self-move would leave the String empty, because the reset below would
    // replace the only private.
    if (this != &other) {
        d_ = std::move(other.d_);
        other.d_.reset(makePrivate());
    }
    return *this;
}

String::~String() = default;

const std::u16string& String::units() const
{
    return d_->text;
}

std::u16string& String::writableUnits()
{
    d_.detach();
    return d_->text;
}

std::string String::toUtf8() const
{
    // Unpaired surrogates are dropped by decodeUtf16 on the way out.
    return detail::utf16ToUtf8(units().data(), units().size());
}

std::wstring String::toWString() const
{
    const std::u16string& u = units();
    std::wstring out;
    out.reserve(u.size());
    // Each unit becomes one wide element, so a surrogate pair stays two elements rather than one
    // code point.
    for (char16_t c : u)
        out += static_cast<wchar_t>(static_cast<uint16_t>(c));
    return out;
}

std::u16string String::toU16String() const
{
    return units();
}

size_t String::length() const
{
    return units().size();
}

bool String::isEmpty() const
{
    return units().empty();
}

bool String::isNotEmpty() const
{
    return !units().empty();
}

const char16_t& String::at(int index) const
{
    // A negative index wraps to a huge size_t and so also throws.
    if (static_cast<size_t>(index) >= units().size())
        throw std::out_of_range("basic_string::at");
    return units()[static_cast<size_t>(index)];
}

char16_t& String::at(int index)
{
    if (static_cast<size_t>(index) >= units().size())
        throw std::out_of_range("basic_string::at");
    return writableUnits()[static_cast<size_t>(index)];
}

const char16_t& String::operator[](int index) const
{
    // No bounds check here, unlike at.
    return units()[static_cast<size_t>(index)];
}

char16_t& String::operator[](int index)
{
    return writableUnits()[static_cast<size_t>(index)];
}

String::const_iterator String::begin() const { return units().begin(); }
String::const_iterator String::end() const { return units().end(); }
String::iterator String::begin() { return writableUnits().begin(); }
String::iterator String::end() { return writableUnits().end(); }
String::const_reverse_iterator String::rbegin() const { return units().rbegin(); }
String::const_reverse_iterator String::rend() const { return units().rend(); }
String::reverse_iterator String::rbegin() { return writableUnits().rbegin(); }
String::reverse_iterator String::rend() { return writableUnits().rend(); }

bool String::operator==(const String& other) const
{
    return units() == other.units();
}

bool String::operator!=(const String& other) const
{
    return !(*this == other);
}

bool String::operator<(const String& other) const
{
    // char16_t compares as an unsigned 16-bit value.
    return units() < other.units();
}

bool String::operator>(const String& other) const
{
    return other < *this;
}

int String::indexOf(const String& what, int start) const
{
    // A start past the end, or a negative one cast to a huge value, finds nothing and gives -1.
    size_t pos = units().find(what.units(), static_cast<size_t>(start));
    return pos == std::u16string::npos ? -1 : static_cast<int>(pos);
}

bool String::contains(const String& what) const
{
    return indexOf(what, 0) >= 0;
}

bool String::endsWith(const String& what) const
{
    const std::u16string& t = units();
    const std::u16string& w = what.units();
    if (t.empty() || w.empty() || w.size() >= t.size())
        return false;
    return t.compare(t.size() - w.size(), w.size(), w) == 0;
}

String String::substr(const size_t& pos, const size_t& count) const
{
    // pos equal to the length is allowed and gives an empty String; std::u16string::substr clamps
    // count to what remains.
    if (pos > units().size())
        throw std::out_of_range("basic_string::substr");
    return String(units().substr(pos, count));
}

String String::trimmed() const
{
    const std::u16string& t = units();
    size_t b = 0, e = t.size();
    // b never passes e, so text made only of trim units gives an empty String.
    while (b < e && isTrimUnit(t[b]))
        ++b;
    while (e > b && isTrimUnit(t[e - 1]))
        --e;
    return String(t.substr(b, e - b));
}

String String::trimmedLeft() const
{
    const std::u16string& t = units();
    size_t b = 0;
    while (b < t.size() && isTrimUnit(t[b]))
        ++b;
    return String(t.substr(b));
}

String String::trimmedRight() const
{
    const std::u16string& t = units();
    size_t e = t.size();
    while (e > 0 && isTrimUnit(t[e - 1]))
        --e;
    return String(t.substr(0, e));
}

namespace {

template <bool Upper>
char16_t mapCase(const std::ctype<wchar_t>& ct, char16_t u)
{
    wchar_t w = static_cast<wchar_t>(static_cast<uint16_t>(u));
    return static_cast<char16_t>(Upper ? ct.toupper(w) : ct.tolower(w));
}

} // namespace

String String::toLower() const
{
    // Each unit is mapped on its own with the ctype facet of the global locale at call time, so
    // the result depends on that locale and surrogate units go through the facet one by one.
    const auto& ct = std::use_facet<std::ctype<wchar_t>>(std::locale());
    std::u16string out = units();
    for (char16_t& u : out)
        u = mapCase<false>(ct, u);
    return String(std::move(out));
}

String String::toUpper() const
{
    const auto& ct = std::use_facet<std::ctype<wchar_t>>(std::locale());
    std::u16string out = units();
    for (char16_t& u : out)
        u = mapCase<true>(ct, u);
    return String(std::move(out));
}

String String::toUpperFirst() const
{
    std::u16string out = units();
    if (!out.empty())
        out[0] = mapCase<true>(std::use_facet<std::ctype<wchar_t>>(std::locale()), out[0]);
    return String(std::move(out));
}

String String::operator+(const String& other) const
{
    std::u16string out;
    out.reserve(units().size() + other.units().size());
    out += units();
    out += other.units();
    return String(std::move(out));
}

String String::formatArgs(const std::vector<Variant>& args) const
{
    const std::u16string& p = units();
    // With no arguments the pattern comes back untouched, so even %% is not collapsed.
    if (args.empty())
        return *this;
    std::vector<std::u16string> texts;
    texts.reserve(args.size());
    for (const Variant& a : args)
        texts.push_back(a.toString().toU16String());

    std::u16string out;
    out.reserve(p.size());
    size_t i = 0;
    while (i < p.size()) {
        char16_t c = p[i];
        // Only one digit is read: with three arguments %2 becomes the second text, %4 stays as
        // written, and %12 becomes the first text followed by 2; a % at the very end is copied as
        // is.
        if (c == u'%' && i + 1 < p.size()) {
            char16_t next = p[i + 1];
            if (next == u'%') {
                out += u'%';
                i += 2;
                continue;
            }
            if (next >= u'1' && next <= u'9' && static_cast<size_t>(next - u'0') <= texts.size()) {
                out += texts[static_cast<size_t>(next - u'1')];
                i += 2;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return String(std::move(out));
}

String String::arg(const Variant& value) const
{
    return formatArgs(std::vector<Variant>{value});
}

int String::lastIndexOf(const String& what) const
{
    const std::u16string& t = units();
    const std::u16string& w = what.units();
    // An empty what matches at the end, so rfind returns the length: looking for an empty String
    // in abc gives 3.
    if (w.size() > t.size())
        return -1;
    const size_t pos = t.rfind(w);
    return pos == std::u16string::npos ? -1 : static_cast<int>(pos);
}

std::vector<String> String::split(const String& separator, bool keepRest) const
{
    std::vector<String> pieces;
    const std::u16string& t = units();
    const std::u16string& sep = separator.units();
    // Empty text gives no pieces and an empty separator gives the whole text as one piece. Empty
    // pieces between adjacent separators are kept, but text after the last separator is kept only
    // with keepRest and only when non-empty: a,b,c split on a comma gives a and b, or a, b and c
    // with keepRest.
    if (t.empty())
        return pieces;
    if (sep.empty()) {
        pieces.emplace_back(t);
        return pieces;
    }
    size_t start = 0;
    for (;;) {
        size_t pos = t.find(sep, start);
        if (pos == std::u16string::npos)
            break;
        pieces.emplace_back(t.substr(start, pos - start));
        start = pos + sep.size();
    }
    if (keepRest && start < t.size())
        pieces.emplace_back(t.substr(start));
    return pieces;
}

std::vector<String> String::split(char16_t separator) const
{
    // Text after the last separator is always kept when non-empty, so a,,b, gives a, an empty
    // piece and b; empty text gives no pieces.
    std::vector<String> pieces;
    const std::u16string& t = units();
    size_t start = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == separator) {
            pieces.emplace_back(t.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < t.size())
        pieces.emplace_back(t.substr(start));
    return pieces;
}

String& String::operator+=(const String& other)
{
    // Keep the other's units alive even when it is this String.
    std::u16string tail = other.units();
    writableUnits() += tail;
    return *this;
}

String& String::trim()
{
    std::u16string& t = writableUnits();
    size_t b = 0, e = t.size();
    while (b < e && isTrimUnit(t[b]))
        ++b;
    while (e > b && isTrimUnit(t[e - 1]))
        --e;
    t = t.substr(b, e - b);
    return *this;
}

String& String::swap(std::u16string& units)
{
    // The caller's buffer receives this String's old units.
    writableUnits().swap(units);
    return *this;
}

String& String::removeLeading(const String& what)
{
    const std::u16string& t = units();
    const std::u16string& w = what.units();
    if (t.empty() || w.empty() || w.find(t[0]) == std::u16string::npos)
        return *this;
    size_t n = w.size();
    writableUnits().erase(0, n);
    return *this;
}

String& String::replace(const String& what, const String& with)
{
    // what and with are copied first because either may be this String, whose units change below.
    const std::u16string w = what.units();
    const std::u16string r = with.units();
    if (w.empty())
        return *this;
    if (units().find(w) == std::u16string::npos)
        return *this;
    std::u16string& t = writableUnits();
    size_t pos = 0;
    while ((pos = t.find(w, pos)) != std::u16string::npos) {
        t.replace(pos, w.size(), r);
        // Searching resumes after the inserted text, so a replacement that contains what is not
        // matched again: replacing a with aa in aa gives aaaa.
        pos += r.size();
    }
    return *this;
}

String& String::remove(const String& what, size_t start, size_t count)
{
    const std::u16string w = what.units();
    if (w.empty() || count == 0)
        return *this;
    // The first search runs on the shared units, so nothing is detached when there is no match.
    size_t pos = units().find(w, start);
    if (pos == std::u16string::npos)
        return *this;
    std::u16string& t = writableUnits();
    while (pos != std::u16string::npos && count > 0) {
        t.erase(pos, w.size());
        --count;
        // The search resumes at the erase point, so up to count occurrences from start are removed
        // in order: removing ab at most twice from xabab gives x.
        pos = t.find(w, pos);
    }
    return *this;
}

std::string trimSpaces(const std::string& text)
{
    // NUL bytes are stripped as well as any byte isspace accepts in the current C locale.
    auto strip = [](char c) {
        return c == '\0' || std::isspace(static_cast<unsigned char>(c));
    };
    size_t b = 0, e = text.size();
    while (b < e && strip(text[b]))
        ++b;
    while (e > b && strip(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

} // namespace player::shared

size_t std::hash<player::shared::String>::operator()(const player::shared::String& s) const
{
    // Hashes the wide form of the units, so Strings that compare equal hash equal.
    return std::hash<std::wstring>()(s.toWString());
}
