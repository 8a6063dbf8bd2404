/*
 * Reads key=value settings text into a PropertyBag of string values, one pair per line, and
 * reports failures as error records instead of exceptions. getSettings loads the file at the
 * stored path and passes its bytes to parseIniData. It keeps a non-empty result in the private
 * block, so later calls return it without reading again. setPath clears both the stored bag and
 * the last error. parseIniData walks the text byte by byte through three states (name, value,
 * comment) and commits each pair at a line feed or at the end of the text.
 */
#include "player/ini_reader.h"

#include "error_capture.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace player {

using shared::PropertyBag;
using shared::String;
using shared::Variant;

// Per-reader state: the file path, the parsed bag returned while it is non-empty, and the error of
// the last failed load.
struct PINIReaderPrivate {
    String path;
    PropertyBag settings;
    Error lastError;
};

namespace {

constexpr const char* kUnit = "PINIReader";

// Throws code 100 carrying the line of the rule that rejected the text; capture in parseIniData
// turns it into the returned error.
[[noreturn]] void wrongFormat(int line)
{
    throw shared::detail::raised(100, kUnit, "parseIniData", line, String("wrong ini format"));
}

// Control characters (tab, carriage return, ...) are dropped; bytes from 0x80 are kept, so
// UTF-8 names and values survive.
bool kept(unsigned char c)
{
    return c >= 0x20 && c != 0x7F;
}

// Name collects the key, Value collects what follows the first '=', and Comment ignores the rest
// of the line after ';'; each line starts in Name.
enum class State { Name, Value, Comment };

} // namespace

PINIReader::PINIReader(const String& path) : d_(std::make_unique<PINIReaderPrivate>())
{
    setPath(path);
}

PINIReader::~PINIReader() = default;

void PINIReader::setPath(const String& path)
{
    d_->path = path;
    d_->settings = PropertyBag();
    d_->lastError.clear();
}

Error PINIReader::lastError() const
{
    return d_->lastError;
}

// Never throws: every failure becomes the error record and the bag is emptied. Example: "a =
// 1\nb=2" gives {a: "1", b: "2"}; "k=\n" adds nothing; "x\n" fails with 100 because the line has
// text but no '='; "k=v=w" fails at the second '='.
PropertyBag PINIReader::parseIniData(const std::string& text, Error* error)
{
    PropertyBag bag;
    Error outcome = shared::detail::capture(kUnit, "parseIniData", __LINE__, [&] {
        std::string name, value;
        State state = State::Name;
        auto endLine = [&] {
            // Bytes that are not UTF-8 are dropped before the blanks around the text.
            name = shared::trimSpaces(String(name).toUtf8());
            value = shared::trimSpaces(String(value).toUtf8());
            // A line that ends in Name state with text is a key without '='; blank lines and
            // comment-only lines pass because their name is empty.
            if (state == State::Name && !name.empty())
                wrongFormat(__LINE__);
            // A pair needs both key and value, so "k=" or "=v" is dropped silently; "a=1 ; note"
            // still commits a = 1.
            if (state != State::Name && !name.empty() && !value.empty())
                bag.insert(String(name), Variant(value));
            name.clear();
            value.clear();
            state = State::Name;
        };
        for (char ch : text) {
            // A zero byte ends the text, though the pending line is still committed by the final
            // endLine.
            if (ch == '\0')
                break;
            const unsigned char c = static_cast<unsigned char>(ch);
            switch (c) {
            case '=':
                if (state == State::Name)
                    state = State::Value;
                else if (state == State::Value)
                    wrongFormat(__LINE__);
                break;
            case ';':
                state = State::Comment;
                break;
            case '\n':
                endLine();
                break;
            // '[' while a key is being read raises code 1 without a description; inside a value it
            // is a format error, inside a comment it is ignored.
            case '[':
                if (state == State::Name)
                    throw shared::detail::raised(1, kUnit, "parseIniData", __LINE__);
                if (state == State::Value)
                    wrongFormat(__LINE__);
                break;
            case ']':
                if (state != State::Comment)
                    wrongFormat(__LINE__);
                break;
            default:
                // Inner spaces are kept here and only the ends are trimmed at endLine, so "my key
                // = my value" keeps its inner blanks.
                if (!kept(c))
                    break;
                if (state == State::Name)
                    name += ch;
                else if (state == State::Value)
                    value += ch;
                break;
            }
        }
        // The last line counts even without a closing line feed.
        endLine();
    });
    if (outcome.isError())
        bag = PropertyBag();
    // The outcome is only copied, never thrown; without an error pointer a failure shows only as
    // the empty bag.
    if (error)
        *error = outcome;
    return bag;
}

// Failures are caught and recorded in lastError with the stored bag left empty, so the next call
// reads the file again.
PropertyBag PINIReader::getSettings()
{
    if (!d_->settings.isEmpty())
        return d_->settings;
    Error outcome = shared::detail::capture(kUnit, "getSettings", __LINE__, [&] {
        if (d_->path.isEmpty())
            throw shared::detail::raised(2, kUnit, "getSettings", __LINE__, String("bad file path"));
        // Binary mode passes a carriage return before each line feed through to the parser, where
        // kept() drops it.
        std::ifstream file(d_->path.toUtf8(), std::ios::binary);
        if (!file)
            throw shared::detail::raised(200, kUnit, "getSettings", __LINE__, String("cant access file"));
        std::ostringstream content;
        content << file.rdbuf();
        const std::string text = content.str();
        if (text.empty())
            throw shared::detail::raised(2, kUnit, "getSettings", __LINE__, String("failed to read, or file is empty"));
        Error parsed;
        // Rethrowing the parser's error lets the capture here record it as lastError with its own
        // code and line.
        PropertyBag bag = parseIniData(text, &parsed);
        if (parsed.isError())
            throw parsed;
        if (!bag.isEmpty() && !d_->lastError.isError())
            d_->settings = bag;
    });
    if (outcome.isError()) {
        d_->settings = PropertyBag();
        d_->lastError = outcome;
    }
    return d_->settings;
}

// The reader is local, so nothing is stored between calls; the copied error is empty when the read
// succeeded.
PropertyBag PINIReader::readFile(const String& path, Error* error)
{
    PINIReader reader(path);
    PropertyBag bag = reader.getSettings();
    if (error)
        *error = reader.lastError();
    return bag;
}

} // namespace player
