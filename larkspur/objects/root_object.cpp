/*
 * Dispatches the page's calls to the root object and holds the helpers its methods share. A static
 * table pairs each method name with a member handler. methodTable registers the names (operation
 * 0), answers whether a name exists (1), and runs a handler (2). Before each handler runs, string
 * parameters are checked for NULs, held landings are released and the write guard is dropped. The
 * failure helpers set m_lastErrorType before they throw, so getLastErrorType reports the kind of
 * the latest failure, and abortOperations sets the abort flags under m_objectMutex.
 */
#include "root_object.h"

#include <cstdarg>

#include "core/debug_log.h"
#include "core/exception.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/strings_holder.h"
#include "desktop.h"
#include "file_helpers.h"
#include "json_values.h"
#include "library_folders.h"
#include "protected_places.h"
#include "question_text.h"
#include "user_permission.h"

// Searched linearly by name in methodTable, so the first entry with a name wins and names must
// stay unique; the entry count must match the header's array size.
const RootScriptableObject::Entry RootScriptableObject::kTable[29] = {
    {"setConnection", &RootScriptableObject::setConnection},
    {"lastErrorType", &RootScriptableObject::getLastErrorType},
    {"putFiles", &RootScriptableObject::putFiles},
    {"putFiles2", &RootScriptableObject::putFiles2},
    {"putFilesFind", &RootScriptableObject::putFilesFind},
    {"putFilesChoose", &RootScriptableObject::putFilesChoose},
    {"getFiles", &RootScriptableObject::getFiles},
    {"getFilesChoose", &RootScriptableObject::getFilesChoose},
    {"findFiles", &RootScriptableObject::findFiles},
    {"runApp", &RootScriptableObject::runApp},
    {"chooseFiles", &RootScriptableObject::chooseFiles},
    {"getStat", &RootScriptableObject::getStat},
    {"createDirectory", &RootScriptableObject::createDirectory},
    {"openFileChoose", &RootScriptableObject::openFileChoose},
    {"openTextDocument", &RootScriptableObject::openTextDocument},
    {"saveDocumentChoose", &RootScriptableObject::saveDocumentChoose},
    {"saveDocument", &RootScriptableObject::saveDocument},
    {"copyFile", &RootScriptableObject::copyFile},
    {"moveFile", &RootScriptableObject::moveFile},
    {"deleteFiles", &RootScriptableObject::deleteFiles},
    {"requestUserPermission", &RootScriptableObject::requestUserPermission},
    {"freeUserPermission", &RootScriptableObject::freeUserPermission},
    {"getFilesChooseEx", &RootScriptableObject::getFilesChooseEx},
    {"tempFilesDir", &RootScriptableObject::tempFilesDir},
    {"appDataDir", &RootScriptableObject::appDataDir},
    {"documentsDir", &RootScriptableObject::documentsDir},
    {"abortOperations", &RootScriptableObject::abortOperations},
    {"createFileRef", &RootScriptableObject::createFileRef},
    {"isAbsolute", &RootScriptableObject::isAbsolute},
};

// Indexes are zero-based positions in params: the third argument of saveDocument and the eighth of
// saveDocumentChoose are exempt from the NUL check.
bool RootScriptableObject::documentData(Handler method, unsigned index)
{
    return (method == &RootScriptableObject::saveDocument && index == 2) ||
           (method == &RootScriptableObject::saveDocumentChoose && index == 7);
}

RootScriptableObject::RootScriptableObject()
{
    m_className = "RootScriptableObject";
    registerTables();
}

RootScriptableObject::~RootScriptableObject() = default;

bool RootScriptableObject::methodTable(int operation, const std::string& name, Json::Value& params,
                                       Json::Value& result)
{
    // Operation 0 registers, 1 queries and 2 invokes; any other value returns false.
    switch (operation) {
    case 0:
        for (const Entry& e : kTable)
            m_methods.insert(e.name);
        return true;
    case 1:
        // Answers only from m_methods, so every name reports absent until operation 0 has run.
        return m_methods.count(name) != 0;
    case 2:
        for (const Entry& e : kTable) {
            if (name == e.name) {
                // Every text this object takes names a file, a program, an argument or a request
                // field, but a document's data: that goes to the server whole.
                for (Json::ArrayIndex i = 0; params.isArray() && i < params.size(); ++i)
                    if (params[i].isString() && !documentData(e.handler, i))
                        fileobj::refuseNul(params[i].asString(), "Parameter " + std::to_string(i + 1));
                // Folders held for a call's writes, and the list they are judged by, are that
                // call's alone.
                releaseLandings();
                // Dropping the guard makes writeGuard() take a fresh snapshot the first time this
                // call needs one, instead of reusing the previous call's.
                m_writeGuard.reset();
                (this->*e.handler)(params, result);
                return true;
            }
        }
        // An unknown name returns false and leaves result untouched.
        return false;
    default:
        return false;
    }
}

// Looks up a localized string by id; a failed lookup is logged with the id and rethrown, so the
// caller still sees the exception.
std::string RootScriptableObject::text(const char* id)
{
    auto texts = core::CStringsHolder::instance();
    std::string out;
    try {
        texts->getString(id, out);
    } catch (const core::Exception&) {
        core::debugLog(std::string("Bad string ID: ") + id);
        throw;
    }
    return out;
}

// The localized text is the format, so the variadic arguments must match its placeholders in
// number and type.
std::string RootScriptableObject::formatText(const char* id, ...)
{
    const std::string format = text(id);
    std::string out;
    va_list args;
    va_start(args, id);
    core::formatStringV(out, format.c_str(), args);
    va_end(args);
    return out;
}

bool RootScriptableObject::confirm(const std::string& question, const std::vector<std::string>& items)
{
    // When the permission context is set, no dialog is shown and the answer is yes.
    if (m_methodPermissionRequests)
        return true;
    return fileobj::messageDialog(question, std::string(), true, items);
}

std::string RootScriptableObject::shown(const std::string& name, std::vector<std::string>& items)
{
    std::string text = core::questionText(name);
    std::string whole = core::wholeQuestionText(name);
    // The whole name is added only when questionText shortened it, so an unshortened name appears
    // once.
    if (whole != text)
        items.push_back(std::move(whole));
    return text;
}

void RootScriptableObject::failServerReply(const std::string& contentType, const std::string& replyText)
{
    // Substrings are tested in order, so "text/html; charset=utf-8" gives 1; json gives 2, xml 3,
    // and any other type 0.
    int kind = 0;
    if (contentType.find("text/html") != std::string::npos)
        kind = 1;
    else if (contentType.find("application/json") != std::string::npos)
        kind = 2;
    else if (contentType.find("application/xml") != std::string::npos)
        kind = 3;
    // Set before the throw so the page can read the kind back after the call fails.
    m_lastErrorType = kind;
    throw fileext_exception(replyText, kind);
}

void RootScriptableObject::failLocal(const char* id)
{
    m_lastErrorType = 0;
    throw fileext_exception(text(id), 0);
}

void RootScriptableObject::failLocal(const char* id, const std::string& reason)
{
    m_lastErrorType = 0;
    // An empty reason gives the localized text alone; reason "busy" gives that text followed by ":
    // busy".
    throw fileext_exception(reason.empty() ? text(id) : text(id) + ": " + reason, 0);
}

const loader::WriteGuard& RootScriptableObject::writeGuard()
{
    // Created lazily on first use and kept until methodTable resets it at the next call.
    if (!m_writeGuard)
        m_writeGuard = std::make_shared<loader::WriteGuard>(loader::WriteGuard::current());
    return *m_writeGuard;
}

loader::Reach RootScriptableObject::refuseLibraryFolder(const fileobj::PageTarget& target, const loader::WriteGuard* guard)
{
    const std::string& path = target.path();
    loader::Reach reach = loader::reachFolder(path);
    // A descriptor shortage is reported first, with the path appended, before any folder rule is
    // judged.
    const std::string shortage = fileobj::descriptorShortage(reach.error);
    if (!shortage.empty())
        throw fileext_exception(shortage + ": " + path, 0);
    // A negative descriptor means no folder on the path could be reached; the reach is returned
    // unjudged.
    if (reach.folder.get() < 0)
        return reach;
    // With a guard, the call's snapshot decides; without one, the current library folder list
    // does.
    std::string why = guard ? guard->refusalAt(reach.folder.get(), reach.nextName())
                            : loader::libraryFolderRefusalAt(reach.folder.get(), reach.nextName());
    // The folders still to be made and the name below them are judged now too, by their names:
    // nothing is made before the question to be refused after it.
    if (why.empty())
        why = loader::namesMadeRefusal(reach.folder.get(), reach.missing, reach.name);
    if (!why.empty())
        throw fileext_exception(why + ": " + path, 0);
    return reach;
}

void RootScriptableObject::uploadProgress(const std::string&, std::uint64_t, std::uint64_t, bool& proceed)
{
    // Same mutex as abortOperations, so the flag is never read while it is being set.
    std::lock_guard<std::mutex> guard(m_objectMutex);
    proceed = !m_abortUpload;
}

void RootScriptableObject::downloadProgress(std::uint64_t, std::uint64_t, bool& proceed)
{
    std::lock_guard<std::mutex> guard(m_objectMutex);
    proceed = !m_abortUpload;
}

bool RootScriptableObject::grantedOrConfirmed(int type, const fileobj::PageTarget& target, const std::string* extra,
                                              const std::string& question, const std::vector<std::string>& items)
{
    // A matching stored grant is taken and consumed, so the user is asked only when no grant
    // matches.
    if (core::UserPermissionManager::instance()->takeGrant(type, target, extra))
        return true;
    return confirm(question, items);
}

void RootScriptableObject::setConnection(Json::Value& params, Json::Value& result)
{
    // Argument positions: 0 url, 1 locale, 2 read and discarded, 3 session id, 4 platform version,
    // which is required.
    ArgString session, url, locale, third;
    ArgInt version;
    getArgString(session, params, 3);
    m_sessionId = session.get();
    getArgString(url, params, 0);
    const std::string& address = url.get();
    const std::size_t slash = address.rfind('/');
    // Keeps everything before the last slash: "x/y/page" gives "x/y"; an address with no slash is
    // kept whole.
    m_baseUrl = slash == std::string::npos ? address : address.substr(0, slash);
    getArgString(locale, params, 1);
    m_locale = locale.get();
    getArgString(third, params, 2);
    third.get();
    getArgInt(version, params, 4);
    if (!version.present)
        throw invalid_args();
    m_platformVersion = version.value;
    // Runs after m_baseUrl is computed, since the holder is initialized from it.
    core::CStringsHolder::init(m_baseUrl);
    jsonNull(result);
}

void RootScriptableObject::getLastErrorType(Json::Value&, Json::Value& result)
{
    intToJSON(m_lastErrorType, result);
}

void RootScriptableObject::freeUserPermission(Json::Value&, Json::Value& result)
{
    core::UserPermissionManager::instance()->clear();
    jsonNull(result);
}

void RootScriptableObject::tempFilesDir(Json::Value&, Json::Value& result)
{
    stringToJSON(fileobj::tempFolderPath(), result);
}

void RootScriptableObject::appDataDir(Json::Value&, Json::Value& result)
{
    stringToJSON(fileobj::appDataFolderPath(), result);
}

void RootScriptableObject::documentsDir(Json::Value&, Json::Value& result)
{
    stringToJSON(fileobj::documentsFolderPath(), result);
}

void RootScriptableObject::abortOperations(Json::Value& params, Json::Value& result)
{
    ArgBool flag, second;
    // The lock is held while both flags are parsed; if the first flag is present and the second is
    // missing, m_abortUpload has already changed when invalid_args is thrown.
    std::lock_guard<std::mutex> guard(m_objectMutex);
    getArgBool(flag, params, 0);
    if (!flag.present)
        throw invalid_args();
    m_abortUpload = flag.value;
    getArgBool(second, params, 1);
    if (!second.present)
        throw invalid_args();
    m_abortDownload = second.value;
    boolToJSON(true, result);
}

void RootScriptableObject::isAbsolute(Json::Value& params, Json::Value& result)
{
    ArgString path;
    getArgString(path, params, 0);
    // Answers from the path's text alone, without touching the file system.
    boolToJSON(core::isAbsolutePath(path.get()), result);
}
