#pragma once

#include "player/error.h"
#include "player/key_value.h"

#include <memory>
#include <vector>

namespace player {

struct TranslationPrivate;

// Translated texts of an add-in: one table from key to text per translation id (0 for an
// English "us" locale, 1 for a Russian one, 0x10000 for any other). One object per process;
// every operation holds its lock.
class Translation {
public:
    Translation();
    virtual ~Translation();
    Translation(const Translation&) = delete;
    Translation& operator=(const Translation&) = delete;

    bool isEmpty() const;
    bool clear();
    void setText(const shared::String& key, int id, const shared::String& text);
    // The key's text in the table of the id, or the default.
    shared::String text(const shared::String& key, const shared::String& defaultText, int id);
    // The keys of the id's table; empty (and nothing created) when it has none.
    std::vector<shared::String> keys(int id) const;
    // Adds the strings of every locale of a "Settings/Locales" document.
    Error load(const shared::String& document);
    // Adds the strings of a document shaped as <any><any><String id="...">text</String>...
    Error loadTrForLocale(int id, const shared::String& document);

private:
    std::unique_ptr<TranslationPrivate> d_;
};

// The translation id of a locale name: 1 when it contains "ru", else 0 when it contains
// "us" (either in any case), else 0x10000.
int translationIdForLocale(const shared::String& locale);

constexpr int kOtherTranslationId = 0x10000;

Translation& translation();
int currentTranslationId();
void setCurrentTranslationId(int id);
// The text of the key for the current translation id.
shared::String tr(const shared::String& key, const shared::String& defaultText);

} // namespace player
