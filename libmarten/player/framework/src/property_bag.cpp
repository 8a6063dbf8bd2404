#include "player/shared/property_bag.h"

namespace player::shared {

std::shared_ptr<PropertyBagPrivate> PropertyBagPrivateCopyer::copy(const PropertyBagPrivate& from)
{
    return std::make_shared<PropertyBagPrivate>(from);
}

PropertyBag::PropertyBag() : d_(std::make_shared<PropertyBagPrivate>()) {}

void PropertyBag::set(const String& key, const Variant& value)
{
    d_.detach();
    d_->values.set(key, value);
}

Variant PropertyBag::value(const String& key, const Variant& defaultValue) const
{
    return d_->values.value(key, defaultValue);
}

bool PropertyBag::contains(const String& key) const
{
    return d_->values.contains(key);
}

std::vector<String> PropertyBag::keys() const
{
    return d_->values.keys();
}

const VariantKeyValue& PropertyBag::values() const
{
    return d_->values;
}

bool equalByKeys(const PropertyBag& a, const PropertyBag& b, const std::vector<String>& keys)
{
    std::vector<String> compared = keys;
    if (compared.empty()) {
        compared = a.keys();
        if (compared != b.keys())
            return false;
    }
    for (const String& key : compared) {
        if (a.value(key) != b.value(key))
            return false;
    }
    return true;
}

} // namespace player::shared
