#include "library_folders.h"

#include "path_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace loader {

namespace {

void addResolved(std::vector<std::string>& folders, const std::string& folder) {
    const std::string real = core::realPath(folder);
    if (real.empty()) return;
    for (const std::string& known : folders)
        if (known == real) return;
    folders.push_back(real);
}

void addListed(std::vector<std::string>& folders) {
    const char* setting = std::getenv(kLibraryDirsSetting);
    if (!setting) return;
    const std::string text(setting);
    size_t start = 0;
    while (start <= text.size()) {
        const size_t colon = text.find(':', start);
        const std::string entry = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // A relative entry would mean whatever folder the host was started in.
        if (!entry.empty() && entry.front() == '/') addResolved(folders, entry);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
}

void addSystem(std::vector<std::string>& folders) {
    for (const char* system : {"/lib", "/lib64", "/usr/lib", "/usr/lib64", "/usr/local/lib", "/usr/local/lib64", "/opt"})
        addResolved(folders, system);
}

// A folder as the kernel knows it, whatever name reaches it.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity& other) const { return dev == other.dev && ino == other.ino; }
};

bool identityOf(int fd, Identity& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    out = Identity{st.st_dev, st.st_ino};
    return true;
}

}  // namespace

// What a write must keep away from, as the folders stand when it is taken: the library folders
// that exist, and every (folder, name) on the way to a library folder, existing or not.
struct WriteGuard::Guards {
    struct Folder {
        Identity id;
        std::string shown;
    };
    struct Entry {
        Identity folder;
        std::string name;
        std::string shown;
    };
    std::vector<Folder> libraries;
    std::vector<Entry> entries;
};

namespace {

using Guards = WriteGuard::Guards;

constexpr int kMostLinks = 40;  // as the kernel's own limit on links in one resolution

// Follows `path` from `here` as the kernel resolves it (links as they come, ".." after them),
// noting each name passed on the way in the folder it is looked up in. Returns the folder
// reached, or no descriptor when a part is missing (its (folder, name) is then the last noted),
// is no folder, or cannot be searched.
core::Descriptor follow(Guards& guards, const std::string& shown, core::Descriptor here, const std::string& path,
                        int& links) {
    if (!path.empty() && path.front() == '/') here.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    size_t start = 0;
    while (start < path.size() && here.get() >= 0) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            here.reset(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            continue;
        }
        Identity folder;
        if (!identityOf(here.get(), folder)) return core::Descriptor();
        guards.entries.push_back({folder, part, shown});
        core::Descriptor next(::openat(here.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (next.get() < 0 || ::fstat(next.get(), &st) != 0) return core::Descriptor();
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(next.get(), "", target, sizeof target);
            if (++links > kMostLinks || n <= 0 || static_cast<size_t>(n) >= sizeof target) return core::Descriptor();
            here = follow(guards, shown, std::move(here), std::string(target, static_cast<size_t>(n)), links);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return core::Descriptor();
        here = std::move(next);
    }
    return here;
}

std::vector<std::string> libraryFolderTexts() {
    std::vector<std::string> texts = {"/lib", "/lib64", "/usr/lib", "/usr/lib64", "/usr/local/lib", "/usr/local/lib64", "/opt"};
    if (const char* setting = std::getenv(kLibraryDirsSetting)) {
        const std::string text(setting);
        size_t start = 0;
        while (start <= text.size()) {
            const size_t colon = text.find(':', start);
            const std::string entry = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!entry.empty() && entry.front() == '/') texts.push_back(entry);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    return texts;
}

Guards currentGuards() {
    Guards guards;
    for (const std::string& text : libraryFolderTexts()) {
        const std::string real = core::realPath(text);
        const std::string shown = real.empty() ? core::lexicallyNormalPath(text) : real;
        int links = 0;
        core::Descriptor reached = follow(guards, shown, core::Descriptor(), text, links);
        Identity id;
        if (reached.get() >= 0 && identityOf(reached.get(), id)) guards.libraries.push_back({id, shown});
    }
    return guards;
}

constexpr const char* kNoDescriptors = "the host has no file descriptor left";

std::string cannotExamine(const std::string& what, const std::string& name) {
    if (errno == EMFILE || errno == ENFILE)
        return std::string(kNoDescriptors) + " (" + std::strerror(errno) + ") to examine the folder of " + name +
               ", so nothing is written there";
    return what + name + " cannot be examined, so nothing is written there";
}

// The folder and each one above it, by ".." as the kernel takes it (past a bind mount's root
// to the folder it is mounted on), against the library folders.
std::string refusalAbove(const Guards& guards, int folder, Identity landing, const std::string& name);

std::string libraryText(const std::string& folder) {
    return "a page-named file is never written into a folder libraries are loaded from (" + folder + ")";
}

std::string refusalAbove(const Guards& guards, int folder, Identity landing, const std::string& name) {
    core::Descriptor here(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (here.get() < 0) return cannotExamine("the folder of ", name);
    Identity id = landing;
    for (int depth = 0; here.get() >= 0 && depth < 4096; ++depth) {
        for (const Guards::Folder& library : guards.libraries)
            if (library.id == id) return libraryText(library.shown);
        core::Descriptor up(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        Identity above;
        if (up.get() < 0 || !identityOf(up.get(), above)) return cannotExamine("a folder above the one of ", name);
        if (above == id) return std::string();  // the root
        id = above;
        here = std::move(up);
    }
    return "the folders above the one of " + name + " cannot be examined, so nothing is written there";
}

}  // namespace

std::vector<std::string> systemLibraryFolders() {
    std::vector<std::string> folders;
    addSystem(folders);
    return folders;
}

std::vector<std::string> listedLibraryFolders() {
    std::vector<std::string> folders;
    addListed(folders);
    return folders;
}

std::vector<std::string> trustedLibraryFolders() {
    std::vector<std::string> folders;
    addSystem(folders);
    addListed(folders);
    return folders;
}

bool atOrBelow(const std::string& path, const std::string& folder) {
    if (folder == "/") return true;
    return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

std::string folderHolding(const std::string& path, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders)
        if (atOrBelow(path, folder)) return folder;
    return std::string();
}

std::string libraryFolderRefusal(const std::string& path) {
    if (path.empty()) return std::string();
    const Reach reach = reachFolder(path);
    // Nothing on the way can be reached: nothing can be written there either.
    if (reach.folder.get() < 0) return std::string();
    const std::string refusal = libraryFolderRefusalAt(reach.folder.get(), reach.nextName());
    return refusal.empty() ? refusal : refusal + ": " + path;
}

// The folders whose way up was judged, by identity, with what was found.
struct WriteGuard::Judged {
    std::vector<std::pair<Identity, std::string>> folders;
};

WriteGuard WriteGuard::current() {
    WriteGuard guard;
    guard.guards_ = std::make_shared<const Guards>(currentGuards());
    guard.judged_ = std::make_shared<Judged>();
    return guard;
}

WriteGuard WriteGuard::afresh() const {
    WriteGuard guard;
    guard.guards_ = guards_;
    guard.judged_ = std::make_shared<Judged>();
    return guard;
}

std::string libraryFolderRefusalAt(int folder, const std::string& name) {
    return WriteGuard::current().refusalAt(folder, name);
}

std::string WriteGuard::refusalAt(int folder, const std::string& name) const {
    const Guards& guards = *guards_;
    Identity landing;
    if (!identityOf(folder, landing)) return "the folder of " + name + " cannot be examined, so nothing is written there";
    for (const Guards::Entry& entry : guards.entries)
        if (entry.folder == landing && entry.name == name)
            return libraryText(entry.shown) + ", nor put in its place or in the place of a folder on its way";
    if (judged_)
        for (const auto& known : judged_->folders)
            if (known.first == landing) return known.second;
    std::string found = refusalAbove(guards, folder, landing, name);
    // A refusal for want of descriptors says nothing about the folder: judged again next time.
    if (judged_ && found.find(kNoDescriptors) == std::string::npos) judged_->folders.emplace_back(landing, found);
    return found;
}

Reach reachFolder(const std::string& path) {
    Reach out;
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
