#include "register_classes.h"

#include "file_helpers.h"
#include "page_target.h"
#include "file_stat_object.h"
#include "file_stream_object.h"
#include "msg_dispatcher.h"
#include "root_object.h"

void registerFileObjectClasses()
{
    registerScriptableClass("MainCls", {[](const Json::Value&) -> ScriptableClassBase* { return new RootScriptableObject(); }, {}});

    registerScriptableClass(
        "FileStat", {[](const Json::Value& message) -> ScriptableClassBase* {
                         std::string path;
                         const Json::Value* params = message.find("params", "params" + 6);
                         if (params && params->isArray() && !params->empty()) {
                             const Json::Value& first = (*params)[0];
                             if (first.isString())
                                 path = first.asString();
                             else if (!first.isNull())
                                 throw invalid_args();
                         }
                         // Read (or refused) before an object is registered; without a path the
                         // object stands on nothing until its "create".
                         if (path.empty())
                             return new FileStatScriptableObject();
                         const fileobj::PageTarget target = fileobj::readPageTarget(path);
                         auto* object = new FileStatScriptableObject();
                         object->open(target);
                         return object;
                     },
                     {}});

    registerScriptableClass(
        "FileStream", {[](const Json::Value& message) -> ScriptableClassBase* {
                           if (!message.isMember("params"))
                               return nullptr;
                           return new FileStreamScriptableObject();
                       },
                       [](ScriptableClassBase& object, const Json::Value& message) {
                           object.readContext(message);
                           static_cast<FileStreamScriptableObject&>(object).open(message["params"]);
                       }});
}
