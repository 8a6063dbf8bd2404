#pragma once

#include "player/shared/method.h"
#include "player/shared/property.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace player::shared {

struct VKExtentionPrivate {
    std::vector<Property> properties;
    std::map<String, Property> propertiesByName;
    std::map<String, Property> propertiesByAlias;
    std::map<String, std::vector<String>> propertyAliases;
    std::map<String, int64_t> propertyIndexes;
    std::vector<Method> methods;
    std::map<String, Method> methodsByName;
    std::map<String, Method> methodsByAlias;
    std::map<String, String> methodAliases;
    std::map<String, int64_t> methodIndexes;
};

// The registry of an add-in's properties and methods: each under its registered name and
// its aliases (usually localised names). Names compare exactly.
class VKExtention {
public:
    VKExtention();
    VKExtention(const VKExtention&) = delete;
    VKExtention& operator=(const VKExtention&) = delete;
    virtual ~VKExtention();

    // Aliases separated by ";"; empty pieces are skipped.
    void addProperty(const Property& property, const String& aliases);
    void addMethod(const Method& method, const String& alias);
    // Replace the first alias of a property or the alias of a method; false when the name
    // has none.
    bool setPropertyAlias(const String& name, const String& alias);
    bool setMethodAlias(const String& name, const String& alias);

    size_t propertyCount() const;
    size_t methodCount() const;
    // A default (not valid) description for a negative or too large index.
    Property propertyAt(int64_t index) const;
    Method methodAt(int64_t index) const;
    // By registered name, then by alias; a default description when neither matches.
    Property propertyByName(const String& name) const;
    Method methodByName(const String& name) const;
    // Index of the member found by name or alias; -1 when none or not valid.
    int64_t propertyIndex(const String& name) const;
    int64_t methodIndex(const String& name) const;
    // The first alias of a registered property name, the alias of a method; empty when none.
    String propertyName(const String& name) const;
    String methodName(const String& name) const;

private:
    std::unique_ptr<VKExtentionPrivate> d_;
};

} // namespace player::shared
