// The write judge: the code folders in the hosts' types, and no page write into them.
#include "library_folders.h"

#include "bare_system.h"
#include "folder_identity.h"
#include "folder_walk.h"
#include "path_text.h"
#include "place_watch.h"
#include "protected_places.h"
#include "served_user.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>

namespace loader {

namespace {

std::string hosted(const list::Text& text) { return std::string(text.data(), text.size()); }
list::Text bareOf(const std::string& text) { return list::Text(text.data(), text.size()); }

std::vector<CodeFolder> hosted(const list::List<list::Folder>& folders) {
    std::vector<CodeFolder> out;
    out.reserve(folders.size());
    for (const list::Folder& folder : folders) out.push_back(CodeFolder{hosted(folder.path), folder.system});
    return out;
}

}  // namespace

std::string platformName() { return hosted(bare::platformName()); }

size_t loaderTokenLength(const std::string& text, size_t at, const char* name) {
    return list::tokenLength(bareOf(text), at, name);
}

size_t findLoaderToken(const std::string& text, const char* name, size_t from) {
    const size_t at = list::findToken(bareOf(text), name, from);
    return at == list::Text::npos ? std::string::npos : at;
}

std::string expandLoaderTokens(const std::string& text, const std::string& origin) {
    return hosted(list::expandTokens(bareOf(text), bareOf(origin)));
}

std::string programFolder() { return hosted(list::programFolder()); }
std::string homeFolder() { return hosted(list::homeFolder()); }
std::string resolvedPath(const std::string& path, bool folder) { return hosted(list::resolved(bareOf(path), folder)); }
// The code folders are the host's own reading: of its started environment and of the loader's
// configuration, which root's loader reads as root whoever the host serves.
std::vector<CodeFolder> codeFolderTexts() {
    const HostIdentity asHost;
    return hosted(list::folderTexts());
}

std::vector<CodeFolder> codeFolders(std::vector<std::string>* notMade) {
    return codeFolders(notMade, ModuleSettings::Counted);
}

std::vector<CodeFolder> codeFolders(std::vector<std::string>* notMade, ModuleSettings modules) {
    const HostIdentity asHost;
    list::List<list::Text> missing;
    std::vector<CodeFolder> folders =
        hosted(list::folders(&missing, nullptr, modules == ModuleSettings::Counted));
    if (notMade)
        for (const list::Text& text : missing) notMade->push_back(hosted(text));
    return folders;
}

std::vector<std::string> loaderSystemFolders() {
    const HostIdentity asHost;
    std::vector<std::string> folders;
    for (const list::Text& text : list::loaderFolderTexts()) {
        const std::string real = resolvedPath(hosted(text), true);
        if (!real.empty() && std::find(folders.begin(), folders.end(), real) == folders.end()) folders.push_back(real);
    }
    return folders;
}

bool atOrBelow(const std::string& path, const std::string& folder) {
    return list::atOrBelow(path.data(), path.size(), folder.data(), folder.size());
}

// What a write must keep away from, as the folders stand when it is taken: the library folders
// that exist, and every (folder, name) on the way to a library folder, existing or not.
struct WriteGuard::Guards {
    using Folder = KeptPlace;
    using Entry = WayEntry;
    std::vector<Folder> libraries;
    std::vector<Entry> entries;
    PlaceGuard places;
};

namespace {

using Guards = WriteGuard::Guards;

Guards currentGuards() {
    // What root's loader would load is found as root sees it, whoever the request serves.
    const HostIdentity asHost;
    Guards guards;
    list::List<list::Folder> made;
    // A code folder, or what shows through a mount inside one: kept, with the way to it.
    auto guard = [&](const std::string& text, bool system) {
        notePlaceText(text);
        const std::string real = resolvedPath(text, true);
        const std::string shown = real.empty() ? core::lexicallyNormalPath(text) : real;
        if (!real.empty()) made.push_back(list::Folder{bareOf(real), system});
        core::Descriptor reached = followPath(text, [&](const Identity& in, const std::string& name, bool) {
            guards.entries.push_back({in, name, shown, false});
        });
        Identity id;
        if (reached.get() >= 0 && identityOf(reached.get(), id)) guards.libraries.push_back({id, shown});
    };
    for (const CodeFolder& folder : codeFolderTexts()) guard(folder.path, folder.system);
    // A folder mounted inside a code folder is one wherever else it is mounted or reached from; so
    // are the source of a file mounted there and the layers of an overlay.
    for (const list::Mount& mount : list::mountsInside(list::List<list::Folder>(made))) {
        if (!mount.file) {
            core::Descriptor mounted(::open(mount.point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            Identity id;
            if (mounted.get() >= 0 && identityOf(mounted.get(), id)) guards.libraries.push_back({id, hosted(mount.point)});
        }
        if (!mount.source.empty()) guard(hosted(mount.source), false);
        for (const list::Text& layer : mount.layers) guard(hosted(layer), false);
    }
    guards.places = PlaceGuard::current(PlaceAccess::Write);
    return guards;
}

constexpr const char* kNoDescriptors = "the host has no file descriptor left";

std::string cannotExamine(const std::string& what, const std::string& name) {
    if (errno == EMFILE || errno == ENFILE)
        return std::string(kNoDescriptors) + " (" + std::strerror(errno) + ") to examine the folder of " + name +
               ", so nothing is written there";
    if (std::string served = servedUserRefusal("examine " + what + name, errno); !served.empty())
        return served + ", so nothing is written there";
    return what + name + " cannot be examined, so nothing is written there";
}

// The folder and each one above it, by ".." as the kernel takes it (past a bind mount's root
// to the folder it is mounted on), against the library folders.
std::string refusalAbove(const Guards& guards, int folder, const std::string& name);

std::string libraryText(const std::string& folder) {
    return "a page-named file is never written into a folder libraries are loaded from (" + folder + ")";
}

std::string refusalAbove(const Guards& guards, int folder, const std::string& name) {
    const std::shared_ptr<const WayUp> way = wayUpOf(folder);
    for (const WayUpStep& step : way->steps) {
        std::string found;
        for (const Guards::Folder& library : guards.libraries)
            if (library.id == step.id) found = libraryText(library.shown);
        if (!found.empty()) return found;
    }
    if (way->end == WalkEnd::Unexamined) {
        errno = way->error;
        return cannotExamine("a folder above the one of ", name);
    }
    if (way->end == WalkEnd::TooDeep)
        return "the folders above the one of " + name + " cannot be examined, so nothing is written there";
    return std::string();
}

}  // namespace

std::string libraryFolderRefusal(const std::string& path) {
    if (path.empty()) return std::string();
    const Reach reach = reachFolder(path);
    // Nothing on the way can be reached: nothing can be written there either.
    if (reach.folder.get() < 0) return std::string();
    const std::string refusal = libraryFolderRefusalAt(reach.folder.get(), reach.nextName());
    return refusal.empty() ? refusal : refusal + ": " + path;
}

// The folders whose way up was judged, by identity, with what was found: looked up once for
// every entry a walk judges, so a tree of many folders costs no more than one of few.
struct WriteGuard::Judged {
    std::map<std::pair<dev_t, ino_t>, std::string> folders;
    static std::pair<dev_t, ino_t> key(const Identity& id) { return {id.dev, id.ino}; }
};

WriteGuard WriteGuard::current() {
    WriteGuard guard;
    // Taken once, and again when what the code folders and places are made of changes.
    static auto* kept = new KeptPlaces<Guards>;  // never destroyed: a judge may run as the process ends
    guard.guards_ = kept->get([] { return std::make_shared<const Guards>(currentGuards()); });
    guard.judged_ = std::make_shared<Judged>();
    return guard;
}

WriteGuard WriteGuard::afresh() const {
    // Not a copy of the guards held before: the user may have changed what the places are made of
    // while asked (a loader's setting naming the folder, the folder renamed onto a PATH entry), and
    // a question tells the watch so (placesMayHaveChanged).
    return current();
}

std::string libraryFolderRefusalAt(int folder, const std::string& name) {
    return WriteGuard::current().refusalAt(folder, name);
}

std::string WriteGuard::refusalAt(int folder, const std::string& name) const {
    Identity landing;
    if (!identityOf(folder, landing)) return "the folder of " + name + " cannot be examined, so nothing is written there";
    return refusalAt(folder, landing, name);
}

std::string WriteGuard::refusalAt(int folder, const Identity& landing, const std::string& name) const {
    return judge(folder, landing, name, false);
}

std::string WriteGuard::carriedRefusalAt(int folder, const Identity& landing, const std::string& name) const {
    return judge(folder, landing, name, true);
}

std::string WriteGuard::usersNameRefusalAt(int folder, const std::string& name) const {
    Identity landing;
    if (!identityOf(folder, landing)) return "the folder of " + name + " cannot be examined, so nothing is written there";
    return judge(folder, landing, name, false, true);
}

std::string WriteGuard::judge(int folder, const Identity& landing, const std::string& name, bool carried,
                              bool usersName) const {
    const Guards& guards = *guards_;
    for (const Guards::Entry& entry : guards.entries)
        if (entry.folder == landing && entry.name == name)
            return libraryText(entry.shown) + ", nor put in its place or in the place of a folder on its way";
    if (std::string place = carried ? guards.places.carriedEntryRefusal(folder, landing, name)
                                    : guards.places.entryRefusal(folder, landing, name);
        !place.empty())
        return place;
    std::string found = folderVerdict(folder, landing, name);
    // The folder may take entries: what the act leaves it as is judged last, by the entry's name
    // (what goes along with a folder taken whole keeps its name). A name the user typed may be
    // hidden or node_modules, but completes no repository: naming it would refuse it then, after
    // the server was asked for the file.
    if (found.empty() && !carried)
        found = usersName ? repositoryRefusal(folder, name) : guards.places.nameRefusal(folder, name);
    return found;
}

std::string WriteGuard::folderVerdict(int folder, const Identity& landing, const std::string& name) const {
    const Guards& guards = *guards_;
    if (judged_) {
        const auto known = judged_->folders.find(Judged::key(landing));
        if (known != judged_->folders.end()) return known->second;
    }
    // Within one act a folder's way up is judged once.
    std::string found;
    if (!actFinding(&guards, 2, landing.dev, landing.ino, found)) {
        found = refusalAbove(guards, folder, name);
        if (found.empty()) found = guards.places.folderRefusal(folder);
        if (found.find(kNoDescriptors) == std::string::npos && found.find("cannot be examined") == std::string::npos)
            keepActFinding(&guards, 2, landing.dev, landing.ino, found);
    }
    // A refusal for want of descriptors says nothing about the folder: judged again next time.
    if (judged_ && found.find(kNoDescriptors) == std::string::npos) judged_->folders.emplace(Judged::key(landing), found);
    return found;
}

std::string libraryFolderRefusalOfOpen(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "an open file cannot be examined, so nothing is changed";
    const std::string path = descriptorPath(fd);
    if (path.empty() || path.front() != '/') return "the folder of an open file cannot be found, so nothing is changed";
    if (path == "/") return "the root folder is never changed";
    const size_t slash = path.rfind('/');
    const std::string name = path.substr(slash + 1);
    core::Descriptor folder(::open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat there {};
    if (folder.get() < 0 || ::fstatat(folder.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(identityOf(there) == identityOf(st)))
        return "the folder of " + path + " cannot be examined (it moved), so nothing is changed";
    return WriteGuard::current().refusalAt(folder.get(), name);
}

void WriteGuard::madeIn(int parent, int made) const { enteredFrom(parent, made); }

void WriteGuard::enteredFrom(int parent, int entered) const {
    if (!judged_) return;
    Identity above, below;
    if (!identityOf(parent, above) || !identityOf(entered, below)) return;
    const auto known = judged_->folders.find(Judged::key(above));
    if (known == judged_->folders.end() || !known->second.empty()) return;
    std::string found;
    for (const Guards::Folder& library : guards_->libraries)
        if (library.id == below) found = libraryText(library.shown);
    judged_->folders.emplace(Judged::key(below), found);
}

Reach reachFolder(const std::string& path) {
    Reach out;
    // The page's path is reached as the user the host serves could reach it.
    const ServedIdentity asServed;
    if (asServed.failed()) {
        out.error = EPERM;
        return out;
    }
    if (path.empty() || path.find('\0') != std::string::npos) {
        out.error = EINVAL;
        return out;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    while (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (!parts.empty()) {
        out.name = parts.back();
        parts.pop_back();
    }
    out.folder.reset(::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& part : parts) {
        if (out.folder.get() < 0) break;
        if (part.empty() || part == ".") continue;
        if (!out.missing.empty()) {
            // Below a folder still to be made, ".." would have nothing to climb out of.
            if (part == "..") {
                out.error = ENOENT;
                out.folder.reset();
                return out;
            }
            out.missing.push_back(part);
            continue;
        }
        core::Descriptor next(::openat(out.folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (next.get() >= 0) {
            out.folder = std::move(next);
            continue;
        }
        const int error = errno;
        struct stat st {};
        // Only a name that is not there at all is a folder to make (a dangling link is there).
        if (error == ENOENT && part != ".." && ::fstatat(out.folder.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT) {
            out.missing.push_back(part);
            continue;
        }
        out.error = error;
        out.folder.reset();
        return out;
    }
    if (out.folder.get() < 0 && out.error == 0) out.error = errno ? errno : ENOENT;
    return out;
}

}  // namespace loader
