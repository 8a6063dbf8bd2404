/*
 * Turns a JSON argument of the form {"cls_id": n} into a pointer to a registered object. fromJSON
 * reads a positional parameter and getMemberObject reads a member; both go through fill, which
 * sets present and then looks the id up through findObject.
 */
#include "object_arg.h"

#include "framework_exceptions.h"
#include "json_values.h"
#include "object_holder.h"
#include "wire_protocol.h"

namespace {

ScriptableClassBase* objectOf(const Json::Value& v)
{
    const Json::Value* id = v.find(kNameClsId, wire::nameEnd(kNameClsId));
    if (!id)
        return nullptr;
    // The library's own conversion: a string or array here throws its error.
    return findObject(static_cast<uint32_t>(id->asInt()));
}

void fill(ObjectArg& arg, const Json::Value* v)
{
    // A missing or empty value counts as absent and leaves object as it was. A present value that
    // is not a JSON object throws invalid_args.
    if (!v || jsonIsEmpty(*v)) {
        arg.present = false;
        return;
    }
    arg.present = true;
    if (!v->isObject())
        throw invalid_args();
    arg.object = objectOf(*v);
}

}  // namespace

void ObjectArg::fromJSON(const Json::Value& params, unsigned index)
{
    // An index past the end, or params that are not an array, read as absent.
    fill(*this, params.isArray() && index < params.size() ? &params[index] : nullptr);
}

void getMemberObject(ObjectArg& arg, const Json::Value& object, const char* key)
{
    fill(arg, object.isObject() ? object.find(key, key + std::char_traits<char>::length(key)) : nullptr);
}

ScriptableClassBase* jsonToObject(const Json::Value& value)
{
    if (!value.isObject())
        throw conversion_error();
    return objectOf(value);
}
