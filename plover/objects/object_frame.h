#pragma once

#include <json/json.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/args.h"
#include "host/confirm.h"
#include "host/exceptions.h"
#include "host/scriptable.h"
#include "util/codec.h"
#include "util/files.h"
#include "util/request_memory.h"
#include "util/status.h"

namespace plover {

// The status word of a refused question.
constexpr int kUserDeclinedStatus = static_cast<int>(0x80092FDD);

// What the cryptography objects share on top of ScriptableClass: method and property tables
// declared as arrays by the concrete class (T::kMethods, T::kProperties), registered in
// declaration order.
template <class T>
class ObjectFrame : public ScriptableClass<T> {
public:
    using Method = void (*)(T&, const Json::Value& params, Json::Value& result);
    using Accessor = typename ScriptableClass<T>::Handler;
    struct MethodEntry {
        const char* name;
        Method run;
    };
    struct PropertyEntry {
        const char* name;
        Accessor get;
        Accessor set;
    };

    bool methodTable(int op, std::string name, Json::Value* params, Json::Value* result) override {
        if (op == 0) {
            for (const MethodEntry& m : T::methods()) this->m_methods.insert(m.name);
            return false;
        }
        if (op == 1) return this->m_methods.count(name) != 0;
        if (op != 2) return false;
        for (const MethodEntry& m : T::methods()) {
            if (this->m_methodName == m.name && this->m_methods.count(m.name)) {
                // The folders this call judges for its outputs are its own, and end with it.
                CallOutputs outputs;
                m.run(static_cast<T&>(*this), *params, *result);
                return true;
            }
        }
        return false;
    }

    bool propertyTable(int op, std::string name, Json::Value* value) override {
        if (op == 0) {
            for (const PropertyEntry& p : T::properties()) this->addProperty(p.name, p.get, p.set);
            return false;
        }
        (void)name;
        return this->runProperty(op, value);
    }

protected:
    explicit ObjectFrame(const char* className) {
        methodTable(0, std::string(), nullptr, nullptr);
        propertyTable(0, std::string(), nullptr);
        this->m_className = className;
    }

    static const std::vector<MethodEntry>& methods() {
        static const std::vector<MethodEntry> none;
        return none;
    }
    static const std::vector<PropertyEntry>& properties() {
        static const std::vector<PropertyEntry> none;
        return none;
    }
};

namespace objargs {

// Argument readers: each reads one position, failing at once on a present value of a wrong type.
inline ArgString text(const Json::Value& params, int index) {
    ArgString a;
    getArgString(&a, params, index);
    return a;
}
inline ArgInt integer(const Json::Value& params, int index) {
    ArgInt a;
    getArgInt(&a, params, index);
    return a;
}
inline ArgBool flag(const Json::Value& params, int index) {
    ArgBool a;
    getArgBool(&a, params, index);
    return a;
}
inline ArgValue array(const Json::Value& params, int index) {
    ArgValue a;
    getArgArray(&a, params, index);
    return a;
}
inline ArgValue value(const Json::Value& params, int index) {
    ArgValue a;
    getArgValue(&a, params, index);
    return a;
}
// A text argument that carries base64 data, possibly megabytes: read as UTF-16 units straight from
// the message, without the UTF-8 copy a text argument keeps beside them.
struct ArgData {
    bool present = false;
    std::u16string units;

    const std::u16string& get() const {
        if (!present) throw invalid_args();
        return units;
    }
};
ArgData data(const Json::Value& params, int index);
// A base64 argument decoded straight from the message's text: no UTF-16 form of a document of
// many megabytes on its way to the library. The decoding is that of the library's UTF-16 readers.
struct ArgBytes {
    bool present = false;
    DecodedBase64 decoded;

    // The decoded bytes, handed over (the argument holds none afterwards).
    DecodedBase64 take() {
        if (!present) throw invalid_args();
        return std::move(decoded);
    }
};
ArgBytes bytes(const Json::Value& params, int index);

inline bool require(const ArgBool& a) {
    if (!a.present) throw invalid_args();
    return a.value;
}

// The registered object a {"cls_id": id} names. An id that names nothing, a missing id or an
// object of another class than the position takes is refused: the library must never receive a
// stand-in for the object it expects.
template <class T>
T* toObject(const Json::Value& v) {
    if (!v.isObject() || !v.isMember("cls_id")) throw invalid_args();
    ScriptableClassBase* found = jsonToScriptableObject(v);
    T* typed = dynamic_cast<T*>(found);
    if (!typed) throw invalid_args();
    return typed;
}

template <class T>
struct ObjectRef {
    bool present = false;
    T* object = nullptr;

    T* get() const {
        if (!present) throw invalid_args();
        return object;
    }
    // The object when given, else null.
    T* optional() const { return present ? object : nullptr; }
};

template <class T>
ObjectRef<T> object(const Json::Value& params, int index) {
    ObjectArg raw;
    raw.fromJSON(params, index);  // absent, null, [] and {} count as not given
    ObjectRef<T> ref;
    if (!raw.present) return ref;
    ref.present = true;
    ref.object = toObject<T>(params[index]);
    return ref;
}

}  // namespace objargs

// Runs one library operation and keeps its status in the object's status word. A library
// exception that escapes the operation counts as its status; a non-zero status is the error
// reply `failure` (normally "Runtime error") carrying that status.
// A failure the library explained in words (failureText) is reported with those words after it.
template <class Op>
int libraryCall(ScriptableClassBase& object, Op&& op, const char* failure = "Runtime error") {
    int code;
    failureText().clear();
    try {
        code = op();
    } catch (const StlCryptoException& e) {
        code = e.code();
    }
    object.status = code;
    // What the operation freed (the request's decoded bytes, its own buffers) is given back before
    // the result is encoded beside it.
    releaseFreedMemory();
    if (code != 0 && failure) throw lib_exception(takeFailureText(failure), 0);
    return code;
}

// The library object a scriptable object holds; every maker hands one over at once, so a missing
// one is a failure of this object, never a null the library receives.
template <class Lib>
Lib& heldObject(Lib* held) {
    if (!held) throw lib_exception("Runtime error", 0);
    return *held;
}

// Asks the user before files or stores are changed or read: the page's permission skips the
// question as for every other one; a No (or no display) leaves the refusal in the status word and
// the handler returns without a result.
bool confirmAction(ScriptableClassBase& object, int prompt, const std::u16string& first,
                   const std::u16string* second = nullptr);
// The same for files. The paths shown are required first and are replaced by their resolved
// absolute form (resolvedPath): the question names the file that is then used, and the handler
// hands the library exactly that path.
bool confirmFiles(ScriptableClassBase& object, int prompt, ArgString& file1, ArgString* file2 = nullptr);
// The same for an operation that writes `output`, after reading `input` when it has one (the
// question names them in that order). An output in a folder libraries named by pages are loaded
// from is refused before anything is asked.
bool confirmOutput(ScriptableClassBase& object, int prompt, ArgString& output);
bool confirmOutput(ScriptableClassBase& object, int prompt, ArgString& input, ArgString& output);

// A new[] UTF-16 buffer of the library as a JSON string; the buffer is freed in every case.
class U16Buffer {
public:
    U16Buffer() = default;
    ~U16Buffer() { delete[] data; }
    U16Buffer(const U16Buffer&) = delete;
    U16Buffer& operator=(const U16Buffer&) = delete;
    Json::Value toJson() const;

    char16_t* data = nullptr;
    size_t count = 0;
};

// The page's UTF-16 text as the library's (units, count) pair.
inline const char16_t* units(const ArgString& a) { return a.get().data(); }

Json::Value stringValue(const std::u16string& text);
Json::Value stringList(const std::vector<std::u16string>& list);
Json::Value dateValue(const DateFields& fields);
Json::Value mapValue(const Json::Value& first, const Json::Value& second);
// Bytes as base64 in 64-character CRLF lines.
Json::Value base64Value(const std::string& bytes);
// The same as a method's result, the library's text form of its B operations; the bytes are
// released once encoded and the text is kept for the reply rather than copied (keptString).
Json::Value base64Result(std::string&& bytes);

}  // namespace plover
