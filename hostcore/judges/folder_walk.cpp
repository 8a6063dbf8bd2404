// Folder walks: reaching a path's folders through descriptors, as the kernel reaches them.
#include "folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace loader {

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

}  // namespace

WalkEnd walkUp(int folder, const std::function<bool(int, const Identity&)>& visit) {
    core::Descriptor here(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    Identity id;
    if (here.get() < 0 || !identityOf(here.get(), id)) return WalkEnd::Unexamined;
    for (int depth = 0; depth < kMostDepth; ++depth) {
        if (!visit(here.get(), id)) return WalkEnd::Stopped;
        core::Descriptor up(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        Identity above;
        if (up.get() < 0 || !identityOf(up.get(), above)) return WalkEnd::Unexamined;
        if (above == id) return WalkEnd::Root;
        id = above;
        here = std::move(up);
    }
    return WalkEnd::TooDeep;
}

core::Descriptor followPath(const std::string& path, const PathStep& step) {
    int links = 0;
    return follow(step, core::Descriptor(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)), path, true, links);
}

}  // namespace loader
