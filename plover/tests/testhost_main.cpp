// A plover host whose root object is a scriptable test class, so the framework, the loop and the
// confirmation dialog can be driven end to end before the real root object exists.
#include <new>
#include <stdexcept>

#include "host/args.h"
#include "host/confirm.h"
#include "host/host_loop.h"
#include "host/scriptable.h"
#include "util/text.h"
#include "host/writer.h"

namespace plover {
namespace {

class TestObject : public ScriptableClass<TestObject> {
public:
    // Running ops 0 in the constructor fills the method set and the property table before the host
    // sends any call.
    TestObject() {
        m_className = "TestObject";
        methodTable(0, std::string(), nullptr, nullptr);
        propertyTable(0, std::string(), nullptr);
    }

    bool methodTable(int op, std::string name, Json::Value* params, Json::Value* result) override {
        // Once op 0 has registered these names, any later op refuses a name not in m_methods. Op 1
        // only confirms a name, and the other ops run the handler and return true.
        static const char* const kNames[] = {"echo", "mutate", "fail", "throwStd", "oom", "confirm",
                                             "setLocale", "log16", "spawn", "arg16", "decryptBB"};
        if (op == 0) {
            for (const char* n : kNames) m_methods.insert(n);
            return false;
        }
        if (!m_methods.count(name)) return false;
        if (op == 1) return true;
        Json::Value& p = *params;
        // echo and decryptBB both return the first argument as given, or leave result untouched
        // when it is absent.
        if (name == "echo" || name == "decryptBB") {
            ArgValue v;
            getArgValue(&v, p, 0);
            if (v.present) *result = std::move(v.value);
        } else if (name == "mutate") {
            // This writes into the params array the framework passed in.
            p[0] = "changed";
            *result = true;
        } else if (name == "fail") {
            // status comes from the first parameter, and the second becomes the exception text,
            // with "Runtime error" when it is absent.
            status = static_cast<int>(p[0].asUInt());
            ArgString text;
            getArgString(&text, p, 1);
            throw lib_exception(text.present ? text.utf8.c_str() : "Runtime error", 0);
        } else if (name == "throwStd") {
            // These let a caller raise a std::runtime_error or a std::bad_alloc from a handler.
            throw std::runtime_error("not for the page");
        } else if (name == "oom") {
            throw std::bad_alloc();
        } else if (name == "confirm") {
            ArgInt id;
            ArgString f1, f2;
            getArgInt(&id, p, 0);
            // An absent name becomes nullptr in the call to confirmOperation, and its bool answer
            // is the result.
            getArgString(&f1, p, 1);
            getArgString(&f2, p, 2);
            *result = confirmOperation(id.get(), f1.present ? f1.text.c_str() : nullptr,
                                       f2.present ? f2.text.c_str() : nullptr);
        } else if (name == "setLocale") {
            ArgString locale;
            getArgString(&locale, p, 0);
            // get() throws invalid_args when the locale is absent, so setLocale needs a string.
            g_dialogLocale = locale.get();
        } else if (name == "log16") {
            ArgString text;
            getArgString(&text, p, 0);
            logU16(text.get());
        } else if (name == "spawn") {
            *result = (new TestObject())->describe();
        } else if (name == "arg16") {
            // Round trip through UTF-16: what a handler sees of a text argument.
            ArgString text;
            getArgString(&text, p, 0);
            jsonFromU16String(text.get(), result);
        }
        return true;
    }

    bool propertyTable(int op, std::string name, Json::Value* value) override {
        if (op == 0) {
            addProperty("P", [](TestObject& o, Json::Value& v) { v = o.m_p; },
                        [](TestObject& o, Json::Value& v) { o.m_p = v; });
            // RO has only a getter. Reading Bad sets status and then throws.
            addProperty("RO", [](TestObject&, Json::Value& v) { v = "ro"; });
            addProperty("Bad", [](TestObject& o, Json::Value&) {
                o.status = 0x80092FE0;
                throw lib_exception("Runtime error", 0);
            });
            // The getter returns an empty string rather than m_secret, and the setter throws
            // invalid_args for any value that is not a string.
            addProperty(
                "PrivateKeyAccessPassword", [](TestObject&, Json::Value& v) { v = ""; },
                [](TestObject& o, Json::Value& v) {
                    if (!v.isString()) throw invalid_args();
                    o.m_secret = v.asString();
                });
            return false;
        }
        (void)name;
        return runProperty(op, value);
    }

private:
    Json::Value m_p = 0;
    std::string m_secret;
};

}  // namespace
}  // namespace plover

int main(int argc, char** argv) {
    // runHost gets a factory that creates the root TestObject with new.
    return plover::runHost(argc, argv, [] { return new plover::TestObject(); });
}
