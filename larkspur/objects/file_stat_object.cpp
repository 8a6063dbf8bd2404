#include "file_stat_object.h"

#include <fcntl.h>

#include <cerrno>

#include <cmath>

#include "core/exception.h"
#include "core/file.h"
#include "file_helpers.h"
#include "framework_exceptions.h"
#include "library_folders.h"
#include "json_values.h"
#include "user_permission.h"

namespace {

const char* const kMethods[] = {
    "exists",       "create",    "isFile",          "isDirectory",     "fileSize", "getReadOnly",
    "setReadOnly",  "getHidden", "setHidden",       "getModifiedTime", "setModifiedTime", "nextFile",
};

}  // namespace

FileStatScriptableObject::FileStatScriptableObject()
{
    m_className = "FileStatScriptableObject";
    registerTables();
}

FileStatScriptableObject::~FileStatScriptableObject()
{
    m_finder.close();
}

bool FileStatScriptableObject::open(const fileobj::PageTarget& target)
{
    fileobj::refuseProtectedPlace(target);
    errno = 0;
    if (m_finder.open(target))
        m_opened = true;
    else  // under sudo an entry the served user may not examine is not taken for one not there
        fileobj::refuseForServedUser("examine " + target.path(), errno);
    return m_finder.isOpened();
}

bool FileStatScriptableObject::methodTable(int operation, const std::string& name, Json::Value& params,
                                           Json::Value& result)
{
    return methodListStep(operation, name, kMethods, [&] { return run(params, result); });
}

bool FileStatScriptableObject::propertyTable(int operation, const std::string&, Json::Value& value)
{
    if (operation == 0) {
        addProperty("targetName", &FileStatScriptableObject::getTargetName, nullptr);
        addProperty("target", &FileStatScriptableObject::getTarget, nullptr);
        return true;
    }
    return propertyTableFromMap(operation, value);
}

void FileStatScriptableObject::getTargetName(Json::Value& value)
{
    if (m_opened)
        value = m_finder.name();
}

void FileStatScriptableObject::getTarget(Json::Value& value)
{
    if (m_opened)
        value = m_finder.fullPath();
}

core::Descriptor FileStatScriptableObject::entryToChange(const std::string& path)
{
    core::Descriptor entry(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (entry.get() >= 0)
        refuseChange(entry.get(), path);
    return entry;
}

void FileStatScriptableObject::refuseChange(int entry, const std::string& path)
{
    // Changing attributes is a write: refused wherever a page's write is (a protected place, a
    // code folder, a folder on the way to either), judged where the entry lies, links followed.
    const std::string why = loader::libraryFolderRefusalOfOpen(entry);
    if (!why.empty())
        throw fileext_exception(why + ": " + path, 0);
}

void FileStatScriptableObject::confirmChange()
{
    // Changing a file's attributes is writing to it: the same question as opening it for
    // writing, skipped by the page's permission context or by a grant for that file.
    const fileobj::PageTarget entry = fileobj::readPageTarget(m_finder.fullPath());
    if (!core::UserPermissionManager::instance()->checkFileOpen(entry, core::kAccessWrite, m_methodPermissionRequests))
        throw core::Exception(L"Operation was not permitted by user.");
}

void FileStatScriptableObject::changeAttributes(const std::function<void(int entry)>& change)
{
    // Opened and judged before the question, judged again after it: the entry (or a folder above
    // it) may have been moved into a place no page reaches while the question was open.
    const std::string path = m_finder.fullPath();
    const core::Descriptor entry = entryToChange(path);
    if (entry.get() < 0)
        return;  // nothing there to change, as a failing chmod or utime was never reported
    confirmChange();
    refuseChange(entry.get(), path);
    change(entry.get());
}

bool FileStatScriptableObject::run(Json::Value& params, Json::Value& result)
{
    const std::string& m = m_methodName;
    if (m == "exists") {
        boolToJSON(m_finder.isOpened(), result);
    } else if (m == "create") {
        ArgString path;
        getArgString(path, params, 0);
        open(fileobj::readPageTarget(path.get()));
        valueToJSON(describe(), result);
    } else if (m == "isFile") {
        boolToJSON(m_finder.isFile(), result);
    } else if (m == "isDirectory") {
        boolToJSON(m_finder.isDirectory(), result);
    } else if (m == "fileSize") {
        stringToJSON(m_finder.sizeText(), result);
    } else if (m == "getReadOnly") {
        boolToJSON(m_finder.isReadOnly(), result);
    } else if (m == "setReadOnly") {
        ArgBool flag;
        getArgBool(flag, params, 0);
        if (!flag.present)
            throw invalid_args();
        changeAttributes([&](int entry) { m_finder.setReadOnly(entry, flag.value); });
    } else if (m == "getHidden") {
        boolToJSON(m_finder.isHidden(), result);
    } else if (m == "setHidden") {
        ArgBool flag;
        getArgBool(flag, params, 0);
        if (!flag.present)
            throw invalid_args();
        m_finder.setHidden(flag.value);
    } else if (m == "getModifiedTime") {
        doubleToJSON(result, static_cast<double>(m_finder.modifiedTime()) * 1000.0);
    } else if (m == "setModifiedTime") {
        ArgDouble ms;
        getArgDouble(ms, params, 0);
        if (!ms.present || !std::isfinite(ms.value))
            throw invalid_args();
        const auto seconds = static_cast<std::time_t>(std::trunc(ms.value / 1000.0));
        changeAttributes([&](int entry) { m_finder.setModifiedTime(entry, seconds); });
    } else if (m == "nextFile") {
        boolToJSON(m_finder.next(), result);
    } else {
        return false;
    }
    return true;
}
