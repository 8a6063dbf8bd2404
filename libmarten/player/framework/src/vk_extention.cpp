/*
 * Registers the properties and methods of an extension object in the order they are added and
 * indexes them by name, by alias and by position. A lookup by name falls back to the alias maps
 * and gives a default-built member when neither matches; the index lookups then map that member's
 * own name back to its position in the list. A property may carry several aliases, and the first
 * is the one setPropertyAlias replaces and propertyName returns; a method carries a single alias.
 * All state lives in the private object, and no method locks it.
 */
#include "player/shared/vk_extention.h"

namespace player::shared {

namespace {

// A name match wins over an alias match, so an alias that equals another member's name cannot be
// reached as an alias.
template <class Member>
Member byNameOrAlias(const std::map<String, Member>& byName, const std::map<String, Member>& byAlias,
                     const String& name)
{
    auto it = byName.find(name);
    if (it != byName.end())
        return it->second;
    it = byAlias.find(name);
    if (it != byAlias.end())
        return it->second;
    return Member();
}

template <class Member>
Member at(const std::vector<Member>& members, int64_t index)
{
    // Negative or too-large indexes give a default-built member instead of failing.
    if (index < 0 || static_cast<uint64_t>(index) >= members.size())
        return Member();
    return members[static_cast<size_t>(index)];
}

} // namespace

VKExtention::VKExtention() : d_(std::make_unique<VKExtentionPrivate>()) {}

VKExtention::~VKExtention() = default;

void VKExtention::addProperty(const Property& property, const String& aliases)
{
    VKExtentionPrivate& d = *d_;
    const String name = property.name();
    // Adding the same name twice appends a second list entry, while the name and index maps then
    // point at the newest one.
    d.properties.push_back(property);
    d.propertiesByName[name] = property;
    // The index is the new member's position in the list; the third property added gets 2.
    d.propertyIndexes[name] = static_cast<int64_t>(d.properties.size() - 1);
    // Aliases are separated by semicolons and empty pieces are skipped, so "a;;b" registers a and
    // b.
    for (const String& alias : aliases.split(String(";"), true)) {
        if (alias.isEmpty())
            continue;
        d.propertiesByAlias[alias] = property;
        d.propertyAliases[name].push_back(alias);
    }
}

void VKExtention::addMethod(const Method& method, const String& alias)
{
    VKExtentionPrivate& d = *d_;
    const String name = method.name();
    d.methods.push_back(method);
    d.methodsByName[name] = method;
    // The alias is stored even when it is empty, so an empty string then finds this method.
    d.methodsByAlias[alias] = method;
    d.methodAliases[name] = alias;
    d.methodIndexes[name] = static_cast<int64_t>(d.methods.size() - 1);
}

bool VKExtention::setPropertyAlias(const String& name, const String& alias)
{
    VKExtentionPrivate& d = *d_;
    auto aliases = d.propertyAliases.find(name);
    if (aliases == d.propertyAliases.end() || aliases->second.empty())
        return false;
    const Property property = d.propertiesByName[name];
    // Only the first alias is swapped and the others stay registered. A property added with no
    // aliases cannot be given one through this call.
    d.propertiesByAlias.erase(aliases->second.front());
    d.propertiesByAlias[alias] = property;
    aliases->second.front() = alias;
    return true;
}

bool VKExtention::setMethodAlias(const String& name, const String& alias)
{
    VKExtentionPrivate& d = *d_;
    auto old = d.methodAliases.find(name);
    if (old == d.methodAliases.end())
        return false;
    const Method method = d.methodsByName[name];
    d.methodsByAlias.erase(old->second);
    d.methodsByAlias[alias] = method;
    old->second = alias;
    return true;
}

size_t VKExtention::propertyCount() const
{
    return d_->properties.size();
}

size_t VKExtention::methodCount() const
{
    return d_->methods.size();
}

Property VKExtention::propertyAt(int64_t index) const
{
    return at(d_->properties, index);
}

Method VKExtention::methodAt(int64_t index) const
{
    return at(d_->methods, index);
}

Property VKExtention::propertyByName(const String& name) const
{
    return byNameOrAlias(d_->propertiesByName, d_->propertiesByAlias, name);
}

Method VKExtention::methodByName(const String& name) const
{
    return byNameOrAlias(d_->methodsByName, d_->methodsByAlias, name);
}

int64_t VKExtention::propertyIndex(const String& name) const
{
    const Property property = propertyByName(name);
    if (!property.isValid())
        return -1;
    // at() finds the entry because addProperty indexed the name of every property it put into the
    // name or alias maps.
    return d_->propertyIndexes.at(property.name());
}

int64_t VKExtention::methodIndex(const String& name) const
{
    const Method method = methodByName(name);
    if (!method.isValid())
        return -1;
    return d_->methodIndexes.at(method.name());
}

// Takes a property name and returns its first alias, or an empty string when the property has
// none.
String VKExtention::propertyName(const String& name) const
{
    auto it = d_->propertyAliases.find(name);
    if (it == d_->propertyAliases.end() || it->second.empty())
        return String();
    return it->second.front();
}

// Takes a method name and returns its alias, which may be empty, or an empty string for an unknown
// name.
String VKExtention::methodName(const String& name) const
{
    auto it = d_->methodAliases.find(name);
    return it == d_->methodAliases.end() ? String() : it->second;
}

} // namespace player::shared
