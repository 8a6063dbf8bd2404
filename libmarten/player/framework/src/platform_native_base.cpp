/*
 * Adapts the host's add-in calls to a set of virtual hooks (propertyAt, methodAt, the name and
 * count hooks, applyLocale, onInitialize). Almost every index-based call first resolves the
 * member, throws an indexed error when it is invalid, and runs inside guarded, so any failure
 * becomes a report with code 1003 and a fallback answer instead of an exception crossing into the
 * host. The connection and memory manager given by the host are kept as shared state: the memory
 * manager is used for every string or variant handed back, and the connection is used by
 * reportError to forward errors. Every report is also stored as the last error.
 */
#include "player/shared/platform_native_base.h"

#include "error_capture.h"
#include "player/shared/platform_memory.h"

#include <exception>

namespace player::shared {

namespace {

// Unit label passed to every capture and raised error in this file.
constexpr const char* kUnit = "PlatformNativeBase";
// Host error code used for every failure this file reports through guarded.
constexpr unsigned kReportCode = 1003;

// Raises an error of code 2 whose %1 is replaced by the index; for example, index 7 with the prop
// text gives "no prop found for index 7".
Error indexError(const char* message, long index, const char* function, int line)
{
    return detail::raised(2, kUnit, function, line, String(message).arg(Variant(static_cast<long long>(index))));
}

// These helpers throw rather than return, so a guarded body that calls them goes straight to the
// capture and its fallback.
[[noreturn]] void noProp(long index, const char* function, int line)
{
    throw indexError("no prop found for index %1", index, function, line);
}

[[noreturn]] void noMethod(long index, const char* function, int line)
{
    throw indexError("no method found for index %1", index, function, line);
}

// Runs an operation's body under the capture of everything it raises; a failure is
// reported with `code` and `fallback` is answered instead.
template <class Result, class Body>
Result guarded(PlatformNativeBase& self, const char* function, int line, Result fallback, unsigned code, Body&& body)
{
    // result starts as fallback and completed is set only after body returns, so a throw inside
    // body leaves the fallback in place.
    Result result = fallback;
    bool completed = false;
    Error outcome = detail::capture(kUnit, function, line, [&] {
        result = body();
        completed = true;
    });
    // Only failures are reported. reportError calls into the host connection, so the catch-all
    // keeps the host's own exception from escaping.
    try {
        if (outcome.isError())
            self.reportError(code, outcome);
    } catch (...) {
        // The host's own failure while being told must not reach the host either.
    }
    return completed ? result : fallback;
}

// The registered name (alias 0) or the alias of a member, as a host text.
template <class Member, class Alias>
const char16_t* memberName(PlatformNativeBase& self, const Member& member, long alias, Alias&& aliasOf)
{
    // alias is compared only with 0. Any other value, positive or negative, asks aliasOf for the
    // alternative name.
    const String text = alias == 0 ? member.name() : aliasOf(member.name());
    // The text is copied into memory obtained through the host's memory manager, so
    // memoryManager() must already be set.
    return copyToPlatformMemory(self.memoryManager(), text.toU16String().c_str());
}

} // namespace

// Default construction leaves infoString and progId as default Strings. progId is what
// GetExtensionName returns and the source used by the short reportError.
PlatformNativeBase::PlatformNativeBase() : d_(std::make_unique<PlatformNativeBasePrivate>()) {}

PlatformNativeBase::PlatformNativeBase(const String& infoString, const String& progId)
    : d_(std::make_unique<PlatformNativeBasePrivate>())
{
    d_->infoString = infoString;
    d_->progId = progId;
}

PlatformNativeBase::~PlatformNativeBase() = default;

bool PlatformNativeBase::Initialize(IAddInDefBaseEx* connection)
{
    // The connection is stored before onInitialize runs, so overrides can use it, and reportError
    // can reach the host even for a failure inside onInitialize.
    connection_ = connection;
    return guarded(*this, "Initialize", __LINE__, false, kReportCode, [&] { return onInitialize(); });
}

bool PlatformNativeBase::onInitialize()
{
    // The default hook succeeds only when the host passed a connection.
    return connection_ != nullptr;
}

bool PlatformNativeBase::SetMemoryManager(IMemoryManager* memoryManager)
{
    memoryManager_ = memoryManager;
    // The pointer is stored even when null; null only makes the answer false.
    return memoryManager != nullptr;
}

long PlatformNativeBase::GetInterfaceVersion()
{
    return 4000;
}

void PlatformNativeBase::Shutdown() {}

void PlatformNativeBase::ApplyLocale(const char16_t* locale)
{
    // Locale failures are reported, but the host gets no answer because the call returns nothing.
    guarded(*this, "ApplyLocale", __LINE__, true, kReportCode, [&] {
        applyLocale(String(locale));
        return true;
    });
}

void PlatformNativeBase::ApplyUserLanguage(const char16_t* language)
{
    // Languages take the same path as locales.
    ApplyLocale(language);
}

bool PlatformNativeBase::GetExtensionName(char16_t** name)
{
    // A missing memory manager or out-pointer fails before guarded, so nothing is reported.
    if (!memoryManager_ || !name)
        return false;
    return guarded(*this, "GetExtensionName", __LINE__, false, kReportCode, [&] {
        const std::u16string units = d_->progId.toU16String();
        *name = copyToPlatformMemory(memoryManager_, units.c_str());
        return true;
    });
}

long PlatformNativeBase::GetPropCount()
{
    return static_cast<long>(propertyCount());
}

long PlatformNativeBase::LookupProp(const char16_t* name)
{
    // Any exception from the lookup hook maps to -1 without a report, unlike the index-based
    // calls.
    try {
        return static_cast<long>(propertyIndex(String(name)));
    } catch (...) {
        return -1;
    }
}

const char16_t* PlatformNativeBase::GetPropName(long index, long alias)
{
    return guarded<const char16_t*>(*this, "GetPropName", __LINE__, nullptr, kReportCode, [&]() -> const char16_t* {
        // An invalid member throws, so the host gets nullptr and a 1003 report naming the index.
        const Property property = propertyAt(index);
        if (!property.isValid())
            noProp(index, "GetPropName", __LINE__);
        return memberName(*this, property, alias, [this](const String& n) { return propertyName(n); });
    });
}

bool PlatformNativeBase::GetPropVal(long index, _tVariant* value)
{
    return guarded(*this, "GetPropVal", __LINE__, false, kReportCode, [&] {
        // The memory manager is set on this Property value before reading, so the getter can
        // allocate host strings for value.
        Property property = propertyAt(index);
        if (!property.isValid())
            noProp(index, "GetPropVal", __LINE__);
        property.setContext(memoryManager_);
        // The call answers true whenever getValue returns without throwing; its bool result is not
        // used here.
        property.getValue(value);
        return true;
    });
}

bool PlatformNativeBase::SetPropVal(long index, _tVariant* value)
{
    return guarded(*this, "SetPropVal", __LINE__, false, kReportCode, [&] {
        Property property = propertyAt(index);
        if (!property.isValid())
            noProp(index, "SetPropVal", __LINE__);
        property.setContext(memoryManager_);
        property.setValue(value);
        return true;
    });
}

bool PlatformNativeBase::IsPropReadable(long index)
{
    return guarded(*this, "IsPropReadable", __LINE__, false, kReportCode, [&] {
        const Property property = propertyAt(index);
        if (!property.isValid())
            noProp(index, "IsPropReadable", __LINE__);
        // isValid already requires a getter, so any property that gets this far is readable.
        return property.isReadable();
    });
}

bool PlatformNativeBase::IsPropWritable(long index)
{
    return guarded(*this, "IsPropWritable", __LINE__, false, kReportCode, [&] {
        const Property property = propertyAt(index);
        if (!property.isValid())
            noProp(index, "IsPropWritable", __LINE__);
        // A property with only a setter fails isValid and is reported as missing rather than
        // answered true.
        return property.isWritable();
    });
}

long PlatformNativeBase::GetMethodCount()
{
    return static_cast<long>(methodCount());
}

long PlatformNativeBase::LookupMethod(const char16_t* name)
{
    try {
        return static_cast<long>(methodIndex(String(name)));
    } catch (...) {
        return -1;
    }
}

const char16_t* PlatformNativeBase::GetMethodName(long index, long alias)
{
    return guarded<const char16_t*>(*this, "GetMethodName", __LINE__, nullptr, kReportCode, [&]() -> const char16_t* {
        const Method method = methodAt(index);
        if (!method.isValid())
            noMethod(index, "GetMethodName", __LINE__);
        return memberName(*this, method, alias, [this](const String& n) { return methodName(n); });
    });
}

long PlatformNativeBase::GetNParams(long index)
{
    // -1L fixes Result to long, so the fallback matches the host's return type.
    return guarded(*this, "GetNParams", __LINE__, -1L, kReportCode, [&] {
        const Method method = methodAt(index);
        if (!method.isValid())
            noMethod(index, "GetNParams", __LINE__);
        // The parameter count comes from the method's semantic description.
        return static_cast<long>(method.semantic().paramCount());
    });
}

bool PlatformNativeBase::GetParamDefValue(long index, long param, _tVariant* value)
{
    if (!value)
        return false;
    // value is emptied before the guarded body, so the host sees an empty variant on every failure
    // path, including a missing default.
    tVarInit(value);
    return guarded(*this, "GetParamDefValue", __LINE__, false, kReportCode, [&] {
        const Method method = methodAt(index);
        if (!method.isValid())
            noMethod(index, "GetParamDefValue", __LINE__);
        // A negative param answers false with no report.
        if (param < 0)
            return false;
        const Variant def = method.paramDefault(static_cast<size_t>(param));
        // The answer is false both when the parameter has no valid default and when conversion
        // into the host variant fails.
        return def.isValid() && Variant::toTVariant(value, def, memoryManager_);
    });
}

bool PlatformNativeBase::HasRetVal(long index)
{
    return guarded(*this, "HasRetVal", __LINE__, false, kReportCode, [&] {
        const Method method = methodAt(index);
        if (!method.isValid())
            noMethod(index, "HasRetVal", __LINE__);
        return method.hasReturnValue();
    });
}

bool PlatformNativeBase::CallAsProc(long index, _tVariant* params, long count)
{
    return guarded(*this, "CallAsProc", __LINE__, false, kReportCode, [&] {
        Method method = methodAt(index);
        if (!method.isValid())
            noMethod(index, "CallAsProc", __LINE__);
        // Methods with a return value are refused as procedures with an indexed error.
        if (method.hasReturnValue())
            throw indexError("no proc-method found for index %1", index, "CallAsProc", __LINE__);
        method.setContext(memoryManager_);
        // A procedure is called without a result slot.
        method(nullptr, params, count);
        return true;
    });
}

bool PlatformNativeBase::CallAsFunc(long index, _tVariant* result, _tVariant* params, long count)
{
    return guarded(*this, "CallAsFunc", __LINE__, false, kReportCode, [&] {
        Method method = methodAt(index);
        if (!method.isValid())
            noMethod(index, "CallAsFunc", __LINE__);
        method.setContext(memoryManager_);
        // A function is called with the host's result slot, and the call answers true once the
        // method returns.
        method(result, params, count);
        return true;
    });
}

void PlatformNativeBase::setLastError(const Error& error)
{
    d_->lastError = error;
}

void PlatformNativeBase::reportError(unsigned code, const String& source, const Error& error)
{
    // The error is stored first, so lastError holds it even when there is no connection.
    setLastError(error);
    if (!connection_)
        return;
    const std::u16string from = source.toU16String();
    const std::u16string text = error.description().toU16String();
    // code is narrowed to unsigned short and the error's own code is passed as the host's long;
    // source becomes the reported origin.
    connection_->AddError(static_cast<unsigned short>(code), from.c_str(), text.c_str(),
                          static_cast<long>(error.code()));
}

void PlatformNativeBase::reportError(unsigned code, const Error& error)
{
    // The short form uses progId as the source.
    reportError(code, d_->progId, error);
}

Error PlatformNativeBase::lastError() const
{
    return d_->lastError;
}

String PlatformNativeBase::infoString() const
{
    return d_->infoString;
}

String PlatformNativeBase::progId() const
{
    return d_->progId;
}

} // namespace player::shared
