/*
 * Holds the user-facing texts of one language in a map from wide id to wide text, filled from the
 * tables in strings_tables. init makes a holder, publishes it as the process-wide one before it
 * picks a language, and loads the first language whose code matches the given name. instance hands
 * out that holder, and the lookups and format read from it by id.
 */
#include "core/strings_holder.h"

#include "core/debug_log.h"
#include "core/exception.h"
#include "core/format.h"
#include "core/strings.h"
#include "core/strings_tables.h"

#include <cstdarg>
#include <strings.h>

namespace core {

namespace {

// One language: its code and a table of kTextCount texts in the same order as texts::kIds.
struct Language {
    const char* code;
    const char* const* texts;
};

// In the order in which codes are tried.
const Language kLanguages[] = {
    {"ru", texts::ru}, {"en", texts::en}, {"ar", texts::ar}, {"az", texts::az}, {"bg", texts::bg},
    {"de", texts::de}, {"el", texts::el}, {"es", texts::es}, {"fr", texts::fr}, {"hu", texts::hu},
    {"hy", texts::hy}, {"it", texts::it}, {"ka", texts::ka}, {"kk", texts::kk}, {"lt", texts::lt},
    {"lv", texts::lv}, {"pl", texts::pl}, {"ro", texts::ro}, {"tk", texts::tk}, {"tr", texts::tr},
    {"uk", texts::uk}, {"vi", texts::vi}, {"zh", texts::zh},
};

// A function-local static exists from its first use, whatever order the program's static objects
// are made in.
std::shared_ptr<CStringsHolder>& globalHolder() {
    static std::shared_ptr<CStringsHolder> holder;
    return holder;
}

}  // namespace

std::shared_ptr<CStringsHolder> CStringsHolder::init(const std::string& name) {
    auto holder = std::make_shared<CStringsHolder>();
    // The holder is published before loading, so instance() returns it even if loading then
    // throws.
    globalHolder() = holder;
    auto slash = name.rfind('/');
    // First the last path component is tried whole: "/x/de" tries "de".
    std::string candidate = slash == std::string::npos ? name : name.substr(slash + 1);
    if (holder->loadLanguage(candidate)) return holder;
    // Then a locale-like tail: "de_DE" or "setup_de_DE" has '_' third from the end, so the two
    // letters before it, "de", are tried.
    if (name.size() > 4 && name[name.size() - 3] == '_' && holder->loadLanguage(name.substr(name.size() - 5, 2)))
        return holder;
    // Any other name gets English.
    holder->loadLanguage("en");
    return holder;
}

std::shared_ptr<CStringsHolder> CStringsHolder::instance() {
    auto holder = globalHolder();
    // Before init the pointer is empty, so every caller gets an exception.
    if (!holder) throw Exception(L"CStringHolder is not initialized yet");
    return holder;
}

bool CStringsHolder::loadLanguage(const std::string& code) {
    for (const auto& language : kLanguages) {
        // Codes match without regard to case, and the first match wins.
        if (strcasecmp(language.code, code.c_str()) != 0) continue;
        for (int i = 0; i < kTextCount; ++i) {
            std::wstring id, text;
            // multibyteToWide throws on a table entry that is not valid UTF-8. Assignment
            // overwrites, so loading another language replaces the texts whose ids it shares.
            multibyteToWide(texts::kIds[i], id);
            multibyteToWide(language.texts[i], text);
            m_texts[id] = text;
        }
        return true;
    }
    return false;
}

void CStringsHolder::getWide(const std::wstring& id, std::wstring& out) const {
    auto it = m_texts.find(id);
    // A text equal to its own id counts as missing, the same as an absent id.
    if (it == m_texts.end() || it->second == id) {
        std::string narrow;
        // If the id cannot be converted, the logged key stays empty and the Bad string ID
        // exception is still thrown.
        try {
            wideToMultibyte(id, narrow);
        } catch (const Exception&) {
        }
        debugLog("Getting key:" + narrow);
        throw Exception(L"Bad string ID: " + id);
    }
    out = it->second;
}

void CStringsHolder::getUtf8(const std::wstring& id, std::string& out) const {
    auto it = m_texts.find(id);
    if (it == m_texts.end()) throw Exception(L"Bad string ID: " + id);
    wideToMultibyte(it->second, out);
    if (it->second == id) throw Exception(L"Bad string ID: " + id);
}

void CStringsHolder::getString(const std::string& id, std::string& out) const {
    std::wstring wideId;
    multibyteToWide(id, wideId);
    getUtf8(wideId, out);
}

std::string CStringsHolder::format(const char* id, ...) const {
    std::string text;
    // The looked-up text becomes the format for formatStringV, so the arguments must match its
    // conversions in number and type; an unknown id throws before any formatting.
    getString(id, text);
    std::string result;
    va_list args;
    va_start(args, id);
    formatStringV(result, text.c_str(), args);
    va_end(args);
    return result;
}

const char* const* CStringsHolder::ids() { return texts::kIds; }
// The count comes from the table itself, 23 entries, in the order codes are tried.
int CStringsHolder::languageCount() { return static_cast<int>(sizeof(kLanguages) / sizeof(kLanguages[0])); }
const char* CStringsHolder::languageCode(int index) { return kLanguages[index].code; }
const char* const* CStringsHolder::languageTexts(int index) { return kLanguages[index].texts; }

}  // namespace core
