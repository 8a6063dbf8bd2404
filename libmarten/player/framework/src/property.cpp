/*
 * Describes one host-visible property: a name, a SemanticEntry, getter, setter and change-notifier
 * callbacks, and the memory manager passed to the getter. The data sits in a shared private that
 * each mutator detaches before writing. getValue and setValue run the callbacks under capture, so
 * a throwing callback becomes a delivered Error and a false or empty answer. setValue validates
 * the host variant against the entry before the setter runs, and notifies only after a successful
 * write.
 */
#include "player/shared/property.h"

#include "error_capture.h"

#include "addin/types.h"

namespace player::shared {

namespace {

constexpr const char* kUnit = "PProperty";

} // namespace

std::shared_ptr<PropertyPrivate> PropertyPrivateCopyer::copy(const PropertyPrivate& from)
{
    // Makes an independent copy of every field, callbacks and context included.
    return std::make_shared<PropertyPrivate>(from);
}

Property::Property() : d_(std::make_shared<PropertyPrivate>()) {}

Property::Property(const String& name, const SemanticEntry& entry, PropertyGetter getter, PropertySetter setter,
                   PropertyNotifier onChanged)
    : d_(std::make_shared<PropertyPrivate>())
{
    // Only this constructor sets owner, to the Property being built.
    d_->owner = this;
    d_->name = name;
    d_->entry = entry;
    d_->getter = std::move(getter);
    d_->setter = std::move(setter);
    d_->onChanged = std::move(onChanged);
}

void Property::setGetter(PropertyGetter getter)
{
    // Each mutator detaches first, so other Property values sharing the private keep their old
    // callbacks.
    d_.detach();
    d_->getter = std::move(getter);
}

void Property::setSetter(PropertySetter setter)
{
    d_.detach();
    d_->setter = std::move(setter);
}

void Property::setOnChanged(PropertyNotifier onChanged)
{
    d_.detach();
    d_->onChanged = std::move(onChanged);
}

void Property::setContext(IMemoryManager* memory)
{
    d_.detach();
    // The context is what the getter receives as its memory argument.
    d_->context = memory;
}

Property* Property::owner() const
{
    return d_->owner;
}

String Property::name() const
{
    return d_->name;
}

SemanticEntry Property::entry() const
{
    return d_->entry;
}

IMemoryManager* Property::context() const
{
    return d_->context;
}

bool Property::isValid() const
{
    // A property needs a non-empty name, a valid entry and a getter; without a getter it is
    // invalid even when it has a setter.
    return d_->name.isNotEmpty() && d_->entry.isValid() && static_cast<bool>(d_->getter);
}

bool Property::isReadable() const
{
    return static_cast<bool>(d_->getter);
}

bool Property::isWritable() const
{
    return static_cast<bool>(d_->setter);
}

bool Property::getValue(_tVariant* out, Error* error) const
{
    const PropertyPrivate& d = *d_;
    bool answer = false;
    Error outcome = detail::capture(kUnit, "getValue", __LINE__, [&] {
        // A throw from the getter itself is captured too and turns the answer false.
        if (!out)
            throw detail::raised(101, kUnit, "getValue", __LINE__);
        if (!d.getter)
            throw detail::raised(105, kUnit, "getValue", __LINE__);
        answer = d.getter(out, d.context);
    });
    if (outcome.isError())
        answer = false;
    detail::deliver(outcome, error);
    return answer;
}

_tVariant Property::getValue(Error* error) const
{
    const PropertyPrivate& d = *d_;
    _tVariant value;
    // value starts empty and is emptied again on failure, so a half-written variant is not
    // returned; the getter's bool answer is ignored here.
    tVarInit(&value);
    Error outcome = detail::capture(kUnit, "getValue", __LINE__, [&] {
        if (!d.getter)
            throw detail::raised(105, kUnit, "getValue", __LINE__);
        d.getter(&value, d.context);
    });
    if (outcome.isError())
        tVarInit(&value);
    detail::deliver(outcome, error);
    return value;
}

bool Property::setValue(const _tVariant* value, Error* error) const
{
    const PropertyPrivate& d = *d_;
    bool answer = false;
    Error outcome = detail::capture(kUnit, "setValue", __LINE__, [&] {
        // The entry's check runs inside the capture, before the setter.
        d.entry.check(value);
        // Without a setter the call answers false, and no error is raised.
        if (!d.setter)
            return;
        answer = d.setter(*value);
    });
    if (outcome.isError()) {
        answer = false;
    } else if (answer && d.onChanged) {
        outcome = detail::capture(kUnit, "setValue", __LINE__, [&] { d.onChanged(*value); });
    }
    detail::deliver(outcome, error);
    return answer;
}

} // namespace player::shared
