// Uploads, downloads and server documents of the root object. Every request goes through its own
// ServerConnection below the base address given to setConnection.
#include "root_object.h"

#include <boost/filesystem.hpp>
#include <json/json.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "core/exception.h"
#include "core/file.h"
#include "core/paths.h"
#include "open_without_blocking.h"
#include "protected_places.h"
#include "output_file.h"
#include "debug_log_policy.h"
#include "core/strings.h"
#include "desktop.h"
#include "file_finder.h"
#include "file_helpers.h"
#include "folder_tree.h"
#include "file_ref.h"
#include "json_values.h"
#include "question_text.h"
#include "server_connection.h"
#include "user_permission.h"

namespace {

using Descriptors = std::vector<SendFileDescr>;

// The session value given to setConnection goes into every request's header; the debug log
// shows a mask in its place, in the call and in the reply that echoes it.
const bool kSessionMasked = (debuglog::registerSecretParams("setConnection", {3}), true);

const char kCRLF[] = "\r\n";

// Names inside a part header are quoted; a quote, CR or LF in them is percent-encoded so that a
// path cannot end the header or the part early.
std::string escapeHeaderValue(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

void addField(MultiplexStream& body, const std::string& boundary, const std::string& name, const std::string& value)
{
    body.addString("--" + boundary + kCRLF + "Content-Disposition: form-data; name=\"" + escapeHeaderValue(name) +
                   "\"" + kCRLF + kCRLF + value + kCRLF);
}

// A request's URL below the base address: every method sends the same bytes for it, with its
// path and query percent-encoded (a space, a tab or a raw non-ASCII byte never reaches the
// request line as it is) and the authority as it was given.
std::string serverUrl(const std::string& base, const std::string& below)
{
    std::string url = base + below;
    fileobj::percentEncodeUrlTarget(url);
    return url;
}

std::string newBoundary()
{
    return "--------XX" + fileobj::newUuidString();
}

// Lexically normal absolute form, with the symbolic links of the part that exists resolved.
boost::filesystem::path settledPath(const std::string& path)
{
    boost::system::error_code ec;
    boost::filesystem::path p = boost::filesystem::weakly_canonical(boost::filesystem::path(path), ec);
    if (ec)
        p = boost::filesystem::path(path).lexically_normal();
    return p;
}

// True when path lies inside folder (below it, not the folder itself).
bool isInside(const std::string& path, const std::string& folder)
{
    if (folder.empty())
        return false;
    const boost::filesystem::path f = settledPath(folder);
    const boost::filesystem::path p = settledPath(path);
    auto fi = f.begin();
    auto pi = p.begin();
    for (; fi != f.end(); ++fi, ++pi) {
        if (*fi == "." || fi->empty())
            continue;
        if (pi == p.end() || *pi != *fi)
            return false;
    }
    return pi != p.end();
}

// The one form of a download's local name: the page's text read as every method reads it, below
// the folder (taken as it is). The question shows it and the download writes it, so what the user
// judged is what is written. A chooser's name never comes here: it is written as it was given.
std::string downloadTarget(const std::string& file, const std::string& folder)
{
    const fileobj::PageTarget target =
        folder.empty() ? fileobj::readPageTarget(file) : fileobj::readPageTargetBelow(file, folder);
    fileobj::refuseFolderSpelling(target);
    return target.path();
}

// A download ends in a file: a name that leaves no file name at its end ("sub/", ".", "/"), or
// names a folder that is there, or a path longer than the system takes is refused as such before
// any folder on its way is made. `target` is the normal form (downloadTarget). Returns what is
// wrong with the name, or nothing.
std::string downloadNameProblem(const std::string& target)
{
    const std::string last = boost::filesystem::path(target).filename().string();
    boost::system::error_code ec;
    if (last == "." || last == ".." || last == "/" || last.empty() ||
        boost::filesystem::symlink_status(target, ec).type() == boost::filesystem::directory_file) {
        const std::string shown = last == "." && target.size() > 1 && target[target.size() - 2] == '/'
                                      ? target.substr(0, target.size() - 1)
                                      : target;
        return "Not a file name: \"" + shown + "\" names a folder";
    }
    return fileobj::pathLengthProblem(target);
}

// What can never be written is refused before anything is asked about it; the error is local.
void refuseImpossibleName(const std::string& target, int& lastErrorType)
{
    const std::string problem = downloadNameProblem(target);
    if (!problem.empty()) {
        lastErrorType = 0;
        throw fileext_exception(problem, 0);
    }
}

// True when `path`, inside `folder`, has a hidden step below it (a name starting with a dot): a
// new file there may still be what a program reads at its start (a shell's profile, a key list).
bool hasHiddenStep(const std::string& path, const std::string& folder)
{
    const boost::filesystem::path below = boost::filesystem::path(path).lexically_relative(settledPath(folder));
    for (const boost::filesystem::path& part : below) {
        if (loader::hiddenName(part.string()))
            return true;
    }
    return false;
}

// Where a download of `path` really lands: its folder with the links on the way resolved (as far
// as it exists), then its own name. The rename that puts the file in place replaces a link of that
// name, never what the link points to.
std::string landingPath(const std::string& path)
{
    const boost::filesystem::path p(path);
    return (settledPath(p.parent_path().string()) / p.filename()).string();
}

// True when a file landing at `path`, inside `folder`, would replace an entry that is there, or go
// into a subfolder that exists already (what is there was not made by this download).
bool changesWhatExists(const std::string& path, const std::string& folder)
{
    boost::system::error_code ec;
    const boost::filesystem::path target(path);
    if (boost::filesystem::symlink_status(target, ec).type() != boost::filesystem::file_not_found)
        return true;
    const boost::filesystem::path base = settledPath(folder);
    const boost::filesystem::path below = target.lexically_relative(base);
    if (below.empty() || below.begin() == below.end())
        return true;
    const boost::filesystem::path first = base / *below.begin();
    return first != target &&
           boost::filesystem::symlink_status(first, ec).type() != boost::filesystem::file_not_found;
}

std::string dateText(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["commentStyle"] = "None";
    return Json::writeString(builder, value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared pieces

namespace transfers {

Descriptors splitPathList(const std::string& text, char separator)
{
    Descriptors out;
    out.reserve(100);
    int position = 0;
    std::string entry;
    while (position != -1) {
        core::nextToken(entry, text, separator, position);
        if (position == -1)
            break;
        SendFileDescr d;
        const auto mark = entry.find('\b');
        // The path stays the page's (or the server's) text: each caller reads it once, the way
        // every method reads a page's path.
        if (mark == std::string::npos) {
            d.file = entry;
        } else {
            d.file = entry.substr(0, mark);
            d.location = entry.substr(mark + 1);
        }
        d.id = fileobj::newUuidString();
        out.push_back(d);
    }
    return out;
}

}  // namespace transfers

namespace {

// The file opened for sending: a readable regular file (an upload never sends an empty part in
// place of a file, and never waits on a FIFO); none when it is not one. One in a protected place
// (as `places` hold them) is refused as such.
core::Descriptor openToSend(const std::string& path, const loader::PlaceGuard& places)
{
    core::Descriptor fd(core::openWithoutBlocking(path.c_str(), O_RDONLY | O_CLOEXEC, 0, true));
    if (fd.get() < 0)
        return fd;
    const std::string why = loader::placeRefusalOfOpen(places, fd.get());
    if (!why.empty())
        throw fileext_exception(why + ": " + path, 0);
    return fd;
}

bool canReadFile(const std::string& path, const loader::PlaceGuard& places)
{
    return openToSend(path, places).get() >= 0;
}

// How many files one question holds open until they are sent; the files beyond them are opened
// again when sent (and judged then).
constexpr std::size_t kHeldUploads = 256;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Uploads

bool RootScriptableObject::confirmUpload(const std::vector<SendFileDescr>& files)
{
    auto& grants = core::UserPermissionManager::instance()->grantsOf(core::kGrantSend);
    std::vector<std::string> asked;
    for (const SendFileDescr& d : files) {
        bool granted = false;
        for (auto it = grants.begin(); it != grants.end(); ++it) {
            if ((*it)->path == d.file) {
                grants.erase(it);
                granted = true;
                break;
            }
        }
        if (!granted)
            asked.push_back(d.file);
    }
    if (asked.empty())
        return true;
    std::vector<std::string> items;
    const std::string question = fileQuestion("IDS_FSE_CAN_UPLOAD_SINGLE", "IDS_FSE_CAN_UPLOAD", asked, items);
    return confirm(question, items);
}

std::string RootScriptableObject::fileQuestion(const char* single, const char* several,
                                               const std::vector<std::string>& names, std::vector<std::string>& items)
{
    std::string question;
    if (names.size() == 1) {
        question = formatText(single, shown(names.front(), items).c_str());
    } else {
        // The sentence with its count; the names follow it, every one of them, in the list.
        question = formatText(several, static_cast<int>(names.size()), "");
        while (!question.empty() && (question.back() == '\n' || question.back() == ' '))
            question.pop_back();
        items.reserve(names.size());
        for (const std::string& name : names)
            items.push_back(core::wholeQuestionText(name));
    }
    return question;
}

void RootScriptableObject::beforeUpload(std::vector<SendFileDescr>& files, Json::Value& result)
{
    Json::Value announced(Json::arrayValue);
    for (SendFileDescr& d : files) {
        if (!fileobj::getRegularFileSize(d.file, d.size)) {
            m_lastErrorType = 0;
            throw fileext_exception(text("IDS_ERR_FILEINFO") + d.file, 0);
        }
        FileRef ref;
        ref.fromHeldPath(d.file);
        ref.id = d.id;
        ref.address = d.location;
        announced.append(ref.toJSON());
        if (m_pendingUploads.emplace(d.id, m_trackId).second)
            m_pendingPaths[d.id] = d.file;
    }
    Json::Value params(Json::arrayValue);
    params.append(announced);
    params.append(false);
    params.append(Json::UInt(m_trackId));
    sendReply("beforeUpload", Json::Value(Json::objectValue), params, kMsgEvent);
    if (!result.isArray())
        result = Json::Value(Json::arrayValue);
    result.append(announced);
}

void RootScriptableObject::putFiles(Json::Value& params, Json::Value& result)
{
    ArgString list, unused;
    ArgInt track;
    getArgString(list, params, 0);
    getArgString(unused, params, 1);
    getArgInt(track, params, 2);
    if (!track.present)
        throw invalid_args();
    m_trackId = static_cast<uint32_t>(track.value);
    Descriptors files = transfers::splitPathList(list.get(), '\f');
    // The file asked about is the file read and sent; what can never be sent is refused first.
    const loader::PlaceGuard places = loader::PlaceGuard::current(loader::PlaceAccess::Read);
    for (SendFileDescr& d : files) {
        d.file = fileobj::readPageTarget(d.file).path();
        if (!canReadFile(d.file, places))
            failUnreadable(d.file, errno);
    }
    if (!confirmUpload(files)) {
        stringToJSON(std::string(), result);
        return;
    }
    beforeUpload(files, result);
}

void RootScriptableObject::putFilesFind(Json::Value& params, Json::Value& result)
{
    ArgString path, unused;
    ArgInt track;
    getArgString(path, params, 0);
    getArgString(unused, params, 1);
    getArgInt(track, params, 2);
    if (!track.present)
        throw invalid_args();
    m_trackId = static_cast<uint32_t>(track.value);
    // The folder's files as they are found, listed through the folder opened once (a link as the
    // folder it leads to).
    const fileobj::PageTarget target = fileobj::readPageTarget(path.get());
    const fileobj::TargetPlace place = fileobj::openTargetPlace(target);
    const core::Descriptor folder = fileobj::openListedFolder(place, target);
    std::list<std::string> found;
    if (folder.get() >= 0)
        fileobj::listFolder(folder.get(), target.path(), std::string(), false, found);
    else if (place.exists)
        found.push_back(target.path());
    Descriptors files;
    for (const std::string& p : found) {
        SendFileDescr d;
        d.file = p;
        d.id = fileobj::newUuidString();
        files.push_back(d);
    }
    if (!confirmUpload(files)) {
        stringToJSON(std::string(), result);
        return;
    }
    beforeUpload(files, result);
}

void RootScriptableObject::putFilesChoose(Json::Value& params, Json::Value& result)
{
    ArgString title, uri, folder, filter, unused;
    ArgBool multiple;
    ArgInt filterIndex, track;
    getArgString(title, params, 0);
    getArgString(uri, params, 1);
    getArgString(folder, params, 2);
    getArgBool(multiple, params, 3);
    getArgString(filter, params, 4);
    getArgInt(filterIndex, params, 5);
    getArgString(unused, params, 6);
    getArgInt(track, params, 7);
    if (!multiple.present || !filterIndex.present || !track.present)
        throw invalid_args();
    m_trackId = static_cast<uint32_t>(track.value);
    std::list<std::string> names;
    int chosenFilter = 0;
    if (!fileobj::chooseFilesDialog(0, title.get(), uri.get(), folder.get(), multiple.value, std::string(),
                                    filter.get(), filterIndex.value, names, chosenFilter) ||
        names.empty())
        return;
    judgeChosenFiles(names);
    result = Json::Value(Json::arrayValue);
    result.append(chosenFilter);
    Descriptors files;
    for (const std::string& p : names) {
        SendFileDescr d;
        d.file = p;
        d.id = fileobj::newUuidString();
        files.push_back(d);
    }
    beforeUpload(files, result);
}

void RootScriptableObject::putFiles2(Json::Value& params, Json::Value& result)
{
    ArgString refsText, storage;
    ArgInt track;
    ArgBool cancel;
    getArgString(refsText, params, 0);
    Json::Value refs;
    {
        Json::CharReaderBuilder builder;
        std::string errors;
        const std::string& text = refsText.get();
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        if (!reader->parse(text.data(), text.data() + text.size(), &refs, &errors) || !refs.isArray())
            throw invalid_args();
    }
    Descriptors files;
    for (const Json::Value& element : refs) {
        FileRef ref;
        ref.fromJSON(element);
        fileobj::refuseNul(ref.name, "A file reference's name");
        fileobj::refuseNul(ref.address, "A file reference's address");
        SendFileDescr d;
        d.file = fileobj::readPageTarget(ref.name).path();
        d.location = ref.address;
        d.size = ref.size;
        d.id = ref.id;
        d.modifyTime = ref.modifyTime;
        d.modifyUTime = ref.modifyUTime;
        files.push_back(d);
    }
    getArgBool(cancel, params, 3);
    if (!cancel.present)
        throw invalid_args();
    getArgInt(track, params, 2);
    if (cancel.value) {
        if (!track.present)
            throw invalid_args();
        m_trackId = static_cast<uint32_t>(track.value);
        for (const SendFileDescr& d : files) {
            auto it = m_pendingUploads.find(d.id);
            if (it != m_pendingUploads.end() && it->second == m_trackId) {
                m_pendingUploads.erase(it);
                m_pendingPaths.erase(d.id);
            }
        }
        return;
    }
    bool missing = false;
    for (const SendFileDescr& d : files) {
        auto it = m_pendingUploads.find(d.id);
        auto path = m_pendingPaths.find(d.id);
        // A reference is covered only for the file that was announced under its id.
        if (it == m_pendingUploads.end() || path == m_pendingPaths.end() || path->second != d.file) {
            missing = true;
            continue;
        }
        if (!track.present)
            throw invalid_args();
        if (it->second == static_cast<uint32_t>(track.value)) {
            m_trackId = static_cast<uint32_t>(track.value);
            m_pendingUploads.erase(it);
            m_pendingPaths.erase(path);
        }
    }
    if (missing) {
        m_uploadNeedsConfirmation = true;
    } else {
        if (!track.present)
            throw invalid_args();
        m_uploadNeedsConfirmation = m_trackId != static_cast<uint32_t>(track.value);
    }
    getArgString(storage, params, 1);
    const std::string& storageId = storage.get();

    // The files asked about are opened before the question, and what the Yes sends is what was
    // opened.
    std::vector<core::Descriptor> opened;
    if (m_uploadNeedsConfirmation) {
        const loader::PlaceGuard places = loader::PlaceGuard::current(loader::PlaceAccess::Read);
        for (const SendFileDescr& d : files) {
            core::Descriptor fd = openToSend(d.file, places);
            if (fd.get() < 0)
                failUnreadable(d.file, errno);
            if (opened.size() < kHeldUploads)
                opened.push_back(std::move(fd));
        }
    }
    if (m_uploadNeedsConfirmation && !confirmUpload(files)) {
        stringToJSON(std::string(), result);
        return;
    }
    m_uploadNeedsConfirmation = true;
    result = Json::Value(Json::arrayValue);
    result.append(-1);
    uploadFiles(files, storageId, opened);
    for (const SendFileDescr& d : files)
        result.append(d.toJSON());
}

void RootScriptableObject::failUnreadable(const std::string& path, int error)
{
    m_lastErrorType = 0;
    // Under sudo a kernel's refusal is the served user's: the page hears whose, after the name.
    const std::string served = fileobj::kernelRefusal("read " + path, error, std::string());
    throw fileext_exception(text("IDS_ERR_FILEINFO") + path + (served.empty() ? "" : ": " + served), 0);
}

void RootScriptableObject::judgeChosenFiles(const std::list<std::string>& names)
{
    const loader::PlaceGuard places = loader::PlaceGuard::current(loader::PlaceAccess::Read);
    for (const std::string& name : names)
        if (!canReadFile(name, places))
            failUnreadable(name, errno);
}

void RootScriptableObject::addFilePart(MultiplexStream& body, const std::string& boundary, const std::string& path,
                                       core::Descriptor opened)
{
    // A file opened before its question is judged again where it lies now; any other is opened
    // here, once: the bytes sent, and sent again after an authentication, are that file's.
    if (opened.get() >= 0)
        fileobj::refuseReadingOpen(opened.get(), path);
    else
        opened = openToSend(path, loader::PlaceGuard::current(loader::PlaceAccess::Read));
    if (opened.get() < 0)
        failUnreadable(path, errno);
    body.addString("--" + boundary + kCRLF + "Content-Disposition: form-data; name=\"file\"; filename=\"" +
                   escapeHeaderValue(path) + "\"" + kCRLF + "Content-type: Content-type" + kCRLF + kCRLF);
    body.addFile(opened.take(), path);
    body.addString(std::string(kCRLF) + "--" + boundary + "--" + kCRLF);
}

void RootScriptableObject::checkReply(ServerConnection& connection)
{
    if (connection.status != 200)
        failServerReply(connection.responseHeader("Content-Type"), connection.response());
}

void RootScriptableObject::uploadFiles(std::vector<SendFileDescr>& files, const std::string& storageId,
                                       std::vector<core::Descriptor>& opened)
{
    {
        std::lock_guard<std::mutex> guard(m_objectMutex);
        m_abortUpload = false;
        m_abortDownload = false;
    }
    const std::string url = serverUrl(m_baseUrl, "/kovel/files?cmd=SaveFileEx");
    for (std::size_t i = 0; i < files.size(); ++i) {
        SendFileDescr& d = files[i];
        if (d.id.empty())
            d.id = fileobj::newUuidString();
        const std::string boundary = newBoundary();
        ServerConnection connection(m_sessionId);
        const std::string name = core::localToUtf8(d.file.substr(d.file.rfind('/') + 1));
        connection.setUploadProgress([this, name](uint64_t done, uint64_t total, bool& proceed) {
            uploadProgress(name, done, total, proceed);
        });
        MultiplexStream& body = connection.body();
        addField(body, boundary, "storageId", storageId);
        addField(body, boundary, "seanceParamPrefix", d.id);
        if (!d.location.empty())
            addField(body, boundary, "url", d.location);
        addFilePart(body, boundary, d.file, i < opened.size() ? std::move(opened[i]) : core::Descriptor());
        connection.post(url, boundary.c_str());
        checkReply(connection);
        connection.getResponse(d.location, false);
    }
}

// ---------------------------------------------------------------------------------------------
// Downloads

namespace {

enum class DownloadVariant { Files, Choose, ChooseEx };

// Whether the name a save chooser gave (`chosen`) is one the user typed rather than the one the page
// preselected (`preselected`: a file URI or a path, in whatever spelling) and the user kept, as it
// was or with the default extension the chooser adds to a name without one. A name the user
// retyped as the page's is taken as the page's.
bool typedInChooser(const std::string& chosen, const std::string& preselected, const std::string& extension)
{
    const std::string name = chosen.substr(chosen.rfind('/') + 1);
    for (const std::string& pages : fileobj::preselectedNames(preselected)) {
        const bool extended = !extension.empty() && pages.find('.') == std::string::npos;
        if (name == pages || (extended && name == pages + "." + extension))
            return false;
    }
    return true;
}

}  // namespace

void RootScriptableObject::releaseLandings()
{
    m_landings.clear();
    m_reachedFolders.clear();
    m_openFolders.clear();
}

namespace {

// How many folders one call holds open: what the descriptor limit leaves beside the host's own and
// the transfers'. Beyond them a folder is judged, let go, and reached and judged again when written.
std::size_t heldFolderBudget()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 4096;
    return limit.rlim_cur > 256 ? static_cast<std::size_t>(limit.rlim_cur) - 128 : 64;
}

// The folder of `path` reached as an open reaches it; refused as the host's want of descriptors.
loader::Reach reachLanding(const std::string& path, int& lastErrorType)
{
    loader::Reach reach = loader::reachFolder(path);
    const std::string shortage = fileobj::descriptorShortage(reach.error);
    if (!shortage.empty()) {
        lastErrorType = 0;
        throw fileext_exception(shortage + ": " + path, 0);
    }
    return reach;
}

}  // namespace

const RootScriptableObject::Landing& RootScriptableObject::holdLanding(const std::string& path, bool typed)
{
    const auto known = m_landings.find(path);
    if (known != m_landings.end())
        return known->second;
    const std::size_t slash = path.rfind('/');
    const std::string folderText = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    auto reached = m_reachedFolders.find(folderText);
    // A folder judged now and let go: more folders than descriptors to hold them.
    core::Descriptor passing;
    if (reached == m_reachedFolders.end()) {
        loader::Reach reach = reachLanding(path, m_lastErrorType);
        // Nothing can ever be written where a folder on the way is no folder, cannot be searched
        // or is a dangling link, nor where a folder to be made has a name no folder may have.
        if (reach.folder.get() < 0 || (!reach.missing.empty() && !fileobj::isValidFolderPath(folderText)))
            failLocal("IDS_FSE_CREATEDIRECTORY_ERROR");
        struct stat st {};
        if (::fstat(reach.folder.get(), &st) != 0)
            failLocal("IDS_FSE_CREATEDIRECTORY_ERROR");
        // One descriptor per folder, whatever text reached it, as long as descriptors last.
        std::shared_ptr<core::Descriptor> open;
        const auto held = m_openFolders.find({st.st_dev, st.st_ino});
        if (held != m_openFolders.end())
            open = held->second;
        else if (m_openFolders.size() < heldFolderBudget())
            open = m_openFolders[{st.st_dev, st.st_ino}] = std::make_shared<core::Descriptor>(reach.folder.take());
        else
            passing = std::move(reach.folder);
        reached = m_reachedFolders.emplace(folderText, ReachedFolder{open, std::move(reach.missing)}).first;
    } else if (!reached->second.folder) {
        passing = std::move(reachLanding(path, m_lastErrorType).folder);
        if (passing.get() < 0)
            failLocal("IDS_FSE_CREATEDIRECTORY_ERROR");
    }
    Landing landing{reached->second.folder, reached->second.missing,
                    slash == std::string::npos ? path : path.substr(slash + 1), typed && reached->second.missing.empty()};
    const int at = landing.folder ? landing.folder->get() : passing.get();
    std::string why = landing.typed ? writeGuard().usersNameRefusalAt(at, landing.name)
                                    : writeGuard().refusalAt(at, landing.missing.empty() ? landing.name
                                                                                         : landing.missing.front());
    if (why.empty())
        why = loader::namesMadeRefusal(landing.folder ? landing.folder->get() : passing.get(), landing.missing,
                                       landing.name);
    if (!why.empty()) {
        m_lastErrorType = 0;
        throw fileext_exception(why + ": " + path, 0);
    }
    return m_landings.emplace(path, std::move(landing)).first->second;
}

void RootScriptableObject::judgeLandingsTogether(const std::vector<std::string>& paths)
{
    // Every folder the call writes in (one that is there, by identity, and each it makes below
    // one, by the names on the way) with the names the call makes in it, and how it is shown.
    struct Made {
        bool there = false;                        // a folder that is there, not one the call makes
        std::shared_ptr<core::Descriptor> folder;  // it, when held; else reached again by `reach`
        std::string reach;
        std::string shown;
        std::vector<std::string> names;
    };
    std::map<std::pair<std::pair<dev_t, ino_t>, std::string>, Made> folders;
    for (const std::string& path : paths) {
        const Landing& landing = holdLanding(path);
        // One of more folders than descriptors is reached again for a look, and let go.
        core::Descriptor passing;
        if (!landing.folder) {
            passing = std::move(reachLanding(path, m_lastErrorType).folder);
            if (passing.get() < 0)
                failLocal("IDS_FSE_CREATEDIRECTORY_ERROR");
        }
        struct stat st {};
        if (::fstat(landing.folder ? landing.folder->get() : passing.get(), &st) != 0)
            failLocal("IDS_FSE_CREATEDIRECTORY_ERROR");
        // The folder's path as this download names it: the path less the names below the folder.
        std::string shown = path.substr(0, path.rfind('/'));
        for (std::size_t i = 0; i < landing.missing.size(); ++i)
            shown = shown.substr(0, shown.rfind('/'));
        std::string way;
        for (std::size_t i = 0; i <= landing.missing.size(); ++i) {
            const std::string& name = i < landing.missing.size() ? landing.missing[i] : landing.name;
            Made& made = folders[{{st.st_dev, st.st_ino}, way}];
            if (made.shown.empty()) {
                made.shown = shown + way;
                made.there = way.empty();
                if (made.there) {
                    made.folder = landing.folder;
                    made.reach = path;
                }
            }
            if (std::find(made.names.begin(), made.names.end(), name) == made.names.end())
                made.names.push_back(name);
            way += "/" + name;
        }
    }
    for (const auto& each : folders) {
        const Made& made = each.second;
        if (made.names.size() < 2)
            continue;  // one name alone is judged as every entry is
        // A folder the call makes lies on the disk of the folder that is there below it, and its
        // names are judged as that disk will take them.
        const Made& there = made.there ? made : folders.at({each.first.first, std::string()});
        core::Descriptor passing;
        if (!there.folder) {
            passing = std::move(reachLanding(there.reach, m_lastErrorType).folder);
            if (passing.get() < 0)
                failLocal("IDS_FSE_CREATEDIRECTORY_ERROR");
        }
        const int disk = there.folder ? there.folder->get() : passing.get();
        const std::string why =
            loader::namesTogetherRefusal(made.there ? disk : -1, made.names, made.shown, disk);
        if (!why.empty()) {
            m_lastErrorType = 0;
            throw fileext_exception(why, 0);
        }
    }
}

bool RootScriptableObject::confirmDownload(std::vector<SendFileDescr>& files, int variant, const std::string& folder)
{
    releaseLandings();
    auto& grants = core::UserPermissionManager::instance()->grantsOf(core::kGrantGet);
    const bool byFolder = variant == static_cast<int>(DownloadVariant::Files);
    // A folder chooser's OK agrees to a folder, not to the names the page puts in it (a
    // conftest.py, a module beside the user's own): each is named in the question that follows it.
    const bool intoChosenFolder = variant == static_cast<int>(DownloadVariant::Choose);
    struct Counted {
        SendFileDescr* descr;
        bool alwaysAsked;
    };
    std::vector<Counted> counted;
    for (SendFileDescr& d : files) {
        if (d.skipped || d.file.empty())
            continue;
        // What can never be written is refused before anything is asked.
        fileobj::refuseNul(d.file, "A file name");
        fileobj::refuseNul(d.location, "A file location");
        const bool named = d.chosen || fileobj::readsAsAbsolute(d.file);
        if (!named && folder.empty())
            failLocal("IDS_FSE_TARGET_PLACE_UNKNOWN");
        // From here on the descriptor holds the name that is judged, listed and written.
        if (!d.chosen)
            d.file = downloadTarget(d.file, folder);
        // A relative name in the folder the user chose: where it really lands, links followed. It
        // needs no question only when it makes a new file there, or in folders it makes itself;
        // one that lands outside the folder, replaces what is there or writes into a folder that
        // exists is asked about like any other path.
        bool alwaysAsked = false;
        refuseImpossibleName(d.file, m_lastErrorType);
        if (!byFolder && !named)
            d.file = landingPath(d.file);
        holdLanding(d.file, d.chosen && d.typed);
        if (!byFolder && !named) {
            // A new name with a hidden step is asked about like a replacement.
            alwaysAsked = intoChosenFolder || !isInside(d.file, folder) || changesWhatExists(d.file, folder) ||
                          hasHiddenStep(d.file, folder);
            if (!alwaysAsked)
                continue;
        }
        bool granted = false;
        for (auto it = grants.begin(); it != grants.end() && !alwaysAsked; ++it) {
            const core::UserPermission& g = **it;
            // A grant holds its target as read when it was given (below its folder, if any).
            const bool covers = g.path == d.file && (!byFolder || (!g.extra.empty() && g.extra == folder));
            if (covers) {
                grants.erase(it);
                granted = true;
                break;
            }
        }
        if (granted)
            continue;
        d.skipped = true;
        counted.push_back({&d, alwaysAsked});
    }
    // The names are judged together before anything is asked, as they will all be written.
    {
        // (Those still to be asked about too: judged as if agreed.)
        std::vector<std::string> named;
        for (const SendFileDescr& d : files)
            if (!d.file.empty() && (d.chosen || core::isAbsolutePath(d.file)))
                named.push_back(d.file);
        judgeLandingsTogether(named);
    }
    if (counted.empty())
        return true;
    // The page's own permission request covers the paths it named, not what a relative name
    // reaches or replaces in the folder the user chose: those are put to the user even then.
    const bool pageAsked = m_methodPermissionRequests;
    std::vector<Counted*> asked;
    std::vector<std::string> names;
    for (Counted& c : counted) {
        if (pageAsked && !c.alwaysAsked) {
            c.descr->skipped = false;
        } else {
            asked.push_back(&c);
            names.push_back(c.descr->file);
        }
    }
    if (asked.empty())
        return true;
    std::vector<std::string> items;
    const std::string question = fileQuestion("IDS_FSE_CAN_DOWNLOAD_SINGLE", "IDS_FSE_CAN_DOWNLOAD", names, items);
    const bool yes = pageAsked ? fileobj::messageDialog(question, std::string(), true, items) : confirm(question, items);
    if (yes)
        for (Counted* c : asked)
            c->descr->skipped = false;
    // After a folder chooser the question completes the choice: No is the chooser cancelled, and
    // nothing of the call is written.
    return yes || !intoChosenFolder;
}

void RootScriptableObject::downloadFiles(std::vector<SendFileDescr>& files, const std::string& folder,
                                         std::string& description)
{
    {
        std::lock_guard<std::mutex> guard(m_objectMutex);
        m_abortUpload = false;
        m_abortDownload = false;
    }
    // Judged again as the files are written: the list taken for the call, the folders above each
    // held one looked at anew (they may have moved while the question was open).
    const loader::WriteGuard guard = writeGuard().afresh();
    // Every name is read and its landing held before the first is written, and the names are
    // judged together then: a call refused for what its names make together writes nothing.
    for (SendFileDescr& d : files) {
        if (d.skipped)
            d.file.clear();
        if (d.file.empty())
            continue;
        // The server's names come here too: a name holding a NUL names no file.
        fileobj::refuseNul(d.file, "A file name");
        fileobj::refuseNul(d.location, "A file location");
        // Every name was read before its question (a relative one the server gave is not, and
        // has no folder to land in).
        if (!core::isAbsolutePath(d.file) && (d.chosen || folder.empty()))
            failLocal("IDS_FSE_TARGET_PLACE_UNKNOWN");
        if (!core::isAbsolutePath(d.file))
            d.file = downloadTarget(d.file, folder);
        const std::string problem = downloadNameProblem(d.file);
        if (!problem.empty()) {
            m_lastErrorType = 0;
            throw fileext_exception(problem, 0);
        }
        holdLanding(d.file);
    }
    {
        std::vector<std::string> named;
        for (const SendFileDescr& d : files)
            if (!d.file.empty())
                named.push_back(d.file);
        judgeLandingsTogether(named);
    }
    for (SendFileDescr& d : files) {
        if (d.file.empty())
            continue;
        std::string url = m_baseUrl + "/" + d.location;
        // The folder opened and judged before the question; the missing folders are made from it
        // and the file written in it, each step judged again.
        const Landing landing = holdLanding(d.file, d.chosen && d.typed);
        loader::Reach reach;
        if (landing.folder) {
            reach.folder.reset(::fcntl(landing.folder->get(), F_DUPFD_CLOEXEC, 0));
        } else {
            // Judged before the question and let go: reached again here, and judged again below
            // as every folder is.
            reach = reachLanding(d.file, m_lastErrorType);
            if (reach.missing != landing.missing)
                failLocal("IDS_FSE_CREATEDIRECTORY_ERROR");
        }
        if (reach.folder.get() < 0) {
            const std::string shortage = fileobj::descriptorShortage(errno);
            m_lastErrorType = 0;
            throw fileext_exception(shortage.empty() ? text("IDS_FSE_CREATEDIRECTORY_ERROR") : shortage + ": " + d.file, 0);
        }
        reach.missing = landing.missing;
        reach.name = landing.name;
        const core::OutputResult made = core::makeMissingFolders(
            reach, d.file,
            [](int fd) {
                try {
                    core::applySudoOwner(fd, core::toWideString("/proc/self/fd/" + std::to_string(fd)));
                } catch (const core::Exception&) {
                }
            },
            &guard);
        if (made.outcome == core::OutputOutcome::LibraryFolder) {
            m_lastErrorType = 0;
            throw fileext_exception(made.text, 0);
        }
        if (!made.ok()) {
            m_lastErrorType = 0;
            if (made.outcome == core::OutputOutcome::CannotOpen)
                fileobj::refuseForServedUser("make the folder " + d.file.substr(0, d.file.rfind('/')), made.error);
            failLocal("IDS_FSE_CREATEDIRECTORY_ERROR");
        }
        const std::string why = landing.typed && reach.missing.empty() ? guard.usersNameRefusalAt(reach.folder.get(), reach.name)
                                                                        : guard.refusalAt(reach.folder.get(), reach.name);
        if (!why.empty()) {
            m_lastErrorType = 0;
            throw fileext_exception(why + ": " + d.file, 0);
        }
        fileobj::percentEncodeUrlTarget(url);
        ServerConnection connection(m_sessionId);
        connection.setDownloadProgress([this](uint64_t done, uint64_t total, bool& proceed) {
            downloadProgress(done, total, proceed);
        });
        connection.download(url, reach.folder.get(), reach.name, d.file);
        checkReply(connection);
    }
    releaseLandings();
    describeDownloads(files, description);
}

void RootScriptableObject::describeDownloads(const std::vector<SendFileDescr>& files, std::string& description)
{
    for (const SendFileDescr& d : files) {
        if (!description.empty())
            description += '\f';
        description += d.file + '\b' + d.location + '\b' + core::toUtf8(d.id) + '\b' +
                       core::toUtf8(dateText(d.modifyTime.toJSON())) + '\b' +
                       core::toUtf8(dateText(d.modifyUTime.toJSON())) + '\b' + std::to_string(d.size);
    }
}

void RootScriptableObject::getFiles(Json::Value& params, Json::Value& result)
{
    ArgString list, folder;
    getArgString(list, params, 0);
    getArgString(folder, params, 1);
    // The page's folder is read as its names are; the grants name it as the page sent it.
    const std::string& given = folder.get();
    const std::string target = given.empty() ? given : fileobj::readPageTarget(given).path();
    Descriptors files = transfers::splitPathList(list.get(), '\f');
    confirmDownload(files, static_cast<int>(DownloadVariant::Files), target);
    std::string description;
    downloadFiles(files, target, description);
    stringToJSON(description, result);
}

void RootScriptableObject::getFilesChoose(Json::Value& params, Json::Value& result)
{
    ArgString list, title, unused;
    getArgString(list, params, 0);
    getArgString(title, params, 1);
    getArgString(unused, params, 2);
    const std::string& text = list.get();
    unused.get();
    std::string folder;
    if (!fileobj::chooseFolderDialog(title.get(), folder) || folder.empty())
        return;
    Descriptors files = transfers::splitPathList(text, '\f');
    if (!confirmDownload(files, static_cast<int>(DownloadVariant::Choose), folder))
        return;
    std::string description;
    downloadFiles(files, folder, description);
    stringToJSON(description, result);
}

void RootScriptableObject::getFilesChooseEx(Json::Value& params, Json::Value& result)
{
    ArgString list, title, unused, folder, extension, filter;
    ArgInt filterIndex;
    getArgString(list, params, 0);
    getArgString(title, params, 1);
    getArgString(unused, params, 2);
    getArgString(folder, params, 3);
    getArgString(extension, params, 4);
    getArgString(filter, params, 5);
    getArgInt(filterIndex, params, 6);
    Descriptors files = transfers::splitPathList(list.get(), '\f');
    for (SendFileDescr& d : files) {
        if (fileobj::readsAsAbsolute(d.file))
            continue;
        if (!filterIndex.present)
            throw invalid_args();
        std::list<std::string> names;
        int chosenFilter = 0;
        if (fileobj::chooseFilesDialog(1, title.get(), d.file, folder.get(), false, extension.get(), filter.get(),
                                       filterIndex.value, names, chosenFilter) &&
            !names.empty()) {
            d.typed = typedInChooser(names.front(), d.file, extension.get());
            d.file = names.front();
            d.chosen = true;
        } else {
            d.file.clear();
            d.skipped = true;
        }
    }
    confirmDownload(files, static_cast<int>(DownloadVariant::ChooseEx), std::string());
    std::string description;
    downloadFiles(files, std::string(), description);
    stringToJSON(description, result);
}

// ---------------------------------------------------------------------------------------------
// Documents

namespace {

struct Filters {
    std::string chooser;
    std::list<std::string> extensions;
};

Filters convertFilters(const std::string& text)
{
    Filters out;
    int position = 0;
    std::string description, pattern, extension;
    while (position != -1) {
        core::nextToken(description, text, '|', position);
        if (position == -1)
            break;
        core::nextToken(pattern, text, '|', position);
        if (position == -1)
            throw fileext_exception("Invalid filter", 0);
        if (!out.chooser.empty())
            out.chooser += '|';
        out.chooser += description + " (" + pattern + ")|" + pattern;
        extension.clear();
        if (position >= static_cast<int>(text.size())) {
            position = -1;
        } else if (text[static_cast<std::size_t>(position)] == '|') {
            ++position;
        } else {
            core::nextToken(extension, text, '|', position);
        }
        out.extensions.push_back(extension);
    }
    return out;
}

}  // namespace

void RootScriptableObject::openFileChoose(Json::Value& params, Json::Value& result)
{
    ArgString filterText, path, extra;
    ArgInt filterIndex;
    getArgString(filterText, params, 0);
    getArgInt(filterIndex, params, 1);
    getArgString(path, params, 2);
    getArgString(extra, params, 3);
    if (!filterIndex.present)
        throw invalid_args();
    const Filters filters = convertFilters(filterText.get());
    std::map<std::string, std::string> fields;
    {
        const std::string& text = extra.get();
        int position = 0;
        std::string key, value;
        while (position != -1) {
            core::nextToken(key, text, '|', position);
            if (position == -1)
                break;
            core::nextToken(value, text, '|', position);
            if (position == -1)
                throw fileext_exception("Invalid additional data", 0);
            fields[key] = value;
        }
    }
    const std::string& serverPath = path.get();
    std::list<std::string> names;
    int chosenFilter = 0;
    if (!fileobj::chooseFilesDialog(0, std::string(), std::string(), std::string(), true, std::string(),
                                    filters.chooser, filterIndex.value, names, chosenFilter) ||
        names.empty())
        return;
    // Every file is judged before the first is sent.
    judgeChosenFiles(names);
    std::string docType;
    fileobj::listItemAt(filters.extensions, static_cast<std::size_t>(chosenFilter), docType);
    std::string replies;
    for (const std::string& name : names) {
        const std::string boundary = newBoundary();
        ServerConnection connection(m_sessionId);
        MultiplexStream& body = connection.body();
        if (!docType.empty())
            addField(body, boundary, "docType", docType);
        if (!m_locale.empty())
            addField(body, boundary, "locale", m_locale);
        for (const auto& field : fields)
            addField(body, boundary, field.first, field.second);
        addFilePart(body, boundary, name);
        connection.post(serverUrl(m_baseUrl, "/" + serverPath), boundary.c_str());
        checkReply(connection);
        if (!replies.empty())
            replies += '\f';
        connection.getResponse(replies, true);
    }
    if (!replies.empty())
        stringToJSON(std::to_string(chosenFilter) + "\f" + replies, result);
}

void RootScriptableObject::openTextDocument(Json::Value& params, Json::Value& result)
{
    ArgString path, encodingEnum, encodingName, separator, storage;
    getArgString(path, params, 0);
    getArgString(encodingEnum, params, 1);
    getArgString(encodingName, params, 2);
    getArgString(separator, params, 3);
    getArgString(storage, params, 4);
    // The question shows the name as it is read: that name is the one read and sent, and it must
    // be readable before anything is asked.
    const fileobj::PageTarget target = fileobj::readPageTarget(path.get());
    const std::string& file = target.path();
    core::Descriptor opened = openToSend(file, loader::PlaceGuard::current(loader::PlaceAccess::Read));
    if (opened.get() < 0)
        failUnreadable(file, errno);
    std::vector<std::string> items;
    const std::string question = formatText("IDS_FSE_CAN_UPLOAD_SINGLE", shown(file, items).c_str());
    if (!grantedOrConfirmed(core::kGrantSend, target, nullptr, question, items))
        return;
    const std::string boundary = newBoundary();
    ServerConnection connection(m_sessionId);
    MultiplexStream& body = connection.body();
    if (!m_locale.empty())
        addField(body, boundary, "locale", m_locale);
    addField(body, boundary, "docType", "txt");
    if (encodingEnum.present && !encodingEnum.value.empty())
        addField(body, boundary, "encodingEnum", encodingEnum.value);
    else if (encodingName.present && !encodingName.value.empty())
        addField(body, boundary, "encodingName", encodingName.value);
    if (separator.present && !separator.value.empty())
        addField(body, boundary, "lineSeparator", separator.value);
    if (storage.present && !storage.value.empty())
        addField(body, boundary, "storageId", storage.value);
    addFilePart(body, boundary, file, std::move(opened));
    connection.post(serverUrl(m_baseUrl, "/kovel/openDocument"), boundary.c_str());
    checkReply(connection);
    const std::string reply = connection.response();
    if (!reply.empty())
        stringToJSON(reply, result);
}

void RootScriptableObject::fetchDocument(const std::string& docType, const std::string& fields,
                                         const std::string& confirmedName, bool chosen, bool typed)
{
    std::string request = "docType\b" + docType + "\f" + fields;
    if (fileobj::equalsNoCaseN(docType, "txt", 3))
        request += "\flocale\b" + m_locale;
    const std::string url = serverUrl(m_baseUrl, "/kovel/saveDocument");
    std::string reply;
    {
        ServerConnection connection(m_sessionId);
        connection.body().addString(request);
        connection.post(url, nullptr);
        checkReply(connection);
        reply = connection.response();
    }
    Descriptors files = transfers::splitPathList(reply, '\f');
    // The user agreed to one file. Every other name the server gives is put to the user, all of
    // them in one question, even with the page's permission context (it does not cover names the
    // page never gave); No leaves all of them unwritten. A name that can never be written, or lies
    // where libraries load from, fails the call before anything is asked or written.
    // A chooser's name is the agreed one exactly as the chooser gave it; a name the page typed is
    // agreed in the form its question showed.
    const std::string agreed =
        chosen ? confirmedName : fileobj::readsAsAbsolute(confirmedName) ? downloadTarget(confirmedName, "") : std::string();
    std::vector<SendFileDescr*> beyond;
    std::vector<std::string> names;
    for (SendFileDescr& d : files) {
        if (d.file.empty())
            continue;
        fileobj::refuseNul(d.file, "A file name from the server");
        fileobj::refuseNul(d.location, "A file location from the server");
        if (chosen && d.file == confirmedName) {
            d.chosen = true;
            d.typed = typed;
        } else {
            if (!fileobj::readsAsAbsolute(d.file))
                continue;  // a relative name fails the download: there is no folder to place it in
            d.file = downloadTarget(d.file, "");
        }
        refuseImpossibleName(d.file, m_lastErrorType);
        // Opened and judged before the question: the download writes through what was opened.
        holdLanding(d.file, d.chosen && d.typed);
        if (d.file == agreed)
            continue;
        beyond.push_back(&d);
        names.push_back(d.file);
    }
    // The names are judged together before anything is asked, as they will all be written.
    {
        std::vector<std::string> named;
        for (const SendFileDescr& d : files)
            if (!d.file.empty() && (d.chosen || core::isAbsolutePath(d.file)))
                named.push_back(d.file);
        judgeLandingsTogether(named);
    }
    if (!beyond.empty()) {
        std::vector<std::string> items;
        const std::string question = fileQuestion("IDS_FSE_CAN_DOWNLOAD_SINGLE", "IDS_FSE_CAN_DOWNLOAD", names, items);
        if (!fileobj::messageDialog(question, std::string(), true, items))
            for (SendFileDescr* d : beyond)
                d->skipped = true;
    }
    std::string description;
    downloadFiles(files, std::string(), description);
}

void RootScriptableObject::saveDocument(Json::Value& params, Json::Value& result)
{
    ArgString docType, name, data;
    getArgString(docType, params, 0);
    getArgString(name, params, 1);
    getArgString(data, params, 2);
    const std::string& fileName = name.get();
    // The question names the file as it will be written; the server gets the page's text. A name
    // that says no folder could land nowhere: refused as every method refuses one.
    const std::string shownName = downloadTarget(fileName, "");
    releaseLandings();
    refuseImpossibleName(shownName, m_lastErrorType);
    holdLanding(shownName);
    std::vector<std::string> items;
    const std::string question = formatText("IDS_FSE_CAN_SAVEDOCUMENT", shown(shownName, items).c_str());
    if (!confirm(question, items)) {
        boolToJSON(false, result);
        return;
    }
    boolToJSON(true, result);
    fetchDocument(docType.get(), "fileName\b" + fileName + "\f" + data.get(), fileName, false);
}

void RootScriptableObject::saveDocumentChoose(Json::Value& params, Json::Value& result)
{
    ArgString docType, title, preselect, folder, extension, filterText, data;
    ArgInt filterIndex;
    getArgString(docType, params, 0);
    getArgString(title, params, 1);
    getArgString(preselect, params, 2);
    getArgString(folder, params, 3);
    getArgString(extension, params, 4);
    getArgString(filterText, params, 5);
    getArgInt(filterIndex, params, 6);
    getArgString(data, params, 7);
    if (!filterIndex.present)
        throw invalid_args();
    const std::string& type = docType.get();
    const std::string& extra = data.get();
    const Filters filters = convertFilters(filterText.get());
    std::list<std::string> names;
    int chosenFilter = 0;
    if (!fileobj::chooseFilesDialog(1, title.get(), preselect.get(), folder.get(), false, extension.get(),
                                    filters.chooser, filterIndex.value, names, chosenFilter) ||
        names.empty()) {
        stringToJSON(std::string(), result);
        return;
    }
    std::string selected;
    fileobj::listItemAt(filters.extensions, static_cast<std::size_t>(chosenFilter), selected);
    // The chosen name is judged before the server is asked to make the document: what can never
    // be written there is refused with nothing made.
    const bool typed = typedInChooser(names.front(), preselect.get(), extension.get());
    releaseLandings();
    refuseImpossibleName(names.front(), m_lastErrorType);
    holdLanding(names.front(), typed);
    fetchDocument(type, "selectedFilter\b" + selected + "\ffileName\b" + names.front() + "\f" + extra,
                  names.front(), true, typed);
    stringToJSON(std::to_string(chosenFilter) + "\f" + fileobj::joinList(names, '|'), result);
}
