#pragma once

#include "player/key_value.h"
#include "player/shared/shared_data_ptr.h"
#include "player/shared/variant.h"

#include <vector>

namespace player::shared {

using VariantKeyValue = KeyValue<String, Variant>;

struct PropertyBagPrivate {
    VariantKeyValue values;
};

struct PropertyBagPrivateCopyer {
    static std::shared_ptr<PropertyBagPrivate> copy(const PropertyBagPrivate& from);
};

// Named values; copies share them until one is written.
class PropertyBag {
public:
    PropertyBag();
    // Shares the container's map until one of them is written.
    explicit PropertyBag(const VariantKeyValue& values);
    PropertyBag(const PropertyBag& other);
    PropertyBag(PropertyBag&& other) noexcept;
    PropertyBag& operator=(const PropertyBag& other);
    PropertyBag& operator=(PropertyBag&& other) noexcept;
    ~PropertyBag();

    size_t count() const;
    bool isEmpty() const;
    bool contains(const String& key) const;
    std::vector<String> keys() const;
    // The stored value, or the default when the key is absent.
    Variant value(const String& key, const Variant& defaultValue = Variant()) const;
    // Stores a new name; a present name keeps its first value (false).
    bool insert(const String& key, const Variant& value);
    // Replaces the value of a present name; an absent one is not added.
    void update(const String& key, const Variant& value);
    // Takes every value of the other bag, replacing values of names present here.
    PropertyBag& merge(const PropertyBag& other);
    void clear();
    const VariantKeyValue& values() const;

private:
    SharedDataPtr<PropertyBagPrivate, PropertyBagPrivateCopyer> d_;
};

// True when the bags hold equal values under every given key (a key absent from both
// counts as a difference); with no keys, when both hold the same keys in the same
// iteration order with equal values.
bool equalByKeys(const PropertyBag& a, const PropertyBag& b, const std::vector<String>& keys);

} // namespace player::shared
