#pragma once

#include <json/json.h>

class ScriptableClassBase;

// An argument naming a registered object by {"cls_id": n}. Does not own the object.
class ObjectArg {
public:
    virtual ~ObjectArg() = default;
    // Reads params[index] by the getArg rules.
    virtual void fromJSON(const Json::Value& params, unsigned index);

    bool present = false;
    ScriptableClassBase* object = nullptr;
};

void getMemberObject(ObjectArg& arg, const Json::Value& object, const char* key);
// The object registered under value's "cls_id"; null without one. Throws conversion_error for a
// value that is not a JSON object.
ScriptableClassBase* jsonToObject(const Json::Value& value);
