/*
 * Holds a string-keyed map of Variants in a shared private that is detached before every write, so
 * copies of a bag stay independent once one of them changes. insert adds only new keys, update
 * changes only existing ones, and merge overwrites with everything from another bag. equalByKeys
 * compares two bags either on chosen keys or on their whole key lists.
 */
#include "player/shared/property_bag.h"

namespace player::shared {

std::shared_ptr<PropertyBagPrivate> PropertyBagPrivateCopyer::copy(const PropertyBagPrivate& from)
{
    return std::make_shared<PropertyBagPrivate>(from);
}

PropertyBag::PropertyBag() : d_(std::make_shared<PropertyBagPrivate>()) {}

PropertyBag::PropertyBag(const VariantKeyValue& values) : d_(std::make_shared<PropertyBagPrivate>())
{
    d_->values = values;
}

PropertyBag::PropertyBag(const PropertyBag& other) = default;
PropertyBag& PropertyBag::operator=(const PropertyBag& other) = default;
PropertyBag::~PropertyBag() = default;

PropertyBag::PropertyBag(PropertyBag&& other) noexcept : d_(std::move(other.d_))
{
    // The moved-from bag gets a fresh empty private, so it stays usable as an empty bag.
    other.d_.reset(std::make_shared<PropertyBagPrivate>());
}

PropertyBag& PropertyBag::operator=(PropertyBag&& other) noexcept
{
    if (this != &other) {
        d_ = std::move(other.d_);
        other.d_.reset(std::make_shared<PropertyBagPrivate>());
    }
    return *this;
}

size_t PropertyBag::count() const
{
    return d_->values.size();
}

bool PropertyBag::isEmpty() const
{
    return count() == 0;
}

bool PropertyBag::insert(const String& key, const Variant& value)
{
    // An existing key is left unchanged and false is returned; update is the counterpart for
    // existing keys.
    if (contains(key))
        return false;
    d_.detach();
    d_->values.set(key, value);
    return true;
}

void PropertyBag::update(const String& key, const Variant& value)
{
    // Missing keys are ignored, so update never grows the bag.
    if (!contains(key))
        return;
    d_.detach();
    d_->values.set(key, value);
}

PropertyBag& PropertyBag::merge(const PropertyBag& other)
{
    // A copy first: merging a bag into itself reads what it writes.
    const PropertyBag source = other;
    // Every key of source is set here, overwriting equal keys in this bag.
    for (const String& key : source.keys()) {
        d_.detach();
        d_->values.set(key, source.value(key));
    }
    return *this;
}

void PropertyBag::clear()
{
    d_.detach();
    d_->values = VariantKeyValue();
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
    // With no keys given, both bags must have equal key lists (same keys in the same order, as
    // vectors compare) before their values are compared. Given keys compare only those values,
    // using value's default for a key a bag lacks.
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
