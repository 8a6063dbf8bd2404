/*
 * Builds a settings description as a tinyxml2 document of Settings, Page, Group and Parameter
 * elements, reads and writes name/value parameter lists as XML, and keeps the current value of
 * each registered setting. SettingsDescription needs addPage and then addGroup before parameters
 * can land, and silently drops calls made out of that order. PVKSettings registers each parameter
 * in its own name map and, unless it is hidden, in the description. setParameter replaces a stored
 * value from a host variant through a converter or the generic conversion, and values() hands the
 * current state out as a PropertyBag.
 */
#include "player/settings.h"

#include "error_capture.h"
#include "player/shared/xml_nodes.h"

#include "addin/types.h"

#include <stdexcept>
#include <tinyxml2.h>

namespace player {

using shared::PropertyBag;
using shared::String;
using shared::Variant;

namespace {

constexpr const char* kUnit = "PVKSettings";

std::string utf8(const String& s)
{
    return s.toUtf8();
}

// Unknown types get an empty TypeValue in the choice form and String in the read-only form.
const char* typeText(int type, bool readOnlyForm)
{
    switch (type) {
    case SettingsBoolean: return "Boolean";
    case SettingsNumber: return "Number";
    case SettingsString: return "String";
    default: return readOnlyForm ? "String" : "";
    }
}

} // namespace

struct SettingsDescriptionPrivate {
    // The document processes entities and preserves whitespace.
    tinyxml2::XMLDocument document{true, tinyxml2::PRESERVE_WHITESPACE};
    tinyxml2::XMLElement* root = nullptr;
    tinyxml2::XMLElement* currentPage = nullptr;
    tinyxml2::XMLElement* currentGroup = nullptr;

    // Puts an XML declaration first, then the single Settings root.
    void init()
    {
        document.InsertFirstChild(document.NewDeclaration());
        root = document.NewElement("Settings");
        document.InsertEndChild(root);
    }

    // currentGroup must be set; both addParameter overloads check it before calling.
    tinyxml2::XMLElement* newParameter(const String& name, const String& caption, const String& description, int type,
                                       const String& defaultValue, bool readOnlyForm)
    {
        tinyxml2::XMLElement* p = document.NewElement("Parameter");
        currentGroup->InsertEndChild(p);
        p->SetAttribute("Name", utf8(name).c_str());
        p->SetAttribute("Caption", utf8(caption).c_str());
        p->SetAttribute("Description", utf8(description).c_str());
        p->SetAttribute("TypeValue", typeText(type, readOnlyForm));
        p->SetAttribute("DefaultValue", utf8(defaultValue).c_str());
        return p;
    }
};

SettingsDescription::SettingsDescription() : d_(std::make_unique<SettingsDescriptionPrivate>())
{
    d_->init();
}

SettingsDescription::~SettingsDescription() = default;

void SettingsDescription::reset()
{
    // Clear frees every element, so the cached pointers are nulled before init rebuilds the
    // declaration and root.
    d_->document.Clear();
    d_->root = d_->currentPage = d_->currentGroup = nullptr;
    d_->init();
}

bool SettingsDescription::addPage(const String& caption)
{
    if (!d_->root)
        return false;
    tinyxml2::XMLElement* page = d_->document.NewElement("Page");
    page->SetAttribute("Caption", utf8(caption).c_str());
    // Each page goes after the current page, so pages keep call order under Settings, and a new
    // page starts without a group.
    if (d_->currentPage)
        d_->root->InsertAfterChild(d_->currentPage, page);
    else
        d_->root->InsertFirstChild(page);
    d_->currentPage = page;
    d_->currentGroup = nullptr;
    return true;
}

void SettingsDescription::addGroup(const String& caption)
{
    // Without a page the group is dropped silently.
    if (!d_->currentPage)
        return;
    tinyxml2::XMLElement* group = d_->document.NewElement("Group");
    group->SetAttribute("Caption", utf8(caption).c_str());
    if (d_->currentGroup)
        d_->currentPage->InsertAfterChild(d_->currentGroup, group);
    else
        d_->currentPage->InsertFirstChild(group);
    d_->currentGroup = group;
}

void SettingsDescription::addParameter(const String& name, const String& caption, const String& description, int type,
                                       const String& defaultValue, const SettingsChoices& choices)
{
    // Without a group the parameter is dropped silently; otherwise it is appended to the current
    // group.
    if (!d_->currentGroup)
        return;
    tinyxml2::XMLElement* p = d_->newParameter(name, caption, description, type, defaultValue, false);
    if (choices.empty())
        return;
    // Each choice becomes an Item whose Value attribute is the pair's first member and whose text
    // is its second.
    tinyxml2::XMLElement* list = d_->document.NewElement("ChoiceList");
    p->InsertFirstChild(list);
    for (const auto& choice : choices) {
        tinyxml2::XMLElement* item = d_->document.NewElement("Item");
        list->InsertEndChild(item);
        item->SetText(utf8(choice.second).c_str());
        item->SetAttribute("Value", utf8(choice.first).c_str());
    }
}

void SettingsDescription::addParameter(const String& name, const String& caption, const String& description, int type,
                                       const String& defaultValue, bool readOnly)
{
    if (!d_->currentGroup)
        return;
    tinyxml2::XMLElement* p = d_->newParameter(name, caption, description, type, defaultValue, true);
    // Only the read-only form writes a ReadOnly attribute, as True or False.
    p->SetAttribute("ReadOnly", readOnly ? "True" : "False");
}

String SettingsDescription::text() const
{
    return shared::documentText(d_->document);
}

PropertyBag readParametersXML(const String& text, Error* error)
{
    PropertyBag bag;
    // Empty text gives error 120 and an empty bag; text that does not parse gives error 100.
    if (text.isEmpty()) {
        if (error)
            *error = shared::detail::raised(120, kUnit, "readParametersXML", __LINE__, String("parameters string is empty"));
        return bag;
    }
    shared::XmlDocument document;
    if (!document.setContent(text)) {
        if (error)
            *error = shared::detail::raised(100, kUnit, "readParametersXML", __LINE__,
                                            String("failed to set content: possible bad xml format"));
        return bag;
    }
    // On success the error is cleared before reading, even if there is no Parameters element.
    if (error)
        error->clear();
    const shared::XmlElement list = document.elementByPath(String("Parameters"));
    // Each child element of Parameters adds its Name and Value attributes, and insert keeps the
    // first of duplicate names.
    for (shared::XmlElement p = list.firstChildElement(); p.isValid(); p = p.nextSiblingElement())
        bag.insert(p.attribute(String("Name")).toString(), p.attribute(String("Value")));
    return bag;
}

// Writes one Parameter per key in keys() order, in the form readParametersXML reads back.
String writeParametersXML(const PropertyBag& bag)
{
    shared::XmlDocument document;
    shared::XmlElement list = document.createElement(String("Parameters"));
    for (const String& name : bag.keys()) {
        shared::XmlElement p = document.createElement(String("Parameter"));
        p.setAttribute(String("Name"), Variant(name));
        p.setAttribute(String("Value"), bag.value(name));
        list.appendChild(p);
    }
    document.appendChild(list);
    return document.toString();
}

namespace {

struct SettingsParameter {
    bool hidden = false;
    bool readOnly = false;
    SettingsConverter convert;
    int type = 0;
    Variant value;
};

} // namespace

struct PVKSettingsPrivate {
    Error lastError;
    std::map<String, SettingsParameter> parameters;
    SettingsDescription description;

    // Registers a new name; false when it is taken.
    bool add(const String& name, int type, const String& defaultValue, bool readOnly, bool hidden,
             SettingsConverter convert)
    {
        // A taken name returns false and leaves the stored parameter as it was.
        if (parameters.count(name))
            return false;
        SettingsParameter& p = parameters[name];
        p.hidden = hidden;
        p.readOnly = readOnly;
        p.convert = std::move(convert);
        p.type = type;
        // The default text becomes the initial value.
        p.value = Variant(defaultValue);
        return true;
    }
};

PVKSettings::PVKSettings() : d_(std::make_unique<PVKSettingsPrivate>()) {}

PVKSettings::~PVKSettings() = default;

void PVKSettings::clear()
{
    // clear also resets the description to an empty Settings root.
    d_->description.reset();
    d_->lastError.clear();
    d_->parameters.clear();
}

bool PVKSettings::isEmpty() const
{
    return d_->parameters.empty();
}

bool PVKSettings::addPage(const String& caption)
{
    return d_->description.addPage(caption);
}

void PVKSettings::addGroup(const String& caption)
{
    d_->description.addGroup(caption);
}

void PVKSettings::addParameter(const String& name, const String& caption, const String& description, int type,
                               const String& defaultValue, const SettingsChoices& choices, bool hidden,
                               SettingsConverter convert)
{
    // Duplicate names are neither stored nor described; hidden parameters hold values but stay out
    // of the description.
    if (d_->add(name, type, defaultValue, false, hidden, std::move(convert)) && !hidden)
        d_->description.addParameter(name, caption, description, type, defaultValue, choices);
}

void PVKSettings::addParameter(const String& name, const String& caption, const String& description, int type,
                               const String& defaultValue, bool readOnly, bool hidden, SettingsConverter convert)
{
    if (d_->add(name, type, defaultValue, readOnly, hidden, std::move(convert)) && !hidden)
        d_->description.addParameter(name, caption, description, type, defaultValue, readOnly);
}

bool PVKSettings::setParameter(const String& name, const _tVariant* value, Error* error)
{
    Error outcome = shared::detail::capture(kUnit, "setParameter", __LINE__, [&] {
        if (!value)
            throw shared::detail::raised(2, kUnit, "setParameter", __LINE__, String("Parameter value corrupted"));
        auto it = d_->parameters.find(name);
        if (it == d_->parameters.end())
            throw shared::detail::raised(100, kUnit, "setParameter", __LINE__, String("Wrong parameter name"));
        // A converter, when set, decides the value alone, and the generic conversion and validity
        // check are skipped.
        if (it->second.convert) {
            it->second.value = it->second.convert(*value);
            return;
        }
        const std::optional<Variant> converted = Variant::fromTVariant(*value);
        // A value fromTVariant cannot convert raises invalid_argument; a converted but invalid one
        // raises error 100.
        if (!converted)
            throw std::invalid_argument("unsupported parameter value type");
        if (!converted->isValid())
            throw shared::detail::raised(100, kUnit, "setParameter", __LINE__, String("Wrong parameter type/value"));
        it->second.value = *converted;
    });
    // The outcome is copied out whether or not it failed.
    if (error)
        *error = outcome;
    return !outcome.isError();
}

PropertyBag PVKSettings::values() const
{
    shared::VariantKeyValue values;
    // Values come out in the map's name order.
    for (const auto& entry : d_->parameters)
        values.set(entry.first, entry.second.value);
    return PropertyBag(values);
}

String PVKSettings::descriptionXml() const
{
    return d_->description.text();
}

} // namespace player
