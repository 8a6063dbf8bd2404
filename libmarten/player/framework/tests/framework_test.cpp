// Semantic entries, property and method descriptions, signatures from text, the registry
// with aliases, and the add-in base object's bookkeeping that the host does not show.
#include "player/shared/method.h"
#include "player/shared/platform_native_base.h"
#include "player/shared/platform_native_base_cel.h"
#include "player/translation.h"
#include "player/shared/property.h"
#include "player/shared/semantic_entry.h"
#include "player/shared/vk_extention.h"

#include "addin/types.h"
#include "test_memory.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace player;
using namespace player::shared;

namespace {

// Builds a variant of any type code with only the 32-bit integer slot set; tVarInit runs first so
// the other fields start from its initial state instead of stack contents.
_tVariant scalar(uint16_t vt, int32_t value = 0)
{
    _tVariant v;
    tVarInit(&v);
    v.vt = vt;
    v.value.i32 = value;
    return v;
}

// Builds a string-typed variant whose pointer always goes to the same 64-unit zeroed buffer, with
// only the declared length varying. Lengths used here stay at or below 60, and every such variant
// aliases that buffer, so nothing may write through it.
_tVariant text(uint16_t vt, uint32_t length)
{
    // Static so the pointer stays valid after the variant is returned and copied into the case
    // tables.
    static char16_t units[64] = {};
    _tVariant v;
    tVarInit(&v);
    v.vt = vt;
    v.value.wstr.ptr = units;
    v.value.wstr.len = length;
    return v;
}

// Runs a check against an error that already holds kind 0, code 99 and "stale". A result of 0
// therefore proves check resets the error on success instead of leaving it alone. The boolean
// result must agree with the error state in every case.
int checkCode(const SemanticEntry& entry, const _tVariant* value)
{
    Error e(0, 99, String("stale"));
    const bool ok = entry.check(value, &e);
    EXPECT_EQ(ok, !e.isError());
    return e.code();
}

} // namespace

// Each case pairs an entry with a value and the code check must leave in the error, 0 meaning
// success. Types accepted across groups (any integer for UI8, INT1 or UINT1 for BOOL, FLOAT for
// DOUBLE, STR for BLOB) pass. Length bounds apply only when the maximum is not below the minimum:
// 3..2 accepts 40 units, and 0..4 rejects 5.
TEST(SemanticEntry, ChecksTypeAndLength)
{
    struct {
        const char* what;
        SemanticEntry entry;
        _tVariant value;
        int code;
    } cases[] = {
        {"not required takes anything", SemanticEntry(VTYPE_I4, false), text(VTYPE_PWSTR, 60), 0},
        {"integers are one group", SemanticEntry(VTYPE_UI8, true), scalar(VTYPE_I4), 0},
        {"BOOL takes INT1", SemanticEntry(VTYPE_BOOL, true), scalar(VTYPE_I1), 0},
        {"BOOL takes UINT1", SemanticEntry(VTYPE_BOOL, true), scalar(VTYPE_UI1), 0},
        {"BOOL refuses INT4", SemanticEntry(VTYPE_BOOL, true), scalar(VTYPE_I4), 103},
        {"DOUBLE takes FLOAT", SemanticEntry(VTYPE_R8, true), scalar(VTYPE_R4), 0},
        {"BLOB takes STR", SemanticEntry(VTYPE_BLOB, true), text(VTYPE_PSTR, 2), 0},
        {"STR refuses WSTR", SemanticEntry(VTYPE_PSTR, true), text(VTYPE_PWSTR, 2), 103},
        {"REF entry takes INT4", SemanticEntry(VTYPE_REF, true), scalar(VTYPE_I4), 0},
        {"a REF value carries nothing", SemanticEntry(VTYPE_I4, true), scalar(VTYPE_REF), 102},
        {"VOID value", SemanticEntry(VTYPE_EMPTY, true), scalar(VTYPE_EMPTY), 102},
        {"unknown code", SemanticEntry(300, true), scalar(300), 102},
        {"TM passes", SemanticEntry(VTYPE_TM, true), scalar(VTYPE_TM), 0},
        {"below the minimum", SemanticEntry(VTYPE_PWSTR, 3, 5, true), text(VTYPE_PWSTR, 2), 104},
        {"above the maximum", SemanticEntry(VTYPE_PWSTR, 3, 5, true), text(VTYPE_PWSTR, 6), 104},
        {"within the bounds", SemanticEntry(VTYPE_PWSTR, 3, 5, true), text(VTYPE_PWSTR, 5), 0},
        // "Exactly 3" holds from both sides.
        {"exactly: longer", SemanticEntry(VTYPE_PWSTR, 3, 3, true), text(VTYPE_PWSTR, 5), 104},
        {"exactly: equal", SemanticEntry(VTYPE_PWSTR, 3, 3, true), text(VTYPE_PWSTR, 3), 0},
        {"exactly: shorter", SemanticEntry(VTYPE_PWSTR, 3, 3, true), text(VTYPE_PWSTR, 2), 104},
        {"maximum below minimum: none", SemanticEntry(VTYPE_PWSTR, 3, 2, true), text(VTYPE_PWSTR, 40), 0},
        {"no bounds", SemanticEntry(VTYPE_BLOB, 0, 0, true), text(VTYPE_BLOB, 60), 0},
        {"maximum only", SemanticEntry(VTYPE_PSTR, 0, 4, true), text(VTYPE_PSTR, 5), 104},
    };
    // The case's text is streamed into the failure message, so a broken row names itself.
    for (auto& c : cases)
        EXPECT_EQ(checkCode(c.entry, &c.value), c.code) << c.what;
    // No value at all fails even where nothing is required.
    EXPECT_EQ(checkCode(SemanticEntry(VTYPE_I4, false), nullptr), 102);

    // A fresh error receives the failure details: kind 0, function "check", file "PSemanticEntry".
    // errorEntryToString formats it as "[kind,code] description", and the description is empty
    // here, hence the trailing space.
    Error e;
    SemanticEntry(VTYPE_I4, true).check(nullptr, &e);
    EXPECT_EQ(e.kind(), 0);
    EXPECT_EQ(e.function().toUtf8(), "check");
    EXPECT_EQ(e.file().toUtf8(), "PSemanticEntry");
    EXPECT_EQ(errorEntryToString(e).toUtf8(), "[0,102] ");

    // Without an error pointer a failure is thrown.
    _tVariant w = text(VTYPE_PWSTR, 1);
    // With no error pointer the same failure leaves check as a thrown Error; a wide string against
    // a required INT4 entry carries code 103.
    try {
        SemanticEntry(VTYPE_I4, true).check(&w);
        // Reached only if check returned normally, which would mean the failure was swallowed.
        FAIL() << "no throw";
    } catch (const Error& thrown) {
        EXPECT_EQ(thrown.code(), 103);
    }
}

// The callback runs only for required entries, and the code it sets becomes the check's code. A
// std exception thrown inside it comes back as kind 1, code 2 with the exception's text, and check
// returns false instead of letting it escape.
TEST(SemanticEntry, CallbackDecidesAndCopiesShare)
{
    int calls = 0;
    // Counts every run and flags odd values with code 7; even values leave the error clear.
    SemanticEntry even(VTYPE_I4, [&](const _tVariant& v, Error& e) {
        ++calls;
        if (v.value.i32 % 2)
            e = Error(0, 7, String("odd"));
    }, true);
    _tVariant two = scalar(VTYPE_I4, 2), three = scalar(VTYPE_I4, 3);
    EXPECT_EQ(checkCode(even, &two), 0);
    EXPECT_EQ(checkCode(even, &three), 7);
    // A callback that throws instead of setting the error still yields false through the error
    // pointer.
    SemanticEntry throwing(VTYPE_I4, [](const _tVariant&, Error&) { throw std::runtime_error("boom"); }, true);
    Error e;
    EXPECT_FALSE(throwing.check(&two, &e));
    EXPECT_EQ(errorEntryToString(e).toUtf8(), "[1,2] boom");
    // A non-required entry does not run its callback.
    SemanticEntry optional(VTYPE_I4, [&](const _tVariant&, Error&) { ++calls; }, false);
    // The optional entry passes 3 without running its callback, so the count stays at the two
    // required checks.
    EXPECT_EQ(checkCode(optional, &three), 0);
    EXPECT_EQ(calls, 2);

    // Assigning a new entry to the copy b must leave a with its own type.
    SemanticEntry a(VTYPE_I4, true), b = a;
    b = SemanticEntry(VTYPE_PWSTR, false);
    EXPECT_EQ(a.type(), VTYPE_I4);
    // After the move the source is no longer valid, while the target keeps INT4.
    SemanticEntry moved = std::move(a);
    EXPECT_EQ(moved.type(), VTYPE_I4);
    EXPECT_FALSE(a.isValid());
}

// Each signature is "RETURN(TYPE[=default], ...)" with raw integer type codes in the expectations.
// An unrecognised name such as lowercase "wstr" gives -1. Quotes do not protect commas, so "'a,b'"
// splits into default "a" and a second, unparsable required parameter. An empty default, or a
// quoted one left with nothing, makes the parameter required with no default. A leading empty item
// is dropped, while a blank " " item becomes type 0. Quoted defaults lose their quotes and outer
// spaces: "' a b '" becomes "a b".
TEST(MethodSemantic, FromString)
{
    // One expected parameter: the type code, whether it is required, and the default's text.
    struct Param {
        int32_t type;
        bool required;
        const char* text;   // default as text, nullptr when none
    };
    // One expected parse: the signature text, the return type code, and the parameters in order.
    struct {
        const char* signature;
        int32_t result;
        std::vector<Param> params;
    } cases[] = {
        {"VOID()", 0, {}},
        {"WSTR(WSTR, INT4=0, BOOL='true')", 22, {{22, true, nullptr}, {3, false, "0"}, {11, false, "true"}}},
        {"INT(UINT, REAL)", 3, {{16, true, nullptr}, {4, true, nullptr}}},
        {"wstr(WSTR)", -1, {{22, true, nullptr}}},
        {"STR(STR='a,b')", 8, {{8, false, "a"}, {-1, true, nullptr}}},
        {"STR(STR=x=y)", 8, {{8, false, "x=y"}}},
        {"STR(INT4=)", 8, {{3, true, nullptr}}},
        {"STR(WSTR=' '' ')", 8, {{22, true, nullptr}}},
        {"STR(, INT4)", 8, {{3, true, nullptr}}},
        {"STR( , INT4)", 8, {{0, true, nullptr}, {3, true, nullptr}}},
        {"BLOB(DOUBLE=2.5, INT8=-7, UINT2=65535, STR=' a b ')", 23,
         {{5, false, "2.5"}, {17, false, "-7"}, {15, false, "65535"}, {8, false, "a b"}}},
        // A default that does not read as the declared type stays text.
        {"VOID(INT4=ten, BOOL=yes, INT2=40000)", 0, {{3, false, "ten"}, {11, false, "yes"}, {2, false, "40000"}}},
    };
    // hasReturnValue must be true exactly when the return code is positive, so both VOID (0) and
    // an unknown name (-1) have none.
    for (const auto& c : cases) {
        const MethodSemantic m = MethodSemantic::fromString(c.signature);
        EXPECT_EQ(m.returnType(), c.result) << c.signature;
        EXPECT_EQ(m.hasReturnValue(), c.result > 0) << c.signature;
        // ASSERT stops this case before indexing past the parsed parameters when the count is
        // wrong.
        ASSERT_EQ(m.paramCount(), c.params.size()) << c.signature;
        for (size_t i = 0; i < c.params.size(); ++i) {
            const SemanticEntry p = m.param(i);
            EXPECT_EQ(p.type(), c.params[i].type) << c.signature << " #" << i;
            EXPECT_EQ(p.isRequired(), c.params[i].required) << c.signature << " #" << i;
            // A null text in the table means the parameter must carry no valid default.
            if (c.params[i].text)
                EXPECT_EQ(p.defaultValue().toStdString(), c.params[i].text) << c.signature << " #" << i;
            else
                EXPECT_FALSE(p.defaultValue().isValid()) << c.signature << " #" << i;
        }
    }
    // Defaults take the declared type.
    const MethodSemantic typed = MethodSemantic::fromString("VOID(INT4=5, BOOL='true', WSTR=x, DOUBLE=2.5, INT4=z)");
    // Each default's variant type follows the declared type when the text reads as that type.
    // INT4=z does not read as an integer, so it stays narrow text; WSTR=x becomes string text.
    EXPECT_EQ(typed.param(0).defaultValue().type(), TypeInt32);
    EXPECT_EQ(typed.param(1).defaultValue().type(), TypeBool);
    EXPECT_EQ(typed.param(2).defaultValue().type(), TypeStringText);
    EXPECT_EQ(typed.param(3).defaultValue().type(), TypeDouble);
    EXPECT_EQ(typed.param(4).defaultValue().type(), TypeNarrowText);

    // Any stray space at the start, before "(", or at the end, a ")" inside a quoted default, no
    // parentheses, no return name, or an empty string gives an empty signature: no parameters and
    // return type 0.
    for (const char* bad : {" VOID()", "VOID ()", "VOID() ", "VOID(INT4=')')", "VOID", "(INT4)", ""}) {
        const MethodSemantic m = MethodSemantic::fromString(bad);
        EXPECT_EQ(m.paramCount(), 0u) << bad;
        EXPECT_EQ(m.returnType(), 0) << bad;
    }
}

// A call is checked before its body runs: the result variant is required when the signature
// returns a value, the count must match the parameter count, and each parameter must pass its
// entry. Any failure leaves the body unrun.
TEST(Method, CallIsCheckedAgainstTheSignature)
{
    // Records what the body last received. The pointers start at 1 and the type at 99, so a later
    // nullptr or 0 proves the body was really handed null.
    struct Seen {
        int calls = 0;
        _tVariant* result = reinterpret_cast<_tVariant*>(1);
        _tVariant* params = reinterpret_cast<_tVariant*>(1);
        uint16_t resultType = 99;
    } seen;
    // The body never writes the result; whatever type the result has afterwards was set by the
    // method before the call.
    auto body = [&seen](_tVariant* result, _tVariant* params, int64_t, IMemoryManager*) {
        ++seen.calls;
        seen.result = result;
        seen.params = params;
        seen.resultType = result ? result->vt : 0;
    };
    const Method proc(String("Proc"), MethodSemantic::fromString("VOID()"), body);
    const Method two(String("Two"), MethodSemantic::fromString("BOOL(INT4, WSTR, INT4)"), body);
    const Method textual(String("Text"), MethodSemantic::fromString("WSTR(INT4, INT4=1)"), body);

    Error e;
    // Without a result, parameters or count the VOID() method succeeds and passes both pointers
    // through as null.
    EXPECT_TRUE(proc(nullptr, nullptr, 0, &e));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.result, nullptr);
    EXPECT_EQ(seen.params, nullptr);

    // The result enters as PWSTR with junk in it; for a BOOL signature the method resets it to
    // BOOL false before the body sees it. For a WSTR signature it arrives as EMPTY instead.
    _tVariant result = scalar(VTYPE_PWSTR, 5);
    _tVariant args[3] = {scalar(VTYPE_I4, 1), text(VTYPE_PWSTR, 1), scalar(VTYPE_I4, 2)};
    EXPECT_TRUE(two(&result, args, 3, &e));
    EXPECT_EQ(seen.resultType, VTYPE_BOOL);   // handed in as BOOL false
    EXPECT_EQ(result.vt, VTYPE_BOOL);
    EXPECT_FALSE(result.value.b);
    // Count 2 matches "WSTR(INT4, INT4=1)"; the wide string in the second slot passes because that
    // parameter is optional.
    EXPECT_TRUE(textual(&result, args, 2, &e));
    EXPECT_EQ(seen.resultType, VTYPE_EMPTY);
    EXPECT_EQ(seen.calls, 3);

    // Code 112 comes from a missing result variant for a method that returns a value. Code 113
    // comes from a count that does not match the signature, in either direction, including a null
    // array with count 0.
    struct {
        const char* what;
        const Method* method;
        bool withResult;
        _tVariant* params;
        int64_t count;
        int code;
    } failures[] = {
        {"no result variant", &two, false, args, 3, 112},
        {"count too small", &two, true, args, 1, 113},
        {"no array, no count", &two, true, nullptr, 0, 113},
        {"count for a method without parameters", &proc, false, args, 1, 113},
    };
    for (const auto& f : failures) {
        EXPECT_FALSE((*f.method)(f.withResult ? &result : nullptr, f.params, f.count, &e)) << f.what;
        EXPECT_EQ(e.code(), f.code) << f.what;
    }
    // None of the four failures ran the body; the count is still the three successful calls.
    EXPECT_EQ(seen.calls, 3);

    // The second parameter has the wrong type: the third is not checked, the body not run.
    _tVariant wrong[3] = {scalar(VTYPE_I4), scalar(VTYPE_I4), scalar(VTYPE_EMPTY)};
    EXPECT_FALSE(two(&result, wrong, 3, &e));
    EXPECT_EQ(e.code(), 103);
    EXPECT_EQ(e.description().toUtf8(), "Parameter failed with error[index = 1]:");
    // An optional parameter takes any type.
    _tVariant optional[2] = {scalar(VTYPE_I4), text(VTYPE_PWSTR, 3)};
    EXPECT_TRUE(textual(&result, optional, 2, &e));
    EXPECT_EQ(seen.calls, 4);

    // An index past the last of three parameters gives 111.
    EXPECT_FALSE(two.semantic().checkParam(3, &args[0], &e));
    EXPECT_EQ(e.code(), 111);

    // An empty callback makes the method invalid, and calling it gives 114.
    const Method noBody(String("NoBody"), MethodSemantic::fromString("VOID()"), {});
    EXPECT_FALSE(noBody(nullptr, nullptr, 0, &e));
    EXPECT_EQ(e.code(), 114);
    EXPECT_FALSE(noBody.isValid());

    // A std exception from the body becomes "[1,2]" plus its text. Without an error pointer the
    // call throws Error instead.
    const Method throwing(String("T"), MethodSemantic::fromString("VOID()"),
                          [](_tVariant*, _tVariant*, int64_t, IMemoryManager*) { throw std::logic_error("bad"); });
    EXPECT_FALSE(throwing(nullptr, nullptr, 0, &e));
    EXPECT_EQ(errorEntryToString(e).toUtf8(), "[1,2] bad");
    EXPECT_THROW(throwing(nullptr, nullptr, 0), Error);
    // A thrown non-standard value has no text to carry, so it becomes kind 0 with "Unexpected
    // error".
    const Method odd(String("O"), MethodSemantic::fromString("VOID()"),
                     [](_tVariant*, _tVariant*, int64_t, IMemoryManager*) { throw 42; });
    EXPECT_FALSE(odd(nullptr, nullptr, 0, &e));
    EXPECT_EQ(errorEntryToString(e).toUtf8(), "[0,2] Unexpected error");

    // A required parameter has no default, the optional INT4=1 reads back as 1, and an index past
    // the end gives an invalid default.
    EXPECT_FALSE(textual.paramDefault(0).isValid());
    EXPECT_EQ(textual.paramDefault(1).toInt32(), 1);
    EXPECT_FALSE(textual.paramDefault(2).isValid());

    // The memory manager goes into the handle's own record.
    TestMemory memory;
    Method copy = textual;
    copy.setContext(&memory);
    EXPECT_EQ(textual.context(), nullptr);
    EXPECT_EQ(copy.context(), &memory);
}

// Setters on a copied handle give it a private record; the original keeps its callback and
// validity.
TEST(Method, ChangesToACopyLeaveTheSharedRecordAlone)
{
    int first = 0, second = 0;
    const Method original(String("M"), MethodSemantic::fromString("VOID(INT4)"),
                          [&](_tVariant*, _tVariant*, int64_t, IMemoryManager*) { ++first; });
    Method copy = original;
    // After the copy's callback is replaced, each handle runs only its own, so each counter moves
    // exactly once.
    copy.setCallback([&](_tVariant*, _tVariant*, int64_t, IMemoryManager*) { ++second; });
    _tVariant arg = scalar(VTYPE_I4, 1);
    Error e;
    EXPECT_TRUE(original(nullptr, &arg, 1, &e));
    EXPECT_TRUE(copy(nullptr, &arg, 1, &e));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    // Clearing the copy's callback invalidates only the copy.
    copy.setCallback({});
    EXPECT_FALSE(copy.isValid());
    EXPECT_TRUE(original.isValid());

    // A parameter's entry replaced in a copy of a signature; indexes past the end change nothing.
    const MethodSemantic semantic = MethodSemantic::fromString("VOID(INT4, WSTR)");
    MethodSemantic changed = semantic;
    changed.setParam(1, SemanticEntry(VTYPE_BOOL, true));
    changed.setParam(2, SemanticEntry(VTYPE_BOOL, true));
    EXPECT_EQ(changed.paramCount(), 2u);
    EXPECT_EQ(changed.param(1).type(), VTYPE_BOOL);
    EXPECT_EQ(changed.param(0).type(), VTYPE_I4);
    EXPECT_EQ(semantic.param(1).type(), VTYPE_PWSTR);
    // The BOOL at index 1 passes the changed signature but fails the untouched one, which still
    // expects WSTR there.
    _tVariant flag[2] = {scalar(VTYPE_I4, 1), scalar(VTYPE_BOOL, 1)};
    EXPECT_TRUE(changed.check(flag, &e));
    EXPECT_FALSE(semantic.check(flag, &e));
}

// setValue runs the entry's check, then the setter, then the change notification, and only a
// setter that returns true leads to the notification. A setter or getter returning false yields
// false with no error recorded.
TEST(Property, ReadsAndWritesThroughItsCallbacks)
{
    int stored = 0, notified = 0;
    bool getterAnswer = true;
    // The getter reports the stored value and returns getterAnswer; the setter refuses negatives;
    // every accepted change is counted.
    Property p(String("Count"), SemanticEntry(VTYPE_I4, true),
               [&](_tVariant* out, IMemoryManager*) {
                   out->vt = VTYPE_I4;
                   out->value.i32 = stored;
                   return getterAnswer;
               },
               [&](const _tVariant& v) {
                   if (v.value.i32 < 0)
                       return false;
                   stored = v.value.i32;
                   return true;
               },
               [&](const _tVariant&) { ++notified; });
    ASSERT_TRUE(p.isValid());
    Error e;
    _tVariant v = scalar(VTYPE_I4, 5);
    EXPECT_TRUE(p.setValue(&v, &e));
    EXPECT_EQ(stored, 5);
    EXPECT_EQ(notified, 1);
    _tVariant negative = scalar(VTYPE_I4, -1);
    // The setter refuses -1: false, no error, no notification.
    EXPECT_FALSE(p.setValue(&negative, &e));
    EXPECT_FALSE(e.isError());
    EXPECT_EQ(notified, 1);
    _tVariant wide = text(VTYPE_PWSTR, 1);
    // The entry's check rejects the wide string before the setter runs, so the error names
    // "check". A null value fails with 102, and stored keeps 5.
    EXPECT_FALSE(p.setValue(&wide, &e));
    EXPECT_EQ(e.code(), 103);
    EXPECT_EQ(e.function().toUtf8(), "check");
    EXPECT_FALSE(p.setValue(nullptr, &e));
    EXPECT_EQ(e.code(), 102);
    EXPECT_EQ(stored, 5);

    _tVariant out;
    tVarInit(&out);
    EXPECT_TRUE(p.getValue(&out, &e));
    EXPECT_EQ(out.value.i32, 5);
    getterAnswer = false;
    // A getter returning false gives false without an error; a null output variant gives 101. The
    // overload taking only an error returns the value directly.
    EXPECT_FALSE(p.getValue(&out, &e));
    EXPECT_FALSE(e.isError());
    EXPECT_FALSE(p.getValue(nullptr, &e));
    EXPECT_EQ(e.code(), 101);
    EXPECT_EQ(p.getValue(&e).value.i32, 5);

    // A failing notification: the value was taken, the failure is in the record.
    Property loud = p;
    loud.setOnChanged([](const _tVariant&) { throw std::runtime_error("notify"); });
    EXPECT_TRUE(loud.setValue(&v, &e));
    EXPECT_EQ(errorEntryToString(e).toUtf8(), "[1,2] notify");
    EXPECT_THROW(loud.setValue(&v), Error);

    // Without a setter, setValue is a quiet false. Without a getter the property is invalid, and
    // reading it gives 105.
    Property readOnly(String("R"), SemanticEntry(VTYPE_I4, true), [](_tVariant*, IMemoryManager*) { return true; });
    EXPECT_FALSE(readOnly.setValue(&v, &e));
    EXPECT_FALSE(e.isError());
    EXPECT_FALSE(readOnly.isWritable());
    Property writeOnly(String("W"), SemanticEntry(VTYPE_I4, true), {}, [](const _tVariant&) { return true; });
    EXPECT_FALSE(writeOnly.isValid());
    EXPECT_FALSE(writeOnly.getValue(&out, &e));
    EXPECT_EQ(e.code(), 105);

    // A getter throwing a non-standard value gives kind 0, code 2 and "Unexpected error".
    Property throwing(String("X"), SemanticEntry(VTYPE_I4, true), [](_tVariant*, IMemoryManager*) -> bool { throw 1; });
    EXPECT_FALSE(throwing.getValue(&out, &e));
    EXPECT_EQ(errorEntryToString(e).toUtf8(), "[0,2] Unexpected error");
}

// The handle from propertyByName is found through the alias. Giving it callbacks affects only that
// handle. The registry's own record, reached by name or by index, still reads and writes nothing.
TEST(Property, SettersGiveCallbacksToTheHandlesOwnRecord)
{
    // A description registered without callbacks, completed through a handle the registry hands
    // out: the handle gets them, the registry's shared record stays as it was registered.
    VKExtention r;
    r.addProperty(Property(String("Count"), SemanticEntry(VTYPE_I4, true), {}), String("Счёт"));
    Property p = r.propertyByName(String("Счёт"));
    EXPECT_FALSE(p.isReadable());
    EXPECT_FALSE(p.isWritable());
    int stored = 7;
    p.setGetter([&](_tVariant* out, IMemoryManager*) {
        out->vt = VTYPE_I4;
        out->value.i32 = stored;
        return true;
    });
    EXPECT_TRUE(p.isValid());
    EXPECT_TRUE(p.isReadable());
    EXPECT_FALSE(p.isWritable());
    Error e;
    EXPECT_EQ(p.getValue(&e).value.i32, 7);
    p.setSetter([&](const _tVariant& v) {
        stored = v.value.i32;
        return true;
    });
    EXPECT_TRUE(p.isWritable());
    _tVariant v = scalar(VTYPE_I4, 12);
    EXPECT_TRUE(p.setValue(&v, &e));
    EXPECT_EQ(stored, 12);

    for (const Property& registered : {r.propertyByName(String("Count")), r.propertyAt(0)}) {
        EXPECT_FALSE(registered.isReadable());
        EXPECT_FALSE(registered.isWritable());
        EXPECT_FALSE(registered.setValue(&v, &e));
    }
    // With the registry's record still lacking a getter, the name is not found by propertyIndex.
    EXPECT_EQ(r.propertyIndex(String("Count")), -1);  // still without a getter there
    EXPECT_EQ(stored, 12);

    // Replaced in one of two handles sharing a record: the other keeps the first callbacks.
    Property copy = p;
    copy.setGetter([](_tVariant* out, IMemoryManager*) {
        out->vt = VTYPE_I4;
        out->value.i32 = -1;
        return true;
    });
    copy.setSetter({});
    EXPECT_EQ(copy.getValue(&e).value.i32, -1);
    EXPECT_FALSE(copy.isWritable());
    EXPECT_EQ(p.getValue(&e).value.i32, 12);
    EXPECT_TRUE(p.isWritable());
}

// owner() is the address of the handle the full constructor built, and it stays attached to the
// record. Default-constructed handles report null.
TEST(Records, OwnerIsTheHandleTheFullConstructorMadeAndTravelsWithTheRecord)
{
    const auto get = [](_tVariant*, IMemoryManager*) { return true; };
    const auto body = [](_tVariant*, _tVariant*, int64_t, IMemoryManager*) {};
    {
        Property made(String("P"), SemanticEntry(VTYPE_I4, true), get);
        EXPECT_EQ(made.owner(), &made);
        EXPECT_EQ(Property().owner(), nullptr);
        Property copy = made;
        EXPECT_EQ(copy.owner(), &made);
        // Made private for a change: the copied record keeps the owner, and so does the original.
        copy.setContext(reinterpret_cast<IMemoryManager*>(8));
        EXPECT_EQ(copy.owner(), &made);
        EXPECT_EQ(copy.context(), reinterpret_cast<IMemoryManager*>(8));
        EXPECT_EQ(made.context(), nullptr);
        EXPECT_EQ(made.owner(), &made);
        Property assigned;
        assigned = made;
        EXPECT_EQ(assigned.owner(), &made);
    }
    {
        Method made(String("M"), MethodSemantic::fromString("VOID()"), body);
        EXPECT_EQ(made.owner(), &made);
        EXPECT_EQ(Method().owner(), nullptr);
        // A move passes the record with its owner to the target and leaves the source with a fresh
        // record that has no owner.
        Method copy(made);
        copy.setContext(reinterpret_cast<IMemoryManager*>(8));
        EXPECT_EQ(copy.owner(), &made);
        // A move takes the record over, owner and all; the source starts afresh without one.
        Method moved(std::move(copy));
        EXPECT_EQ(moved.owner(), &made);
        EXPECT_EQ(copy.owner(), nullptr);
        Method assigned;
        assigned = std::move(moved);
        EXPECT_EQ(assigned.owner(), &made);
        EXPECT_EQ(moved.owner(), nullptr);
    }
}

// Names are matched exactly and case-sensitively, with no prefix matching. Aliases come as a
// ";"-separated list, and propertyName returns the first one. Members without a getter are never
// found by propertyIndex, neither by name nor by alias.
TEST(VKExtention, RegistersMembersWithAliases)
{
    auto getter = [](_tVariant*, IMemoryManager*) { return true; };
    auto body = [](_tVariant*, _tVariant*, int64_t, IMemoryManager*) {};
    VKExtention r;
    const Property colour(String("Colour"), SemanticEntry(VTYPE_PWSTR, true), getter);
    // The trailing ";" adds no alias; "Farbe" here is later also registered as a name, and the
    // name wins.
    r.addProperty(colour, String("Цвет;Farbe;"));
    r.addProperty(Property(String("Size"), SemanticEntry(VTYPE_I4, true), getter), String());
    r.addProperty(Property(String("NoGetter"), SemanticEntry(VTYPE_I4, true), {}), String("Без"));
    // A name that is also another member's alias resolves to the registered one.
    r.addProperty(Property(String("Farbe"), SemanticEntry(VTYPE_I4, true), getter), String());

    EXPECT_EQ(r.propertyIndex(String("Цвет")), 0);
    EXPECT_EQ(r.propertyIndex(String("Colour")), 0);
    EXPECT_EQ(r.propertyIndex(String("Farbe")), 3);
    EXPECT_EQ(r.propertyIndex(String("colour")), -1);
    EXPECT_EQ(r.propertyIndex(String("Colou")), -1);
    EXPECT_EQ(r.propertyIndex(String("NoGetter")), -1);
    EXPECT_EQ(r.propertyIndex(String("Без")), -1);
    EXPECT_EQ(r.propertyName(String("Colour")).toUtf8(), "Цвет");
    EXPECT_EQ(r.propertyName(String("Size")).toUtf8(), "");
    EXPECT_FALSE(r.propertyAt(4).isValid());
    EXPECT_FALSE(r.propertyAt(-1).isValid());
    // Size, registered with no alias, cannot take one later, while Colour's alias is replaced: the
    // old Цвет stops resolving.
    EXPECT_FALSE(r.setPropertyAlias(String("Size"), String("Размер")));
    EXPECT_TRUE(r.setPropertyAlias(String("Colour"), String("Окрас")));
    EXPECT_EQ(r.propertyIndex(String("Цвет")), -1);
    EXPECT_EQ(r.propertyIndex(String("Окрас")), 0);
    EXPECT_EQ(r.propertyName(String("Colour")).toUtf8(), "Окрас");

    // A second property under an existing name takes over the name; the old aliases keep
    // pointing at the old one and the new aliases are appended.
    const Property colour2(String("Colour"), SemanticEntry(VTYPE_I4, true), getter);
    // The new Colour is appended at index 4 and takes the name over. Окрас still resolves to the
    // old PWSTR property, but propertyIndex reports 4 because it looks up the found property's
    // name.
    r.addProperty(colour2, String("Тон"));
    EXPECT_EQ(r.propertyCount(), 5u);
    EXPECT_EQ(r.propertyIndex(String("Colour")), 4);
    EXPECT_EQ(r.propertyByName(String("Окрас")).entry().type(), VTYPE_PWSTR);
    EXPECT_EQ(r.propertyIndex(String("Окрас")), 4);   // found by alias, indexed by its name
    EXPECT_EQ(r.propertyByName(String("Тон")).entry().type(), VTYPE_I4);

    // A method registered with an empty alias is found by the empty string. Replacing Run's alias
    // drops Выполнить, and an unknown method name cannot take an alias.
    r.addMethod(Method(String("Run"), MethodSemantic::fromString("VOID()"), body), String("Выполнить"));
    r.addMethod(Method(String("Empty"), MethodSemantic::fromString("VOID()"), body), String());
    EXPECT_EQ(r.methodIndex(String("Выполнить")), 0);
    EXPECT_EQ(r.methodIndex(String("")), 1);
    EXPECT_EQ(r.methodIndex(String("Nowhere")), -1);
    EXPECT_TRUE(r.setMethodAlias(String("Run"), String("Пуск")));
    EXPECT_EQ(r.methodIndex(String("Выполнить")), -1);
    EXPECT_EQ(r.methodIndex(String("Пуск")), 0);
    EXPECT_EQ(r.methodName(String("Run")).toUtf8(), "Пуск");
    EXPECT_FALSE(r.setMethodAlias(String("Nowhere"), String("x")));
}

namespace {

// Host connection that keeps each AddError call as UTF-8 text. Every other request answers false,
// zero or null.
class Recorder : public IAddInDefBaseEx {
public:
    // Converts the UTF-16 source and description to UTF-8 so the tests can compare them with plain
    // literals.
    bool AddError(unsigned short code, const char16_t* source, const char16_t* description, long status) override
    {
        errors.push_back({code, String(source).toUtf8(), String(description).toUtf8(), status});
        return true;
    }
    bool ReadValue(const char16_t*, _tVariant*, long*) override { return false; }
    bool WriteValue(const char16_t*, _tVariant*) override { return false; }
    bool RegisterProfileAs(const char16_t*) override { return false; }
    bool SetEventQueueDepth(long) override { return false; }
    long GetEventQueueDepth() override { return 0; }
    bool ExternalEvent(const char16_t*, const char16_t*, const char16_t*) override { return false; }
    void ClearEventQueue() override {}
    bool SetStatusLine(const char16_t*) override { return false; }
    void ResetStatusLine() override {}
    IInterface* GetInterfaceById(int) override { return nullptr; }

    struct Entry {
        unsigned short code;
        std::string source, description;
        long status;
    };
    std::vector<Entry> errors;
};

// Smallest concrete add-in: no members, and a locale change that does nothing.
class Bare : public PlatformNativeBase {
public:
    Bare() : PlatformNativeBase(String("info"), String("Bare")) {}
    void applyLocale(const String&) override {}
};

} // namespace

// Failures are kept as the last error whether or not a host is connected, and only a connected
// host is told. Bare has no members, so every lookup fails and any index is out of range.
TEST(PlatformNativeBase, KeepsTheLastErrorWithOrWithoutAConnection)
{
    Bare bare;
    EXPECT_EQ(bare.GetPropCount(), 0);
    EXPECT_EQ(bare.LookupProp(nullptr), -1);
    EXPECT_EQ(bare.LookupMethod(u""), -1);
    char16_t* name = nullptr;
    // Fails while no memory manager has been set, since the name cannot be allocated yet.
    EXPECT_FALSE(bare.GetExtensionName(&name));   // no memory manager yet

    // Without a connection the error is kept but reported to nobody.
    EXPECT_EQ(bare.GetNParams(3), -1);
    EXPECT_EQ(bare.lastError().description().toUtf8(), "no method found for index 3");
    EXPECT_EQ(bare.lastError().function().toUtf8(), "GetNParams");
    EXPECT_FALSE(bare.Initialize(nullptr));

    Recorder host;
    TestMemory memory;
    EXPECT_TRUE(bare.Initialize(&host));
    EXPECT_TRUE(bare.SetMemoryManager(&memory));
    // Now connected, the out-of-range index reaches the host exactly once: code 1003, the
    // extension name as source, and status 2. The kept error has kind 0 and code 2.
    EXPECT_EQ(bare.GetPropName(-1, 0), nullptr);
    ASSERT_EQ(host.errors.size(), 1u);
    EXPECT_EQ(host.errors[0].code, 1003);
    EXPECT_EQ(host.errors[0].source, "Bare");
    EXPECT_EQ(host.errors[0].description, "no prop found for index -1");
    EXPECT_EQ(host.errors[0].status, 2);
    EXPECT_EQ(bare.lastError().kind(), 0);
    EXPECT_EQ(bare.lastError().code(), 2);

    _tVariant v = scalar(VTYPE_I4, 9);
    // With no method at index 0, the default lookup fails and clears the variant to EMPTY, even
    // though it held INT4 9.
    EXPECT_FALSE(bare.GetParamDefValue(0, 0, &v));
    EXPECT_EQ(v.vt, VTYPE_EMPTY);
    EXPECT_TRUE(bare.GetExtensionName(&name));
    EXPECT_EQ(String(name).toUtf8(), "Bare");
    // When the manager refuses to allocate, GetExtensionName still returns true but overwrites the
    // preset non-null pointer with null.
    memory.refuse = true;
    name = reinterpret_cast<char16_t*>(&v);
    EXPECT_TRUE(bare.GetExtensionName(&name));
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(bare.GetInterfaceVersion(), 4000);
}

namespace {

// Exposes the protected extra words of the CEL base for inspection.
class BareCel : public PlatformNativeBaseCEL {
public:
    using PlatformNativeBaseCEL::PlatformNativeBaseCEL;
    void applyLocale(const String&) override {}
    uint64_t* words() { return extraWords(); }
};

// Same exposure for the Ex base.
class BareEx : public PlatformNativeBaseEx {
public:
    using PlatformNativeBaseEx::PlatformNativeBaseEx;
    void applyLocale(const String&) override {}
    uint64_t* words() { return extraWords(); }
};

} // namespace

// Every constructor, the CEL one included, provides kExtraWords words, all zero at first. Each
// object gets its own words, and filling them to the end changes none of the framework's answers.
TEST(PlatformNativeBaseEx, EveryConstructionHasItsOwnZeroedFiveWords)
{
    EXPECT_EQ(PlatformNativeBaseEx::kExtraWords, 5u);
    BareEx plain;
    BareEx named(String("info"), String("Prog.Id"));
    BareCel cel(String("info"), String("Prog.Id"), 2000);
    for (uint64_t* words : {plain.words(), named.words(), cel.words()}) {
        ASSERT_NE(words, nullptr);
        for (size_t i = 0; i < PlatformNativeBaseEx::kExtraWords; ++i)
            EXPECT_EQ(words[i], 0u) << i;
    }
    EXPECT_NE(plain.words(), named.words());
    // Written to its end by a derived add-in, freed with the object (the sanitizer and valgrind
    // builds see any overrun or leak); the framework's own answers do not change.
    for (size_t i = 0; i < PlatformNativeBaseEx::kExtraWords; ++i)
        named.words()[i] = ~uint64_t(0);
    EXPECT_EQ(named.GetInterfaceVersion(), 4000);
    EXPECT_EQ(named.GetPropCount(), 0);
    EXPECT_EQ(cel.GetInterfaceVersion(), 2000);
}

// The CEL base reports either 4000 or the version given at construction. It answers getVersion and
// getLastError itself, and builds the unsupported-operation text from the current translation id.
TEST(PlatformNativeBaseCEL, VersionMessagesAndTexts)
{
    BareCel plain;
    EXPECT_EQ(plain.GetInterfaceVersion(), 4000);
    BareCel chosen(String("i"), String("C"), 2000);
    _tVariant r = scalar(VTYPE_EMPTY);
    // getVersion returns the chosen version as INT4; any other type makes the comparison fail with
    // -1.
    EXPECT_TRUE(chosen.getVersion(&r, nullptr, 0, nullptr));
    EXPECT_EQ((r.vt == VTYPE_I4 ? r.value.i32 : -1), 2000);

    // Nothing recorded yet: RESULT 0 and an empty text.
    TestMemory memory;
    _tVariant text = scalar(VTYPE_EMPTY);
    // With nothing recorded yet, the result is HRESULT 0 and the text is an empty PWSTR allocated
    // through the manager.
    EXPECT_TRUE(chosen.getLastError(&r, &text, 1, &memory));
    EXPECT_EQ(r.vt, VTYPE_HRESULT);
    EXPECT_EQ(r.value.i64, 0);
    EXPECT_EQ(text.vt, VTYPE_PWSTR);
    EXPECT_EQ(text.value.wstr.len, 0u);

    // The unsupported-operation message follows the current translation id.
    const int before = currentTranslationId();
    setCurrentTranslationId(1);
    // open and test both fail, with the text chosen by id: 1 gives the Russian text and
    // kOtherTranslationId the English one, code 1 in both. The result is left as BOOL false.
    EXPECT_FALSE(chosen.open(&r, nullptr, 0, nullptr));
    EXPECT_EQ(chosen.lastError().description().toUtf8(), "Метод не поддерживается");
    setCurrentTranslationId(kOtherTranslationId);
    EXPECT_FALSE(chosen.test(nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(chosen.lastError().description().toUtf8(), "Method unsupported");
    EXPECT_EQ(chosen.lastError().code(), 1);
    setCurrentTranslationId(before);
    EXPECT_EQ(r.vt, VTYPE_BOOL);
    EXPECT_FALSE(r.value.b);

    // Without a memory manager the text parameter is left alone.
    _tVariant untouched = scalar(VTYPE_I4, 7);
    // With a null memory manager the text parameter keeps its INT4 7, while the call still reports
    // success.
    EXPECT_TRUE(chosen.getLocalization(&r, &untouched, 1, nullptr));
    EXPECT_EQ(untouched.vt, VTYPE_I4);
    EXPECT_TRUE(chosen.getExtras(&r, nullptr, 0, &memory));
}
