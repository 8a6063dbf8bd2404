/*
 * Registers three scriptable classes for the tests: TestCls and TestOpen build a TestObject,
 * TestCtorFail builds an object whose constructor throws. TestObject answers method lookups from a
 * fixed name list through methodListStep and, when a call runs, dispatches on m_methodName to one
 * branch per framework path: argument reading, results, several kinds of exceptions, messages to
 * the page, dates, object references and counters. Its properties are added when the framework
 * asks with operation 0 and served from the base's map afterwards. TestOpen adds an open step that
 * runs after construction and can fail.
 */
#include "test_classes.h"

#include <new>
#include <stdexcept>

#include "core/exception.h"
#include "date.h"
#include "msg_dispatcher.h"
#include "object_arg.h"
#include "object_holder.h"
#include "scriptable_class.h"

namespace {

// A class with one method per framework path and properties of every access kind.
class TestObject : public ScriptableClass<TestObject> {
public:
    explicit TestObject(const char* name = "TestCls")
    {
        // TestCls by default, TestOpen when that class builds it.
        m_className = name;
        registerTables();
    }

    bool methodTable(int operation, const std::string& name, Json::Value& params, Json::Value& result) override
    {
        // methodListStep answers from this list; run returns false for any name it has no branch
        // for.
        static const char* const kMethods[] = {
            "echo",       "touchParams", "repeat",    "sum",          "throwFileext", "requireString",
            "convert",    "throwCore",   "throwAlloc", "throwUnknown", "fireEvent",    "callPage",
            "date",       "objectId",    "counts",    "permission",   "setX",
        };
        return methodListStep(operation, name, kMethods, [&] { return run(params, result); });
    }

    bool propertyTable(int operation, const std::string&, Json::Value& value) override
    {
        // Operation 0 registers the four properties; a null getter or setter makes one write-only
        // or read-only, and broken's getter throws on every read.
        if (operation == 0) {
            addProperty("x", &TestObject::getX, &TestObject::setXValue);
            addProperty("ro", &TestObject::getRo, nullptr);
            addProperty("wo", nullptr, &TestObject::setWo);
            addProperty("broken", &TestObject::getBroken, nullptr);
            return true;
        }
        return propertyTableFromMap(operation, value);
    }

    void getX(Json::Value& v) { v = m_x; }
    void setXValue(Json::Value& v) { m_x = jsonToInt(v); }
    void getRo(Json::Value& v) { v = "read-only"; }
    void setWo(Json::Value& v) { m_wo = v; }
    void getBroken(Json::Value&) { throw std::runtime_error("getter failed"); }

private:
    bool run(Json::Value& params, Json::Value& result)
    {
        const std::string& m = m_methodName;
        if (m == "echo") {
            ArgValue v;
            // A missing argument echoes JSON null.
            getArgValue(v, params, 0);
            valueToJSON(v.present ? v.value : Json::Value(), result);
        } else if (m == "touchParams") {
            // Changes element 1 of the caller's params, showing whether changes to params reach
            // the caller.
            jsonSetElement(params, 1, Json::Value("changed"));
            boolToJSON(true, result);
        } else if (m == "repeat") {
            ArgString s;
            ArgInt n;
            getArgString(s, params, 0);
            getArgInt(n, params, 1);
            // A missing or negative count is rejected before the reserve, so the size product
            // never sees a negative count: "ab" with 3 gives "ababab", with 0 gives "".
            if (!n.present || n.value < 0)
                throw invalid_args();
            std::string out;
            out.reserve(s.get().size() * static_cast<size_t>(n.value));
            for (int i = 0; i < n.value; ++i)
                out += s.get();
            stringToJSON(out, result);
        } else if (m == "sum") {
            ArgInt a, b;
            getArgInt(a, params, 0);
            getArgInt(b, params, 1);
            // Missing arguments count as 0: sum(2) gives 2.
            intToJSON((a.present ? a.value : 0) + (b.present ? b.value : 0), result);
        } else if (m == "throwFileext") {
            ArgString text;
            ArgInt code;
            getArgString(text, params, 0);
            getArgInt(code, params, 1);
            // The code is 0 when the second argument is absent.
            throw fileext_exception(text.get(), code.present ? code.value : 0);
        } else if (m == "requireString") {
            ArgString s;
            getArgString(s, params, 0);
            stringToJSON(s.get(), result);
        } else if (m == "convert") {
            // Converts JSON null when params is not a non-empty array.
            intToJSON(jsonToInt(params.isArray() && params.size() ? params[0] : Json::Value()), result);
        } else if (m == "throwCore") {
            ArgString s;
            getArgString(s, params, 0);
            std::wstring wide;
            // Widens each byte on its own, so a multibyte UTF-8 character becomes several wide
            // characters; the message is the fixed prefix plus that text, or empty when no
            // argument came.
            for (unsigned char c : s.get())
                wide.push_back(static_cast<wchar_t>(c));
            throw core::Exception(s.present ? L"\x0424\x0430\x0439\x043B: " + std::wstring(wide) : L"");
        } else if (m == "throwAlloc") {
            throw std::bad_alloc();
        } else if (m == "throwUnknown") {
            throw 42;
        } else if (m == "fireEvent" || m == "callPage") {
            ArgString name;
            ArgValue value;
            getArgString(name, params, 0);
            getArgValue(value, params, 1);
            // One sender for both; only the message kind differs, and the message carries an empty
            // object and the second argument, null when absent.
            sendReply(name.get(), Json::Value(Json::objectValue), value.value, m == "fireEvent" ? kMsgEvent : kMsgCallToPage);
            boolToJSON(true, result);
        } else if (m == "date") {
            ArgValue in;
            getArgValue(in, params, 0);
            Date d(in.present ? in.value : Json::Value());
            valueToJSON(d.toJSON(), result);
        } else if (m == "objectId") {
            ObjectArg arg;
            arg.fromJSON(params, 0);
            // Null when the argument refers to no object.
            if (arg.object)
                intToJSON(static_cast<int>(arg.object->id()), result);
            else
                jsonNull(result);
        } else if (m == "counts") {
            // Object counts for tests of object lifetime: live objects, entries held by
            // ObjectHolder and the next id.
            result["live"] = ScriptableClassBase::liveCount();
            result["registered"] = Json::UInt64(ObjectHolder::instance()->size());
            result["nextId"] = ScriptableClassBase::nextId();
        } else if (m == "permission") {
            boolToJSON(m_methodPermissionRequests, result);
        } else if (m == "setX") {
            ArgInt v;
            getArgInt(v, params, 0);
            m_x = v.present ? v.value : 0;
            jsonNull(result);
        } else {
            return false;
        }
        return true;
    }

    int m_x = 0;
    Json::Value m_wo;
};

// Its constructor fails after the framework registered it.
class FailingObject : public ScriptableClass<FailingObject> {
public:
    FailingObject()
    {
        m_className = "TestCtorFail";
        // The base has been constructed when this throws, so its destructor runs during unwinding.
        throw fileext_exception("constructor failed", 7);
    }
};

}  // namespace

void registerTestClasses()
{
    // Each registration pairs a factory with an open step; {} means none.
    registerScriptableClass("TestCls", {[](const Json::Value&) -> ScriptableClassBase* { return new TestObject(); }, {}});
    // Opened after construction like a file stream: a failure there is answered by the object.
    registerScriptableClass(
        "TestOpen",
        {[](const Json::Value& message) -> ScriptableClassBase* {
             // A creation message without params builds nothing, and the framework receives
             // nullptr.
             if (!message.isMember("params"))
                 return nullptr;
             return new TestObject("TestOpen");
         },
         [](ScriptableClassBase& object, const Json::Value& message) {
             // The context is read before params are looked at; a first parameter of "fail"
             // throws.
             object.readContext(message);
             const Json::Value& params = message["params"];
             if (params.isArray() && params.size() && params[0] == "fail")
                 throw core::Exception(L"open failed");
         }});
    registerScriptableClass("TestCtorFail",
                            {[](const Json::Value&) -> ScriptableClassBase* { return new FailingObject(); }, {}});
}
