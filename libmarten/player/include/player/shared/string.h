#pragma once

#include "player/shared/shared_data_ptr.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace player::shared {

class Variant;

struct StringPrivate {
    std::u16string text;
};

struct StringPrivateCopyer {
    static std::shared_ptr<StringPrivate> copy(const StringPrivate& from);
};

// UTF-16 text with value semantics; copies share their units until one is written.
// Units are stored unchanged: lone surrogates and U+0000 are kept.
class String {
public:
    using const_iterator = std::u16string::const_iterator;
    using iterator = std::u16string::iterator;
    using const_reverse_iterator = std::u16string::const_reverse_iterator;
    using reverse_iterator = std::u16string::reverse_iterator;

    String();
    // UTF-8; null gives empty text, length 0 reads up to the NUL, otherwise exactly
    // `length` bytes. Undecodable bytes are dropped.
    String(const char* utf8, size_t length = 0);
    String(const std::string& utf8);
    String(size_t count, char c);
    // Units copied unchanged; null gives empty text, length 0 reads up to the first 0 unit.
    String(const char16_t* units, size_t length = 0);
    String(size_t count, char16_t unit);
    // One code point per wchar_t: values up to U+FFFF become one unit, U+10000..U+10FFFF
    // a surrogate pair; values beyond U+10FFFF are dropped. Null gives empty text,
    // length 0 reads up to the wide NUL.
    String(const wchar_t* text, size_t length = 0);
    String(const std::wstring& text);
    String(const std::u16string& units);
    String(std::u16string&& units);
    String(const String& other);
    String(String&& other);
    String& operator=(const String& other);
    String& operator=(String&& other);
    virtual ~String();

    std::string toUtf8() const;
    // One wchar_t per unit, zero-extended; surrogate pairs are not joined.
    std::wstring toWString() const;
    std::u16string toU16String() const;

    size_t length() const;
    bool isEmpty() const;
    bool isNotEmpty() const;

    // Throws std::out_of_range("basic_string::at") for an index outside the text.
    const char16_t& at(int index) const;
    char16_t& at(int index);
    // Unchecked: the index must be below length().
    const char16_t& operator[](int index) const;
    char16_t& operator[](int index);

    const_iterator begin() const;
    const_iterator end() const;
    iterator begin();
    iterator end();
    const_reverse_iterator rbegin() const;
    const_reverse_iterator rend() const;
    reverse_iterator rbegin();
    reverse_iterator rend();

    bool operator==(const String& other) const;
    bool operator!=(const String& other) const;
    bool operator<(const String& other) const;
    bool operator>(const String& other) const;

    // Position of the first occurrence at or after `start`, or -1 (a negative start finds nothing).
    int indexOf(const String& what, int start = 0) const;
    bool contains(const String& what) const;
    // Position of the last occurrence, or -1; the length for an empty `what`.
    int lastIndexOf(const String& what) const;
    // True only when both are non-empty, `what` is strictly shorter and equals the tail.
    bool endsWith(const String& what) const;

    // Throws std::out_of_range("basic_string::substr") when pos > length().
    String substr(const size_t& pos, const size_t& count) const;
    String trimmed() const;
    String trimmedLeft() const;
    String trimmedRight() const;
    // Case mapping per unit through the global locale's wide ctype facet.
    String toLower() const;
    String toUpper() const;
    String toUpperFirst() const;
    String operator+(const String& other) const;

    // Fills "%1".."%9" with the arguments' toString(), "%%" gives "%". Inserted texts are
    // never scanned again. With no arguments the pattern is returned untouched.
    String formatArgs(const std::vector<Variant>& args) const;
    String arg(const Variant& value) const;

    // Pieces before each separator; the rest after the last one only with keepRest
    // (and when not empty). An empty separator gives the whole non-empty text as one piece.
    std::vector<String> split(const String& separator, bool keepRest) const;
    std::vector<String> split(char16_t separator) const;

    String& operator+=(const String& other);
    String& trim();
    String& swap(std::u16string& units);
    String& removeLeading(const String& units);
    // Replaces every occurrence, searching on after each inserted text.
    // An empty `what` changes nothing.
    String& replace(const String& what, const String& with);
    // Erases up to `count` occurrences found at or after `start`.
    String& remove(const String& what, size_t start, size_t count);

private:
    const std::u16string& units() const;
    std::u16string& writableUnits();

    SharedDataPtr<StringPrivate, StringPrivateCopyer> d_;
};

// Copy without leading and trailing NUL and isspace() bytes.
std::string trimSpaces(const std::string& text);

} // namespace player::shared

namespace std {
template <>
struct hash<player::shared::String> {
    size_t operator()(const player::shared::String& s) const;
};
} // namespace std
