// A small add-in built on libmarten's add-in base framework, the way an add-in author would
// use it: properties and methods described by records and signatures from text, answered by
// PlatformNativeBase. Two classes: "Sample", a working component, and "Thrower", whose
// every callback throws, to show that nothing reaches the host but error reports.

#include "addin/exports.h"
#include "player/shared/platform_native_base_cel.h"
#include "player/translation.h"

#include <new>
#include <stdexcept>
#include <string>

using player::Error;
using player::shared::Method;
using player::shared::MethodSemantic;
using player::shared::PlatformNativeBase;
using player::shared::PlatformNativeBaseCEL;
using player::shared::Property;
using player::shared::SemanticEntry;
using player::shared::String;
using player::shared::Variant;

namespace {

// Reads a string parameter as String: wide text from VTYPE_PWSTR, narrow from VTYPE_PSTR, a null
// pointer as empty text. Any other type gives an empty String instead of an error, so a method
// given a number carries on with "".
String textOf(const _tVariant& v)
{
    if (v.vt == VTYPE_PWSTR)
        return String(std::u16string(v.value.wstr.ptr ? v.value.wstr.ptr : u"", v.value.wstr.len));
    if (v.vt == VTYPE_PSTR)
        return String(v.value.str.ptr ? v.value.str.ptr : "", v.value.str.len);
    return String();
}

// Converts a framework Variant into the host's _tVariant, using memory to allocate what the host
// will own; the result tells whether that worked, and the getters pass it on as their own result.
bool put(_tVariant* out, const Variant& value, IMemoryManager* memory)
{
    return Variant::toTVariant(out, value, memory);
}

// Names each parameter type the way the signature texts spell it (INT4, WSTR, ...), so Defaults
// reports types in the same words its signature declares them; any other type is reported as
// OTHER.
const char* typeName(uint16_t vt)
{
    switch (vt) {
    case VTYPE_EMPTY: return "VOID";
    case VTYPE_I4: return "INT4";
    case VTYPE_BOOL: return "BOOL";
    case VTYPE_R8: return "DOUBLE";
    case VTYPE_PSTR: return "STR";
    case VTYPE_PWSTR: return "WSTR";
    case VTYPE_BLOB: return "BLOB";
    case VTYPE_REF: return "REF";
    default: return "OTHER";
    }
}

class Sample : public PlatformNativeBase {
public:
    // Each property pairs a name and an alias with a SemanticEntry for its type, a getter,
    // optionally a setter and a third callback; the callbacks capture this and read or write the
    // members declared at the end of the class.
    Sample() : PlatformNativeBase(String("Sample add-in on the framework"), String("Sample"))
    {
        addProperty(Property(String("Code"), SemanticEntry(VTYPE_PWSTR, 3, 3, true),
                             [this](_tVariant* out, IMemoryManager* m) { return put(out, Variant(code_), m); },
                             [this](const _tVariant& v) {
                                 // Any value is accepted; a value that is not text is stored as
                                 // empty text by textOf.
                                 code_ = textOf(v);
                                 return true;
                             }),
                    String("Код"));
        // The third callback increments changes_, which the Changes property reports and Reset
        // clears.
        addProperty(Property(String("Counter"), SemanticEntry(VTYPE_I4, true),
                             [this](_tVariant* out, IMemoryManager* m) { return put(out, Variant(counter_), m); },
                             [this](const _tVariant& v) {
                                 // Negative counts are turned down by returning false and counter_
                                 // keeps its old value; 0 and above are stored.
                                 if (v.value.i32 < 0)
                                     return false;   // refused without an error
                                 counter_ = v.value.i32;
                                 return true;
                             },
                             [this](const _tVariant&) { ++changes_; }),
                    String("Счётчик;Счетчик"));
        addProperty(Property(String("Changes"), SemanticEntry(VTYPE_I4, true),
                             [this](_tVariant* out, IMemoryManager* m) { return put(out, Variant(changes_), m); }),
                    String("Изменения"));
        addProperty(Property(String("Even"),
                             SemanticEntry(VTYPE_I4,
                                           [](const _tVariant& v, Error& e) {
                                               // The checker reports odd values through e: 3 and -3
                                               // both leave a nonzero remainder and give code 7,
                                               // while 4 and 0 pass, and only then does the setter
                                               // store the value.
                                               if (v.value.i32 % 2)
                                                   e = Error(0, 7, String("odd value"));
                                           },
                                           true),
                             [this](_tVariant* out, IMemoryManager* m) { return put(out, Variant(even_), m); },
                             [this](const _tVariant& v) {
                                 even_ = v.value.i32;
                                 return true;
                             }),
                    String("Чётное"));
        // The text comes from the base's infoString(); Locale shows whatever applyLocale last
        // stored.
        addProperty(Property(String("Info"), SemanticEntry(VTYPE_PWSTR, true),
                             [this](_tVariant* out, IMemoryManager* m) { return put(out, Variant(infoString()), m); }),
                    String("Сведения"));
        addProperty(Property(String("Locale"), SemanticEntry(VTYPE_PWSTR, true),
                             [this](_tVariant* out, IMemoryManager* m) { return put(out, Variant(locale_), m); }),
                    String("Локаль"));
        // No alias: the host leaves it out of the description but finds it by name.
        addProperty(Property(String("Plain"), SemanticEntry(VTYPE_I4, true),
                             [](_tVariant* out, IMemoryManager* m) { return put(out, Variant(5), m); }),
                    String());

        // The loop reads p[1] and p[2] as filled in by the call or the signature's defaults:
        // Concat("a") gives "a - ", Concat("a", "+", 3) gives "a+++", and a count of 0 or less
        // leaves just the first text.
        method("Concat", "Соединить", "WSTR(WSTR, WSTR=' - ', INT4=1)",
               [](_tVariant* result, _tVariant* p, int64_t, IMemoryManager* m) {
                   String s = textOf(p[0]);
                   for (int i = 0; i < p[2].value.i32; ++i)
                       s += textOf(p[1]);
                   put(result, Variant(s), m);
               });
        method("Add", "Сложить", "INT4(INT4, INT4)", [](_tVariant* result, _tVariant* p, int64_t, IMemoryManager* m) {
            put(result, Variant(p[0].value.i32 + p[1].value.i32), m);
        });
        // Clears the counter and the change count the Counter notification keeps.
        method("Reset", "Сбросить", "VOID()", [this](_tVariant*, _tVariant*, int64_t, IMemoryManager*) {
            counter_ = 0;
            changes_ = 0;
        });
        // Writes nothing for 0: the caller gets the BOOL false the call started with.
        method("Flag", "Флаг", "BOOL(INT4)", [](_tVariant* result, _tVariant* p, int64_t, IMemoryManager*) {
            if (p[0].value.i32)
                result->value.b = true;
        });
        // The exception leaves the lambda carrying the parameter's UTF-8 text; catching it is left
        // to the framework.
        method("Fail", "Сбой", "VOID(WSTR)", [](_tVariant*, _tVariant* p, int64_t, IMemoryManager*) {
            throw std::runtime_error(textOf(p[0]).toUtf8());
        });
        // Lists the type and text of every parameter it received.
        method("Defaults", "Умолчания", "WSTR(INT4, INT4=7, BOOL='true', WSTR='x y', DOUBLE=2.5, STR=abc)",
               [](_tVariant* result, _tVariant* p, int64_t count, IMemoryManager* m) {
                   // One "TYPE;" or "TYPE=value;" entry per parameter, count giving how many p
                   // holds, so the host sees which values arrived and with what types; a value
                   // fromTVariant can't convert adds only its type name.
                   String s;
                   for (int64_t i = 0; i < count; ++i) {
                       const _tVariant& v = p[i];
                       std::string item = typeName(v.vt);
                       auto value = Variant::fromTVariant(v);
                       if (value)
                           item += "=" + value->toStdString();
                       s += String(item + ";");
                   }
                   put(result, Variant(s), m);
               });
        method("RenameMethod", "ПереименоватьМетод", "BOOL(WSTR, WSTR)",
               [this](_tVariant* result, _tVariant* p, int64_t, IMemoryManager*) {
                   // Writes only the BOOL field, relying on the result starting as BOOL as Flag
                   // does; true when the base accepted the new alias.
                   result->value.b = setMethodAlias(textOf(p[0]), textOf(p[1]));
               });
        method("RenameProperty", "ПереименоватьСвойство", "BOOL(WSTR, WSTR)",
               [this](_tVariant* result, _tVariant* p, int64_t, IMemoryManager*) {
                   result->value.b = setPropertyAlias(textOf(p[0]), textOf(p[1]));
               });
        // Reports the base's last recorded error as text.
        method("LastError", "ПоследняяОшибка", "WSTR()", [this](_tVariant* result, _tVariant*, int64_t, IMemoryManager* m) {
            put(result, Variant(lastError().toText()), m);
        });
    }

    // Stores what the base passes; the Locale property reads it.
    void applyLocale(const String& locale) override { locale_ = locale; }

private:
    // Parses the signature text into a MethodSemantic and registers the method under its name and
    // alias, so each method above is one call.
    void method(const char* name, const char* alias, const char* signature, player::shared::MethodCallback body)
    {
        addMethod(Method(String(name), MethodSemantic::fromString(signature), std::move(body)), String(alias));
    }

    // Code starts as "abc"; the counters start at zero and the locale stays empty until
    // applyLocale runs.
    String code_{"abc"};
    int counter_ = 0;
    int changes_ = 0;
    int even_ = 0;
    String locale_;
};

// Every callback throws something else: a standard exception, a framework error, a bare
// value, exhausted memory.
class Thrower : public PlatformNativeBase {
public:
    // No description, only the class name. Getter's getter throws a standard exception and its
    // setter a framework Error with code 55.
    Thrower() : PlatformNativeBase(String(), String("Thrower"))
    {
        addProperty(Property(String("Getter"), SemanticEntry(VTYPE_I4, true),
                             [](_tVariant*, IMemoryManager*) -> bool { throw std::runtime_error("getter failed"); },
                             [](const _tVariant&) -> bool { throw Error(0, 55, String("setter failed")); }),
                    String("Чтение"));
        // Checked's value checker throws a bare int and its getter bad_alloc, while its setter on
        // its own would succeed.
        addProperty(Property(String("Checked"),
                             SemanticEntry(VTYPE_I4, [](const _tVariant&, Error&) { throw 3; }, true),
                             [](_tVariant*, IMemoryManager*) -> bool { throw std::bad_alloc(); },
                             [](const _tVariant&) { return true; },
                             [](const _tVariant&) { throw std::logic_error("never reached"); }),
                    String("Проверка"));
        // Notify's getter works and fills the _tVariant itself; only its third callback throws.
        addProperty(Property(String("Notify"), SemanticEntry(VTYPE_I4, false),
                             [](_tVariant* out, IMemoryManager*) {
                                 out->vt = VTYPE_I4;
                                 out->value.i32 = 1;
                                 return true;
                             },
                             [](const _tVariant&) { return true; },
                             [](const _tVariant&) { throw std::logic_error("notification failed"); }),
                    String("Уведомление"));
        // Bare throws a plain int, which no std::exception handler catches; Memory throws
        // bad_alloc.
        addMethod(Method(String("Bare"), MethodSemantic::fromString("VOID()"),
                         [](_tVariant*, _tVariant*, int64_t, IMemoryManager*) { throw 42; }),
                  String("Голое"));
        addMethod(Method(String("Memory"), MethodSemantic::fromString("WSTR(WSTR)"),
                         [](_tVariant*, _tVariant*, int64_t, IMemoryManager*) { throw std::bad_alloc(); }),
                  String("Память"));
    }

    // The locale hook throws as well.
    void applyLocale(const String&) override { throw std::runtime_error("locale failed"); }
};

// The CEL base's further operations, offered to the host as methods.
class Cel : public PlatformNativeBaseCEL {
public:
    Cel() : PlatformNativeBaseCEL(String("CEL sample"), String("Cel"), 2000)
    {
        using Operation = bool (PlatformNativeBaseCEL::*)(_tVariant*, _tVariant*, int64_t, IMemoryManager*);
        // Each entry names an operation of the CEL base with the signature the host sees; the
        // operations differ only in the member pointer.
        const struct {
            const char* name;
            const char* alias;
            const char* signature;
            Operation operation;
        } operations[] = {
            {"GetDescription", "ПолучитьОписание", "BOOL()", &PlatformNativeBaseCEL::getDescription},
            {"GetVersion", "ПолучитьВерсию", "INT4()", &PlatformNativeBaseCEL::getVersion},
            {"GetInfo", "ПолучитьИнформацию", "WSTR()", &PlatformNativeBaseCEL::getInfo},
            {"GetLocalization", "ПолучитьЛокализацию", "BOOL(WSTR)", &PlatformNativeBaseCEL::getLocalization},
            // Any type reaches the operation, which checks for texts itself.
            {"SetLocalization", "УстановитьЛокализацию", "BOOL(REF, REF)", &PlatformNativeBaseCEL::setLocalization},
            {"GetParameters", "ПолучитьПараметры", "BOOL()", &PlatformNativeBaseCEL::getParameters},
            {"SetParameter", "УстановитьПараметр", "BOOL()", &PlatformNativeBaseCEL::setParameter},
            {"Open", "Открыть", "BOOL()", &PlatformNativeBaseCEL::open},
            {"Close", "Закрыть", "BOOL()", &PlatformNativeBaseCEL::close},
            {"Test", "Проверить", "BOOL()", &PlatformNativeBaseCEL::test},
            {"GetExtras", "ПолучитьДополнения", "BOOL(WSTR)", &PlatformNativeBaseCEL::getExtras},
            {"DoExtra", "ВыполнитьДополнение", "BOOL()", &PlatformNativeBaseCEL::doExtra},
        };
        // Each operation is wrapped in a lambda that calls it on this object and drops its bool
        // result, so only what the operation writes into r reaches the host.
        for (const auto& op : operations) {
            // Copied into a local so the lambda captures the member pointer by value; the table
            // lives only until the constructor returns.
            const Operation operation = op.operation;
            addMethod(Method(String(op.name), MethodSemantic::fromString(op.signature),
                             [this, operation](_tVariant* r, _tVariant* p, int64_t n, IMemoryManager* m) {
                                 (this->*operation)(r, p, n, m);
                             }),
                      String(op.alias));
        }
        // The host has no JSON form for RESULT: the code goes back as INT4.
        addMethod(Method(String("GetLastError"), MethodSemantic::fromString("INT4(WSTR)"),
                         [this](_tVariant* r, _tVariant* p, int64_t n, IMemoryManager* m) {
                             // getLastError leaves its code in the 64-bit field of r.
                             getLastError(r, p, n, m);
                             const int64_t code = r->value.i64;
                             // Retyped as I4: the 64-bit field is zeroed first so no bytes of the
                             // old value stay in the union beside the 32-bit field; a code of 5
                             // reads back as 5, while one outside the int32 range does not survive
                             // the cast.
                             r->vt = VTYPE_I4;
                             r->value.i64 = 0;
                             r->value.i32 = static_cast<int32_t>(code);
                         }),
                  String("ПолучитьОшибку"));
        addMethod(Method(String("Greeting"), MethodSemantic::fromString("WSTR()"),
                         [](_tVariant* r, _tVariant*, int64_t, IMemoryManager* m) {
                             // The text comes from player::tr with the two strings shown.
                             put(r, Variant(player::tr(String("greeting"), String("Hello"))), m);
                         }),
                  String("Приветствие"));
    }

    // Locale changes are ignored.
    void applyLocale(const String&) override {}
};

// Names separated by '|' must match those GetClassObject compares; a global, so the pointer
// GetClassNames returns stays valid while the library is loaded.
std::u16string g_classNames = u"Sample|Thrower|Cel";

} // namespace

extern "C" {

ADDIN_EXPORT const char16_t* GetClassNames()
{
    return g_classNames.c_str();
}

ADDIN_EXPORT long GetClassObject(const char16_t* name, IComponentBase** object)
{
    // Refuses null arguments and a slot that already holds an object, so an existing object is
    // never overwritten; these cases return 0.
    if (!name || !object || *object)
        return 0;
    // A constructor that throws leaves the slot null, and so does an unknown name; both end in a
    // return of 0.
    try {
        const std::u16string cls(name);
        if (cls == u"Sample")
            *object = new Sample();
        else if (cls == u"Thrower")
            *object = new Thrower();
        else if (cls == u"Cel")
            *object = new Cel();
    } catch (...) {
        *object = nullptr;
    }
    return *object ? 1 : 0;
}

ADDIN_EXPORT long DestroyObject(IComponentBase** object)
{
    // -1 for a missing pointer or an empty slot; the slot is nulled after delete, so a second call
    // on it returns -1 instead of deleting twice.
    if (!object || !*object)
        return -1;
    delete *object;
    *object = nullptr;
    return 0;
}

ADDIN_EXPORT int GetAttachType()
{
    return 3;
}

// Level 2: the host applies its locale (LANG) rather than a user language.
ADDIN_EXPORT int SetPlatformCapabilities(int)
{
    return 2;
}
}
