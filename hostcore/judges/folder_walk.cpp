// Folder walks: reaching a path's folders through descriptors, as the kernel reaches them.
#include "folder_walk.h"

#include "place_watch.h"
#include "protected_places.h"
#include "served_user.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

namespace loader {

std::string descriptorPath(int fd) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer);
    return n > 0 && static_cast<size_t>(n) < sizeof buffer ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

namespace {

constexpr int kMostDepth = 4096;  // far more folders than any real tree has above one
constexpr int kMostLinks = 40;    // as the kernel's own limit on links in one resolution

core::Descriptor follow(const PathStep& step, core::Descriptor here, const std::string& path, bool endsHere, int& links) {
    if (!path.empty() && path.front() == '/') here.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> parts;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    for (size_t i = 0; i < parts.size() && here.get() >= 0; ++i) {
        const std::string& part = parts[i];
        if (part == "..") {
            here.reset(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            continue;
        }
        Identity folder;
        if (!identityOf(here.get(), folder)) return core::Descriptor();
        const bool last = endsHere && i + 1 == parts.size();
        step(folder, part, last);
        core::Descriptor next(::openat(here.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (next.get() < 0 || ::fstat(next.get(), &st) != 0) return core::Descriptor();
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(next.get(), "", target, sizeof target);
            if (++links > kMostLinks || n <= 0 || static_cast<size_t>(n) >= sizeof target) return core::Descriptor();
            here = follow(step, std::move(here), std::string(target, static_cast<size_t>(n)), last, links);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return core::Descriptor();
        here = std::move(next);
    }
    return here;
}

// The path of the folder `name` reached from `from` (empty when it cannot be read).
std::string pathOfEntry(int from, const std::string& name) {
    core::Descriptor entry(::openat(from, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return entry.get() < 0 ? std::string() : descriptorPath(entry.get());
}

}  // namespace

namespace {

// The folders a walk found holding no HEAD, with their times then: while those stand no name was
// made, removed or renamed in them, so they hold none still. Kept across acts, as a look at each
// would cost every walk a call per folder.
struct NoHead {
    struct timespec modified;
    struct timespec changed;
};
std::mutex& noHeadLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::map<std::pair<dev_t, ino_t>, NoHead>& noHeads() {
    static auto* kept = new std::map<std::pair<dev_t, ino_t>, NoHead>;  // never destroyed: a judge may run as the process ends
    return *kept;
}
bool sameTime(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool heldNoHead(const struct stat& st) {
    std::lock_guard<std::mutex> hold(noHeadLock());
    const auto known = noHeads().find({st.st_dev, st.st_ino});
    return known != noHeads().end() && sameTime(known->second.modified, st.st_mtim) &&
           sameTime(known->second.changed, st.st_ctim);
}

void keepNoHead(const struct stat& st) {
    constexpr size_t kMostKept = 65536;  // far more folders than the ways of a session's acts
    std::lock_guard<std::mutex> hold(noHeadLock());
    if (noHeads().size() >= kMostKept) noHeads().clear();
    noHeads()[{st.st_dev, st.st_ino}] = NoHead{st.st_mtim, st.st_ctim};
}

// `st` is what fstat gave for `folder`. Each folder above is looked at by a path of ".." from
// the folder (or from a folder opened on the way once that path grows long): the kernel takes
// each ".." as it takes one opened by itself, and one look costs one call.
WayUp walkWayUp(int folder, struct stat st) {
    // Every look resolves the whole path again, so a path a thousand ".." long would make a deep
    // walk cost the kernel the square of its depth: a folder is opened on the way every few dozen
    // levels instead, which no real tree reaches (a walk up one costs no call more).
    constexpr size_t kLongestWay = 96;
    WayUp way;
    core::Descriptor anchor;  // the folder `up` starts from, once one is opened on the way
    std::string up;           // the path from it to the folder visited now ("" for itself)
    for (int depth = 0; depth < kMostDepth; ++depth) {
        const int from = anchor.get() >= 0 ? anchor.get() : folder;
        WayUpStep step;
        step.id = identityOf(st);
        step.owner = entryAccount(st);
        step.modified = st.st_mtim;
        step.changed = st.st_ctim;
        const size_t at = way.steps.size();
        if (at >= 1) {
            const std::string hg = up.empty() ? std::string(kHgFolder) : up + "/" + kHgFolder;
            struct stat found {};
            if (::fstatat(from, hg.c_str(), &found, 0) == 0 && identityOf(found) == way.steps[at - 1].id) {
                step.hgBelow = true;
                step.hgPath = pathOfEntry(from, hg);
            }
        }
        if (at >= 1) {
            const std::string git = up.empty() ? std::string(kGitFolder) : up + "/" + kGitFolder;
            struct stat found {};
            if (::fstatat(from, git.c_str(), &found, 0) == 0 && identityOf(found) == way.steps[at - 1].id) {
                step.gitBelow = true;
                step.gitPath = pathOfEntry(from, git);
            }
        }
        if (!heldNoHead(st)) {
            if (metadataFolder(from, up.empty() ? std::string(".") : up)) {
                step.gitDir = true;
                step.gitDirPath = pathOfEntry(from, up.empty() ? std::string(".") : up);
            } else {
                keepNoHead(st);
            }
        }
        way.steps.push_back(step);
        if (up.size() > kLongestWay) {
            core::Descriptor next(::openat(from, up.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            struct stat same {};
            if (next.get() < 0 || ::fstat(next.get(), &same) != 0 || !(identityOf(same) == step.id)) {
                way.end = WalkEnd::Unexamined;
                way.error = next.get() < 0 ? errno : ESTALE;
                return way;
            }
            anchor = std::move(next);
            up.clear();
        }
        up = up.empty() ? std::string("..") : up + "/..";
        struct stat above {};
        if (::fstatat(anchor.get() >= 0 ? anchor.get() : folder, up.c_str(), &above, 0) != 0 || !S_ISDIR(above.st_mode)) {
            way.end = WalkEnd::Unexamined;
            way.error = errno;
            return way;
        }
        if (identityOf(above) == step.id) {
            way.end = WalkEnd::Root;
            return way;
        }
        st = above;
    }
    way.end = WalkEnd::TooDeep;
    return way;
}

}  // namespace

std::shared_ptr<const WayUp> wayUpOf(int folder) {
    struct stat st {};
    const bool examined = ::fstat(folder, &st) == 0;
    if (!examined || !S_ISDIR(st.st_mode)) {
        auto none = std::make_shared<WayUp>();
        none->end = WalkEnd::Unexamined;
        none->error = examined ? ENOTDIR : errno;
        return none;
    }
    const Identity id = identityOf(st);
    if (std::shared_ptr<const void> kept = actWayUp(id.dev, id.ino)) return std::static_pointer_cast<const WayUp>(kept);
    auto way = std::make_shared<const WayUp>(walkWayUp(folder, st));
    if (way->end != WalkEnd::Unexamined) keepActWayUp(id.dev, id.ino, way);
    return way;
}

core::Descriptor followPath(const std::string& path, const PathStep& step) {
    int links = 0;
    return follow(step, core::Descriptor(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)), path, true, links);
}

}  // namespace loader
