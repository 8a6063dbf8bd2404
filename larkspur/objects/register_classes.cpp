#include "register_classes.h"

#include <unistd.h>

#include <algorithm>

#include "file_helpers.h"
#include "page_target.h"
#include "file_stat_object.h"
#include "file_stream_object.h"
#include "msg_dispatcher.h"
#include "root_object.h"

namespace {

// The longest ordinary call is runApp's: the command it starts lies within the kernel's argument
// space (a quarter of the stack limit, never above 6 MiB), and a JSON text spells a byte in at
// most six ("\u0001"); paths, names and numbers are far shorter. Room is left for the call's
// other members.
FrameBounds callFrameBounds()
{
    constexpr std::size_t kMostArgumentSpace = 6u << 20;
    const long space = ::sysconf(_SC_ARG_MAX);
    const std::size_t arguments =
        space > 0 ? std::min(static_cast<std::size_t>(space), kMostArgumentSpace) : kMostArgumentSpace;
    FrameBounds bounds;
    bounds.ordinary = 6 * arguments + (64u << 10);
    // The calls whose texts are a page's data: file blocks, documents, lists of files and grants.
    bounds.dataCalls = {"write",          "saveDocument",       "saveDocumentChoose", "putFiles",
                        "putFiles2",      "getFiles",           "getFilesChoose",     "getFilesChooseEx",
                        "openFileChoose", "requestUserPermission"};
    return bounds;
}

}  // namespace

void registerFileObjectClasses()
{
    setFrameBounds(callFrameBounds());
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
