/*
 * Keeps per-locale tables of key-to-text strings behind one mutex and fills them from XML. load
 * reads every element from the first Locale under Settings/Locales on and picks each one's table
 * with translationIdForLocale; loadTrForLocale reads one document's String elements into a table
 * the caller names. Neither load clears the tables first, so loads add to what is already there.
 * tr looks a key up in the process-wide translation() object, in the table whose number
 * setCurrentTranslationId last stored in an atomic.
 */
#include "player/translation.h"

#include "error_capture.h"
#include "player/shared/xml_nodes.h"

#include <atomic>
#include <mutex>

namespace player {

using shared::String;
using shared::XmlDocument;
using shared::XmlElement;

// The mutex is mutable so that const readers such as isEmpty and keys can still lock it.
struct TranslationPrivate {
    mutable std::mutex mutex;
    // Table number to that table's strings. The numbers come from translationIdForLocale (0, 1 or
    // kOtherTranslationId) or are any id a caller passes.
    KeyValue<int, StringKeyValue> tables;
};

namespace {

constexpr const char* kUnit = "PTranslation";

// Table number that tr reads. It starts at 0, the number translationIdForLocale gives for names
// containing "us".
std::atomic<int> g_currentId{0};

Error invalidDocument(const char* function, int line)
{
    // Code 100 is also the code that load and loadTrForLocale use for parse failures.
    return shared::detail::raised(100, kUnit, function, line, String("Invalid localization xml fromat"));
}

// Sets key to text for every string element from `first` on (siblings of any tag).
void readStrings(KeyValue<int, StringKeyValue>& tables, int id, XmlElement string)
{
    // The id attribute's text becomes the key and the element's text the value. attribute()
    // returns an empty string for a missing attribute, so a String element with no id is stored
    // under an empty key.
    for (; string.isValid(); string = string.nextSiblingElement())
        tables[id].set(string.attribute(String("id")).toString(), string.text());
}

} // namespace

Translation::Translation() : d_(std::make_unique<TranslationPrivate>()) {}

Translation::~Translation() = default;

bool Translation::isEmpty() const
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    return d_->tables.isEmpty();
}

bool Translation::clear()
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    // Replaces the map with a new empty one and always reports success.
    d_->tables = KeyValue<int, StringKeyValue>();
    return true;
}

void Translation::setText(const String& key, int id, const String& text)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->tables[id].set(key, text);
}

String Translation::text(const String& key, const String& defaultText, int id)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    return d_->tables[id].value(key, defaultText);
}

std::vector<String> Translation::keys(int id) const
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    // An unknown id gives an empty list without looking into the map any further.
    if (!d_->tables.contains(id))
        return {};
    return d_->tables.value(id, StringKeyValue()).keys();
}

Error Translation::load(const String& document)
{
    // The lock is held for the whole parse, so every other reader and writer waits until the
    // document has been read.
    std::lock_guard<std::mutex> lock(d_->mutex);
    // The lambda reports each failure by throwing the Error that raised or invalidDocument builds.
    return shared::detail::capture(kUnit, "load", __LINE__, [&] {
        XmlDocument doc;
        String parseError;
        if (!doc.setContent(document, &parseError))
            throw shared::detail::raised(100, kUnit, "load", __LINE__, parseError);
        // The path is resolved from the document: first the Settings child element, then its
        // Locales child.
        const XmlElement locales = doc.elementByPath(String("Settings/Locales"));
        if (!locales.isValid())
            throw invalidDocument("load", __LINE__);
        // Once the first Locale is found, the loop goes on to every following sibling element,
        // whatever its tag.
        for (XmlElement locale = locales.firstChildElement(String("Locale")); locale.isValid();
             locale = locale.nextSiblingElement()) {
            // For example, "ru_RU" goes to table 1, "en_US" to table 0 and "de_DE" to
            // kOtherTranslationId.
            const int id = translationIdForLocale(locale.attribute(String("id")).toString());
            readStrings(d_->tables, id, locale.firstChildElement(String("String")));
        }
    });
}

Error Translation::loadTrForLocale(int id, const String& document)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    return shared::detail::capture(kUnit, "loadTrForLocale", __LINE__, [&] {
        XmlDocument doc;
        String parseError;
        if (!doc.setContent(document, &parseError))
            throw shared::detail::raised(100, kUnit, "loadTrForLocale", __LINE__, parseError);
        // The strings are taken from two levels down, the root element's first child element,
        // whatever the tags are.
        const XmlElement strings = doc.firstChildElement().firstChildElement();
        if (!strings.isValid())
            throw invalidDocument("loadTrForLocale", __LINE__);
        // Unlike load, this takes the table number from the caller rather than from the document.
        readStrings(d_->tables, id, strings.firstChildElement(String("String")));
    });
}

int translationIdForLocale(const String& locale)
{
    // Locale names write the country in capitals (en_US, ru_RU): compare without case.
    std::u16string lower = locale.toU16String();
    // Only ASCII capitals are lowered; every other character is kept as it is.
    for (char16_t& c : lower)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    // The substring tests run in order, so "ru_US" gives 1 because "ru" is checked first, and
    // "en_us" gives 0.
    if (lower.find(u"ru") != std::u16string::npos)
        return 1;
    if (lower.find(u"us") != std::u16string::npos)
        return 0;
    return kOtherTranslationId;
}

Translation& translation()
{
    // A function-local static, built on the first call.
    static Translation instance;
    return instance;
}

int currentTranslationId()
{
    // A relaxed load that reads only the id, with no ordering against the loading of the tables.
    return g_currentId.load(std::memory_order_relaxed);
}

void setCurrentTranslationId(int id)
{
    g_currentId.store(id);
}

String tr(const String& key, const String& defaultText)
{
    // The current id is read once, and the key is then looked up under the translation mutex.
    return translation().text(key, defaultText, currentTranslationId());
}

} // namespace player
