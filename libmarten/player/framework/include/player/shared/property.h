#pragma once

#include "player/shared/semantic_entry.h"

#include <functional>

class IMemoryManager;

namespace player::shared {

// Fills the variant with the property's value, allocating through the memory manager.
using PropertyGetter = std::function<bool(_tVariant* out, IMemoryManager* memory)>;
// Takes a new value; false when it does not.
using PropertySetter = std::function<bool(const _tVariant& value)>;
// Told of a value after the setter took it.
using PropertyNotifier = std::function<void(const _tVariant& value)>;

class Property;

struct PropertyPrivate {
    IMemoryManager* context = nullptr;
    // The handle the full constructor made; travels with the record, read by nothing.
    Property* owner = nullptr;
    String name;
    SemanticEntry entry;
    PropertyGetter getter;
    PropertySetter setter;
    PropertyNotifier onChanged;
};

struct PropertyPrivateCopyer {
    static std::shared_ptr<PropertyPrivate> copy(const PropertyPrivate& from);
};

// One property of an add-in: its name, the entry its values are checked against and the
// callbacks that read and write it. Copies share one record until one is changed.
class Property {
public:
    Property();
    Property(const String& name, const SemanticEntry& entry, PropertyGetter getter, PropertySetter setter = {},
             PropertyNotifier onChanged = {});

    void setGetter(PropertyGetter getter);
    void setSetter(PropertySetter setter);
    void setOnChanged(PropertyNotifier onChanged);
    // Stored in this handle's own record, never in one that others share.
    void setContext(IMemoryManager* memory);

    // The handle the record was made for by the full constructor (null for a default one); a
    // copy of the record keeps it.
    Property* owner() const;
    String name() const;
    SemanticEntry entry() const;
    IMemoryManager* context() const;
    // A name, an entry with a type and a getter.
    bool isValid() const;
    bool isReadable() const;
    bool isWritable() const;

    // Codes: 101 no variant, 105 no getter, 2 anything the getter raised. The answer is the
    // getter's. With an error pointer the outcome is copied into it; without one a failure
    // is thrown.
    bool getValue(_tVariant* out, Error* error = nullptr) const;
    // The value in a fresh variant, VOID after a failure.
    _tVariant getValue(Error* error) const;
    // Checks the value against the entry, then hands it to the setter; a property without
    // a setter answers false without an error. A failing notification leaves the answer
    // true and the failure in the record.
    bool setValue(const _tVariant* value, Error* error = nullptr) const;

private:
    SharedDataPtr<PropertyPrivate, PropertyPrivateCopyer> d_;
};

} // namespace player::shared
