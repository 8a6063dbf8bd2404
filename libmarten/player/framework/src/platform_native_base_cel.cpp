/*
 * Extends the native base in two steps. The Ex layer adds a zero-filled buffer of extra words. The
 * CEL layer adds a version chosen at construction and a fixed set of service calls that write
 * their answers into host variants. Calls without an implementation go through unsupported, which
 * reports code 1006 and answers false. getLastError exposes what reportError stored, and
 * getLocalization and setLocalization move the translation table out to and in from XML text.
 */
#include "player/shared/platform_native_base_cel.h"

#include "error_capture.h"
#include "player/shared/platform_memory.h"
#include "player/shared/xml_nodes.h"
#include "player/translation.h"

namespace player::shared {

namespace {

constexpr const char* kUnit = "PlatformNativeBase";

// A null slot is skipped; otherwise the slot becomes a boolean.
void setBool(_tVariant* v, bool value)
{
    if (!v)
        return;
    v->vt = VTYPE_BOOL;
    v->value.b = value;
}

// A text into a variant: WSTR with the units in a host block (an empty text leaves the
// pointer as it was).
void setText(_tVariant* v, const String& text, IMemoryManager* memory)
{
    // Without a memory manager the slot is left untouched, type included.
    if (!v || !memory)
        return;
    v->vt = VTYPE_PWSTR;
    // len is zeroed first, so an empty text gives a zero-length WSTR.
    v->value.wstr.len = 0;
    if (text.isEmpty())
        return;
    const std::u16string units = text.toU16String();
    v->value.wstr.len = static_cast<uint32_t>(units.size());
    // n passes the unit count to the copy. A failed copy (null pointer) brings len back to 0, so
    // length and pointer stay consistent.
    uint32_t n = static_cast<uint32_t>(units.size());
    v->value.wstr.ptr = copyToPlatformMemory(memory, units.data(), &n);
    if (!v->value.wstr.ptr)
        v->value.wstr.len = 0;
}

} // namespace

// The buffer holds kExtraWords words, zero-filled by the () value-initialisation.
PlatformNativeBaseEx::PlatformNativeBaseEx() : extra_(new uint64_t[kExtraWords]()) {}

PlatformNativeBaseEx::PlatformNativeBaseEx(const String& infoString, const String& progId)
    : PlatformNativeBase(infoString, progId), extra_(new uint64_t[kExtraWords]())
{
}

PlatformNativeBaseEx::~PlatformNativeBaseEx() = default;

PlatformNativeBaseCEL::PlatformNativeBaseCEL() = default;

PlatformNativeBaseCEL::PlatformNativeBaseCEL(const String& infoString, const String& progId, int32_t version)
    : PlatformNativeBaseEx(infoString, progId), version_(version)
{
}

PlatformNativeBaseCEL::~PlatformNativeBaseCEL() = default;

long PlatformNativeBaseCEL::GetInterfaceVersion()
{
    // Returns the version given at construction, which getVersion also reports.
    return static_cast<long>(version_);
}

bool PlatformNativeBaseCEL::unsupported(const char* function, int line, _tVariant* result)
{
    // Translation id 1 selects the Russian message; any other id selects the English one.
    const char* message = currentTranslationId() == 1 ? "Метод не поддерживается" : "Method unsupported";
    // Reported with host code 1006 and error code 1. The result slot gets false, so the host still
    // receives a boolean.
    reportError(1006, detail::raised(1, kUnit, function, line, String(message)));
    setBool(result, false);
    return false;
}

bool PlatformNativeBaseCEL::getDescription(_tVariant* result, _tVariant*, int64_t, IMemoryManager*)
{
    return unsupported("getDescription", __LINE__, result);
}

bool PlatformNativeBaseCEL::getVersion(_tVariant* result, _tVariant*, int64_t, IMemoryManager*)
{
    if (result) {
        result->vt = VTYPE_I4;
        // Goes through the virtual GetInterfaceVersion, so a further override changes this value
        // too.
        result->value.i32 = static_cast<int32_t>(GetInterfaceVersion());
    }
    return true;
}

bool PlatformNativeBaseCEL::getLastError(_tVariant* result, _tVariant* params, int64_t, IMemoryManager* memory)
{
    const Error error = lastError();
    if (result) {
        // The stored error's code goes out as an HRESULT-typed value in the 64-bit slot.
        result->vt = VTYPE_HRESULT;
        result->value.i64 = error.code();
    }
    // params[0] receives the description whenever parameters were passed; the count argument is
    // not consulted.
    if (params)
        setText(&params[0], error.description(), memory);
    return true;
}

bool PlatformNativeBaseCEL::getInfo(_tVariant* result, _tVariant*, int64_t, IMemoryManager* memory)
{
    setText(result, infoString(), memory);
    return true;
}

bool PlatformNativeBaseCEL::getLocalization(_tVariant* result, _tVariant* params, int64_t, IMemoryManager* memory)
{
    // Builds an ExtCompT root carrying progId, with a Strings child holding one String element per
    // key of the current translation. Each element's id attribute is the key and its text is that
    // key's translation.
    const int id = currentTranslationId();
    XmlDocument document;
    XmlElement root = document.createElement(String("ExtCompT"));
    root.setAttribute(String("progId"), Variant(progId().toUtf8()));
    document.appendChild(root);
    XmlElement strings = document.createElement(String("Strings"));
    root.appendChild(strings);
    for (const String& key : translation().keys(id)) {
        XmlElement entry = document.createElement(String("String"));
        entry.setAttribute(String("id"), Variant(key));
        entry.setText(translation().text(key, String(), id));
        strings.appendChild(entry);
    }
    if (params)
        setText(&params[0], document.toString(), memory);
    setBool(result, true);
    return true;
}

bool PlatformNativeBaseCEL::setLocalization(_tVariant* result, _tVariant* params, int64_t count, IMemoryManager*)
{
    // Both the name in params[0] and the document in params[1] must be wide strings, but only
    // params[1] is read after this check.
    if (!params || count < 2 || params[0].vt != VTYPE_PWSTR || params[1].vt != VTYPE_PWSTR) {
        reportError(1003, detail::raised(2, kUnit, "setLocalization", __LINE__,
                                         String("the localisation and its name must be texts")));
        setBool(result, false);
        return false;
    }
    const _tVariant& text = params[1];
    // A null pointer gives an empty document instead of a read of len from it.
    const String document(std::u16string(text.value.wstr.ptr ? text.value.wstr.ptr : u"",
                                          text.value.wstr.ptr ? text.value.wstr.len : 0));
    // The loaded table always goes into kOtherTranslationId, which then becomes current, so later
    // translated messages come from it.
    translation().loadTrForLocale(kOtherTranslationId, document);
    setCurrentTranslationId(kOtherTranslationId);
    setBool(result, true);
    return true;
}

bool PlatformNativeBaseCEL::getParameters(_tVariant* result, _tVariant*, int64_t, IMemoryManager*)
{
    return unsupported("getParameters", __LINE__, result);
}

bool PlatformNativeBaseCEL::setParameter(_tVariant* result, _tVariant*, int64_t, IMemoryManager*)
{
    return unsupported("setParameter", __LINE__, result);
}

bool PlatformNativeBaseCEL::open(_tVariant* result, _tVariant*, int64_t, IMemoryManager*)
{
    return unsupported("open", __LINE__, result);
}

bool PlatformNativeBaseCEL::close(_tVariant* result, _tVariant*, int64_t, IMemoryManager*)
{
    return unsupported("close", __LINE__, result);
}

bool PlatformNativeBaseCEL::test(_tVariant* result, _tVariant*, int64_t, IMemoryManager*)
{
    return unsupported("test", __LINE__, result);
}

bool PlatformNativeBaseCEL::getExtras(_tVariant* result, _tVariant* params, int64_t, IMemoryManager* memory)
{
    // Extras are an empty text, which setText turns into a zero-length WSTR.
    if (params)
        setText(&params[0], String(), memory);
    setBool(result, true);
    return true;
}

bool PlatformNativeBaseCEL::doExtra(_tVariant* result, _tVariant*, int64_t, IMemoryManager*)
{
    // Any input is accepted, and the answer is true.
    setBool(result, true);
    return true;
}

} // namespace player::shared
