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

    void set(const String& key, const Variant& value);
    // The stored value, or the default when the key is absent.
    Variant value(const String& key, const Variant& defaultValue = Variant()) const;
    bool contains(const String& key) const;
    std::vector<String> keys() const;
    const VariantKeyValue& values() const;

private:
    SharedDataPtr<PropertyBagPrivate, PropertyBagPrivateCopyer> d_;
};

// True when the bags hold equal values under every given key (a key absent from both
// counts as a difference); with no keys, when both hold the same keys in the same
// iteration order with equal values.
bool equalByKeys(const PropertyBag& a, const PropertyBag& b, const std::vector<String>& keys);

} // namespace player::shared
