#pragma once

#include "player/error.h"
#include "player/shared/property_bag.h"

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

struct _tVariant;

namespace player {

// (value, display text) of one choice of a parameter.
using SettingsChoices = std::vector<std::pair<shared::String, shared::String>>;

enum SettingsType { SettingsBoolean = 1, SettingsNumber = 2, SettingsString = 3 };

struct SettingsDescriptionPrivate;

// Builds the document that describes an add-in's parameters to the host:
// <Settings><Page Caption><Group Caption><Parameter Name Caption Description TypeValue
// DefaultValue [ReadOnly]>[<ChoiceList><Item Value>text</Item>...</ChoiceList>]...
class SettingsDescription {
public:
    SettingsDescription();
    ~SettingsDescription();
    SettingsDescription(const SettingsDescription&) = delete;
    SettingsDescription& operator=(const SettingsDescription&) = delete;

    // Back to the declaration and an empty "Settings" element.
    void reset();
    // Pages and groups follow each other in the order they are added; a group goes into
    // the last page, a parameter into the last group (nothing happens without one).
    bool addPage(const shared::String& caption);
    void addGroup(const shared::String& caption);
    void addParameter(const shared::String& name, const shared::String& caption, const shared::String& description,
                      int type, const shared::String& defaultValue, const SettingsChoices& choices);
    void addParameter(const shared::String& name, const shared::String& caption, const shared::String& description,
                      int type, const shared::String& defaultValue, bool readOnly);
    // The document with line breaks and indentation.
    shared::String text() const;

private:
    std::unique_ptr<SettingsDescriptionPrivate> d_;
};

// Reads <Parameters><Parameter Name Value/>...</Parameters> (children of any tag count; the
// first of two equal names wins). Codes: 120 empty text, 100 not well-formed.
shared::PropertyBag readParametersXML(const shared::String& text, Error* error = nullptr);
// The bag as a compact parameters document.
shared::String writeParametersXML(const shared::PropertyBag& bag);

// Converts a value the host sends for one parameter.
using SettingsConverter = std::function<shared::Variant(const _tVariant&)>;

struct PVKSettingsPrivate;

// An add-in's configurable parameters: each registered once with its type and default,
// described to the host (unless hidden), changed by name with a platform variant. The
// declared type and the read-only flag are written to the description, not enforced.
class PVKSettings {
public:
    PVKSettings();
    ~PVKSettings();
    PVKSettings(const PVKSettings&) = delete;
    PVKSettings& operator=(const PVKSettings&) = delete;

    void clear();
    bool isEmpty() const;
    bool addPage(const shared::String& caption);
    void addGroup(const shared::String& caption);
    void addParameter(const shared::String& name, const shared::String& caption, const shared::String& description,
                      int type, const shared::String& defaultValue, const SettingsChoices& choices, bool hidden = false,
                      SettingsConverter convert = {});
    void addParameter(const shared::String& name, const shared::String& caption, const shared::String& description,
                      int type, const shared::String& defaultValue, bool readOnly, bool hidden = false,
                      SettingsConverter convert = {});
    // Codes: 2 no value, 100 an unknown name or an empty value, 2 (kind 1) a variant type
    // without a value form. The error goes to *error when asked for.
    bool setParameter(const shared::String& name, const _tVariant* value, Error* error = nullptr);
    shared::PropertyBag values() const;
    shared::String descriptionXml() const;

private:
    std::unique_ptr<PVKSettingsPrivate> d_;
};

} // namespace player
