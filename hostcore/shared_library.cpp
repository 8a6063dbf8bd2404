#include "shared_library.h"

#include "descriptor.h"
#include "elf_dynamic.h"
#include "path_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace loader {

namespace {

using Kind = Refusal::Kind;

bool ownedByUs(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

bool writableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

using core::Descriptor;

std::string descriptorName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The kernel's name for the file an open descriptor holds: the path it lies at, links resolved,
// read from the descriptor rather than by resolving the page's name again.
bool openedFileName(int fd, std::string* name) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(descriptorName(fd).c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer || buffer[0] != '/') return false;
    name->assign(buffer, static_cast<size_t>(n));
    static const std::string kGone = " (deleted)";
    return !(name->size() > kGone.size() && name->compare(name->size() - kGone.size(), kGone.size(), kGone) == 0);
}

std::string folderRefusal(const struct stat& st, const std::string& folder, bool rootAlone) {
    if (!S_ISDIR(st.st_mode)) return "library folder is not a folder: " + folder;
    if (rootAlone && st.st_uid != 0) return "library folder in a system library folder is not owned by root: " + folder;
    if (!ownedByUs(st)) return "library folder is owned by another user: " + folder;
    if (writableByOthers(st) && (rootAlone || !(st.st_mode & S_ISVTX)))
        return "library folder is writable by group or others: " + folder;
    return std::string();
}

// Judges every folder of `resolved` from the root down, each opened from the one above without
// following links, and checks that the last one holds the very file that was opened: nothing is
// looked up by a name someone else could have changed in between. The last folder is handed back
// in *holder: the library's $ORIGIN, where the libraries it finds beside it are opened.
std::string folderChainRefusal(const std::string& resolved, const struct stat& file, bool rootAlone,
                               Descriptor* holder) {
    Descriptor folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string walked = "/";
    size_t start = 1;
    while (true) {
        struct stat st {};
        if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0) return "library folder not found: " + walked;
        std::string why = folderRefusal(st, walked, rootAlone);
        if (!why.empty()) return why;
        const size_t slash = resolved.find('/', start);
        const std::string part = resolved.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash == std::string::npos) {
            struct stat entry {};
            if (::fstatat(folder.get(), part.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
                entry.st_dev != file.st_dev || entry.st_ino != file.st_ino)
                return "library changed while it was judged: " + resolved;
            *holder = std::move(folder);
            return std::string();
        }
        folder.reset(::openat(folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        walked = resolved.substr(0, slash);
        if (folder.get() < 0) return "library folder changed while it was judged: " + walked;
        start = slash + 1;
    }
}

// A library file judged sound, held open.
struct Judged {
    Descriptor fd;
    struct stat st {};
    std::string resolved;
    Descriptor folder;  // the folder it was found in, as judged
    std::string needed;  // for a dependency, the name the library above needs it by
};

Refusal refuse(Kind kind, std::string text) { return Refusal{kind, std::move(text)}; }

Refusal judgeOpened(const std::string& path, Naming naming, Judged& out);

// Opens `path` once (never blocking on a FIFO or a device) and judges what was opened.
Refusal judge(const std::string& path, Naming naming, Judged& out) {
    if (path.empty()) return refuse(Kind::Unsafe, "library path is empty");
    if (path.find('\0') != std::string::npos) return refuse(Kind::Unsafe, "library path holds a NUL byte");
    if (path.front() != '/') return refuse(Kind::Unsafe, "library path is not absolute: " + path);
    out.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (out.fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return refuse(Kind::Missing, "library not found: " + path);
        return refuse(Kind::Unsafe, "library cannot be opened: " + path + ": " + std::strerror(errno));
    }
    return judgeOpened(path, naming, out);
}

// Judges the file `out` holds open, named `path` in what the refusal says.
Refusal judgeOpened(const std::string& path, Naming naming, Judged& out) {
    if (::fstat(out.fd.get(), &out.st) != 0 || !S_ISREG(out.st.st_mode))
        return refuse(Kind::Unsafe, "library is not a regular file: " + path);
    if (!openedFileName(out.fd.get(), &out.resolved))
        return refuse(Kind::Unsafe, "library location cannot be read: " + path);
    // Where the system keeps libraries only root puts them: there a file the running user owns may
    // be one a page had a host write.
    bool rootAlone = false;
    if (naming == Naming::Page) {
        const bool trusted = !folderHolding(out.resolved, trustedLibraryFolders()).empty();
        rootAlone = trusted && folderHolding(out.resolved, listedLibraryFolders()).empty();
        if (!trusted) {
            std::string named = path;
            if (out.resolved != path) named += " (" + out.resolved + ")";
            return refuse(Kind::Untrusted, std::string("library is not in a system library folder or a folder listed in ") +
                                               kLibraryDirsSetting + ": " + named);
        }
    }
    if (rootAlone && out.st.st_uid != 0)
        return refuse(Kind::Unsafe, "library in a system library folder is not owned by root: " + path);
    if (!ownedByUs(out.st)) return refuse(Kind::Unsafe, "library is owned by another user: " + path);
    if (writableByOthers(out.st)) return refuse(Kind::Unsafe, "library is writable by group or others: " + path);
    const std::string why = folderChainRefusal(out.resolved, out.st, rootAlone, &out.folder);
    if (!why.empty()) return refuse(Kind::Unsafe, why);
    return Refusal{};
}

// The dynamic loader knows a library by the name it was loaded under and returns an object already
// loaded under that name without opening anything. A descriptor number given back could later
// name another file under the same /proc name, so the descriptor of every library loaded stays
// open for the life of the process, one per file, and a later load of the same file goes
// through it again.
class HeldFiles {
public:
    // The descriptor to load the judged file through: the one held for that file, or its own.
    int choose(const Judged& file) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Held& held : held_)
            if (held.dev == file.st.st_dev && held.ino == file.st.st_ino) return held.fd;
        return file.fd.get();
    }
    // Keeps the judged file's descriptor after a successful load through it.
    void keep(Judged& file) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.push_back(Held{file.st.st_dev, file.st.st_ino, file.fd.get(), file.resolved});
        file.fd.take();
    }
    std::string fileOf(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Held& held : held_)
            if (name == descriptorName(held.fd)) return held.resolved;
        return name;
    }

private:
    struct Held {
        dev_t dev;
        ino_t ino;
        int fd;
        std::string resolved;
    };
    std::mutex mutex_;
    std::vector<Held> held_;
};

HeldFiles& heldFiles() {
    // Never destroyed: libraries stay loaded until the process ends.
    static HeldFiles* files = new HeldFiles;
    return *files;
}

// Loads a judged file through its descriptor (or the one held for the same file).
void* loadJudged(Judged& file, int flags) {
    HeldFiles& held = heldFiles();
    const int through = held.choose(file);
    void* handle = ::dlopen(descriptorName(through).c_str(), flags);
    if (handle && through == file.fd.get()) held.keep(file);
    return handle;
}

// A folder a library's search path names through $ORIGIN: the folder the library was judged in and
// the path below it ("$ORIGIN/../lib" gives "../lib").
struct Origin {
    int folder;
    std::string below;
    std::string shown;  // the folder's path, for what a refusal says
};

bool originBelow(const std::string& entry, std::string* below) {
    for (const char* token : {"$ORIGIN", "${ORIGIN}"}) {
        const size_t n = std::strlen(token);
        if (entry.compare(0, n, token) != 0 || (entry.size() > n && entry[n] != '/')) continue;
        *below = entry.size() > n + 1 ? entry.substr(n + 1) : std::string();
        return true;
    }
    return false;
}

std::string folderOf(const std::string& resolved) {
    const size_t slash = resolved.rfind('/');
    return slash == 0 ? "/" : resolved.substr(0, slash);
}

// A library together with the libraries it finds beside it. Loaded through a descriptor, a library
// has /proc/self/fd as its $ORIGIN, so the dynamic loader could no longer find those itself: each
// one is opened here from the folder the library was judged in, judged like the library, and
// loaded before it through its own descriptor. The dynamic loader then finds it already loaded
// under the name the library needs (its SONAME) and opens nothing by name.
class DependencyWalk {
public:
    explicit DependencyWalk(Naming naming) : naming_(naming) {}

    // Adds `file` after the libraries it finds beside it; `named` is its name in refusals.
    Refusal add(Judged file, const std::string& named, const std::vector<Origin>& rpathAbove) {
        DynamicNames names;
        switch (readDynamicNames(file.fd.get(), &names)) {
        case DynamicRead::NotElf:
            if (!file.needed.empty())
                return refuse(Kind::Unloadable, "library dependency is not a shared library of this machine: " + named);
            files_.push_back(std::move(file));  // the dynamic loader says what is wrong with it
            return Refusal{};
        case DynamicRead::Malformed:
            return refuse(Kind::Unloadable, "library's dynamic section cannot be read: " + named);
        case DynamicRead::Read:
            break;
        }
        if (!file.needed.empty() && names.soname != file.needed)
            return refuse(Kind::Unloadable, "library dependency does not carry the name it is needed by (" +
                                                file.needed + ") as its SONAME: " + named);
        std::vector<Origin> own;
        for (const std::string& entry : names.searchPath) {
            std::string below;
            if (originBelow(entry, &below))
                own.push_back(Origin{file.folder.get(), below, folderOf(file.resolved) + (below.empty() ? "" : "/" + below)});
        }
        // RUNPATH serves the library's own needs alone; without it, its RPATH and those of the
        // libraries that needed it are searched in turn.
        std::vector<Origin> rpathBelow = rpathAbove;
        if (!names.fromRunpath) rpathBelow.insert(rpathBelow.begin(), own.begin(), own.end());
        const std::vector<Origin>& search = names.fromRunpath ? own : rpathBelow;

        walking_.push_back(file.st);
        for (const std::string& name : names.needed) {
            if (name.find('/') != std::string::npos) continue;  // loaded by that path, not searched
            Refusal why = addNeeded(name, search, rpathBelow, named);
            if (why.kind != Kind::None) return why;
        }
        walking_.pop_back();
        files_.push_back(std::move(file));
        return Refusal{};
    }

    std::vector<Judged>& files() { return files_; }

private:
    Refusal addNeeded(const std::string& name, const std::vector<Origin>& search, const std::vector<Origin>& rpath,
                      const std::string& user) {
        for (const Origin& origin : search) {
            const std::string relative = origin.below.empty() ? name : origin.below + "/" + name;
            const std::string shown = origin.shown + "/" + name;
            Judged dep;
            dep.needed = name;
            dep.fd.reset(::openat(origin.folder, relative.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
            if (dep.fd.get() < 0) {
                if (errno == ENOENT || errno == ENOTDIR) continue;
                return refuse(Kind::Unsafe, "library dependency cannot be opened: " + shown + ": " + std::strerror(errno) +
                                                " (needed by " + user + ")");
            }
            Refusal why = judgeOpened(shown, naming_, dep);
            if (why.kind == Kind::None && ++count_ > kMostFiles)
                why = refuse(Kind::Unloadable, "library needs more than " + std::to_string(kMostFiles) +
                                                   " libraries beside it: " + user);
            if (why.kind != Kind::None) {
                why.text += " (needed by " + user + ")";
                return why;
            }
            // Met before (two libraries need it, or they need each other): loaded once.
            for (const Judged& known : files_)
                if (sameFile(known.st, dep.st)) return Refusal{};
            for (const struct stat& up : walking_)
                if (sameFile(up, dep.st)) return Refusal{};
            return add(std::move(dep), shown, rpath);
        }
        // Not beside it: the dynamic loader goes on to the system's folders. A name of digits
        // alone would there be looked up in /proc/self/fd, the descriptors this process holds.
        if (!search.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            return refuse(Kind::Missing, "library dependency not found: " + name + " (needed by " + user + ")");
        return Refusal{};
    }

    static bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

    // Far above what any vendor ships beside a library.
    static constexpr int kMostFiles = 64;
    Naming naming_;
    std::vector<Judged> files_;
    std::vector<struct stat> walking_;
    int count_ = 0;
};

// Judges `path` and the libraries it finds beside it; *files holds them in load order, the
// library last.
Refusal judgeWithDependencies(const std::string& path, Naming naming, std::vector<Judged>* files) {
    Judged file;
    Refusal why = judge(path, naming, file);
    if (why.kind != Kind::None) return why;
    DependencyWalk walk(naming);
    why = walk.add(std::move(file), path, {});
    if (why.kind == Kind::None) *files = std::move(walk.files());
    return why;
}

// Whether the dynamic loader already has a library known by `name`: it would use that one.
bool loadedByName(const std::string& name) {
    void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

}  // namespace

Refusal judgeLibrary(const std::string& path, Naming naming) {
    std::vector<Judged> files;
    return judgeWithDependencies(path, naming, &files);
}

bool probeLibrary(const std::string& path, Naming naming, Refusal* why) {
    std::vector<Judged> files;
    Refusal refusal = judgeWithDependencies(path, naming, &files);
    if (refusal.kind == Kind::None && !isElfLibrary(files.back().fd.get()))
        refusal = refuse(Kind::Unloadable, "not a shared library of this machine: " + path);
    const bool ok = refusal.kind == Kind::None;
    if (why) *why = std::move(refusal);
    return ok;
}

std::string loadedFileName(const char* loaderName) {
    if (!loaderName) return std::string();
    return heldFiles().fileOf(loaderName);
}

SharedLibrary::~SharedLibrary() { close(); }

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

bool SharedLibrary::open(const std::string& path, Naming naming, int flags, Refusal* why) {
    close();
    std::vector<Judged> files;
    Refusal refusal = judgeWithDependencies(path, naming, &files);
    if (refusal.kind != Kind::None) {
        if (why) *why = std::move(refusal);
        return false;
    }
    // The libraries beside it first; the library's own reference keeps them once it is loaded.
    std::vector<SharedLibrary> dependencies;
    for (size_t i = 0; i + 1 < files.size(); ++i) {
        Judged& dep = files[i];
        if (loadedByName(dep.needed)) continue;
        SharedLibrary loaded;
        if (!loaded.adopt(loadJudged(dep, flags), dep.resolved + " (needed by " + path + ")", why)) return false;
        dependencies.push_back(std::move(loaded));
    }
    return adopt(loadJudged(files.back(), flags), path, why);
}

bool SharedLibrary::openSystem(const char* name, int flags, Refusal* why) {
    close();
    return adopt(::dlopen(name, flags), name ? name : "", why);
}

bool SharedLibrary::adopt(void* handle, const std::string& named, Refusal* why) {
    handle_ = handle;
    if (!handle_ && why) {
        const char* text = ::dlerror();
        *why = refuse(Kind::Unloadable, "library cannot be loaded: " + named + ": " +
                                            (text ? text : "the dynamic loader refused it"));
    }
    return handle_ != nullptr;
}

void SharedLibrary::close() {
    if (handle_) ::dlclose(std::exchange(handle_, nullptr));
}

}  // namespace loader
