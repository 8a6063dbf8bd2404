#include "shared_library.h"

#include "descriptor.h"
#include "elf_dynamic.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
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

// The names the dynamic loader knows libraries loaded through a private folder by, and the files
// they were judged as. Never destroyed: libraries stay loaded until the process ends.
class LoadedNames {
public:
    void add(const std::string& name, const std::string& file) {
        std::lock_guard<std::mutex> lock(mutex_);
        files_[name] = file;
    }
    std::string fileOf(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = files_.find(name);
        return it == files_.end() ? name : it->second;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> files_;
};

LoadedNames& loadedNames() {
    static LoadedNames* names = new LoadedNames;
    return *names;
}

// What this system's dynamic loader puts for $LIB: Debian's multiarch folder of the machine.
#if defined(__x86_64__)
constexpr const char* kLibToken = "lib/x86_64-linux-gnu";
#elif defined(__i386__)
constexpr const char* kLibToken = "lib/i386-linux-gnu";
#elif defined(__aarch64__)
constexpr const char* kLibToken = "lib/aarch64-linux-gnu";
#else
constexpr const char* kLibToken = nullptr;
#endif

// A folder of a search path (or the folder part of a needed name with a slash) as the dynamic
// loader reads it: below the needing library's own folder ($ORIGIN), or an absolute folder.
struct Entry {
    bool origin = false;
    std::string path;  // below $ORIGIN (relative, maybe empty), or absolute
};

// The length of the token `name` ("ORIGIN") at text[at], just after a '$', as the dynamic loader
// reads it: "$NAME" not followed by a letter, digit or '_', or "${NAME}"; 0 when it is not there.
size_t tokenLength(const std::string& text, size_t at, const char* name) {
    const size_t n = std::strlen(name);
    if (at < text.size() && text[at] == '{')
        return text.compare(at + 1, n, name) == 0 && at + 1 + n < text.size() && text[at + 1 + n] == '}' ? n + 2 : 0;
    if (text.compare(at, n, name) != 0) return 0;
    const size_t next = at + n;
    if (next < text.size() && (std::isalnum(static_cast<unsigned char>(text[next])) || text[next] == '_')) return 0;
    return n;
}

// Reads an entry the way the dynamic loader expands it; false with *why when the loader would look
// somewhere this loader cannot judge (the current folder, a folder chosen by the processor).
bool expandEntry(const std::string& text, Entry* out, std::string* why) {
    *out = Entry{};
    std::string expanded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '$') {
            expanded += text[i];
            continue;
        }
        if (size_t n = tokenLength(text, i + 1, "ORIGIN")) {
            const size_t after = i + 1 + n;
            if (i != 0 || (after < text.size() && text[after] != '/')) {
                *why = "names $ORIGIN other than at its start";
                return false;
            }
            out->origin = true;
            i = after - 1;
        } else if (size_t lib = tokenLength(text, i + 1, "LIB")) {
            if (!kLibToken) {
                *why = "names $LIB, which this loader cannot expand here";
                return false;
            }
            expanded += kLibToken;
            i += lib;
        } else if (tokenLength(text, i + 1, "PLATFORM")) {
            *why = "names $PLATFORM, a folder the processor chooses";
            return false;
        } else {
            expanded += '$';
        }
    }
    if (out->origin) {
        size_t start = 0;
        while (start < expanded.size() && expanded[start] == '/') ++start;
        out->path = expanded.substr(start);
    } else if (expanded.empty() || expanded.front() != '/') {
        *why = "is relative to the current folder";
        return false;
    } else {
        out->path = expanded;
    }
    return true;
}

std::string folderOf(const std::string& resolved) {
    const size_t slash = resolved.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : resolved.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joined(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::vector<std::string> pathParts(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// Folders the dynamic loader also looks in below every folder of a search path, for libraries
// built for this processor's features.
constexpr const char* kFeatureFolders[] = {"glibc-hwcaps", "x86-64-v2", "x86-64-v3", "x86-64-v4", "tls",
                                           "haswell", "xeon_phi", "avx512_1", "x86_64", "i386", "i486",
                                           "i586", "i686", "sse2"};
constexpr int kFeatureDepth = 4;

std::string featureFolderRefusal(int folder, const std::string& shown, int depth) {
    if (depth >= kFeatureDepth) return std::string();
    for (const char* name : kFeatureFolders) {
        struct stat st {};
        if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string path = joined(shown, name);
        if (S_ISLNK(st.st_mode)) return "library search folder holds a link where the dynamic loader also looks: " + path;
        if (!S_ISDIR(st.st_mode)) continue;
        if (!ownedByUs(st)) return "library folder is owned by another user: " + path;
        if (writableByOthers(st)) return "library folder is writable by group or others: " + path;
        Descriptor below(::openat(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (below.get() < 0) return "library folder changed while it was judged: " + path;
        std::string why = featureFolderRefusal(below.get(), path, depth + 1);
        if (!why.empty()) return why;
    }
    return std::string();
}

// Why the dynamic loader must not look names up in the absolute folder `path` itself: it opens
// what it finds there by name, so the folder, every folder and link on the way to it and the
// folders below it that it also searches must be ones only root or the running user can change.
// A folder that does not exist is judged by the deepest one that does: nobody else may make it.
std::string searchFolderRefusal(const std::string& path) {
    std::vector<std::string> parts = pathParts(path);
    std::vector<std::string> todo(parts.rbegin(), parts.rend());  // the next part last
    Descriptor folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> at;  // where `folder` lies
    auto shown = [&] {
        std::string text;
        for (const std::string& part : at) text += "/" + part;
        return text.empty() ? std::string("/") : text;
    };
    struct stat st {};
    if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0) return "library folder not found: /";
    std::string why = folderRefusal(st, "/", false);
    if (!why.empty()) return why;
    int links = 0;
    while (!todo.empty()) {
        const std::string part = todo.back();
        todo.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            if (at.empty()) continue;
            folder.reset(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            at.pop_back();
            if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0) return "library folder changed while it was judged: " + shown();
            continue;
        }
        struct stat entry {};
        if (::fstatat(folder.get(), part.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return std::string();  // the dynamic loader cannot look there either
            if (writableByOthers(st))
                return "library search folder does not exist and others may make it in: " + shown();
            return std::string();
        }
        // In a sticky folder others can write, only what root or the running user owns stays put.
        if (writableByOthers(st) && !ownedByUs(entry))
            return "library folder is owned by another user: " + joined(shown(), part);
        if (S_ISLNK(entry.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(folder.get(), part.c_str(), target, sizeof target);
            if (n <= 0 || static_cast<size_t>(n) >= sizeof target || ++links > 40)
                return "library search folder's links cannot be followed: " + path;
            const std::string text(target, static_cast<size_t>(n));
            const std::vector<std::string> more = pathParts(text);
            todo.insert(todo.end(), more.rbegin(), more.rend());
            if (text.front() == '/') {
                folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                at.clear();
                if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0) return "library folder not found: /";
            }
            continue;
        }
        if (!S_ISDIR(entry.st_mode)) return std::string();  // nothing is found below a file
        folder.reset(::openat(folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        at.push_back(part);
        if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0) return "library folder changed while it was judged: " + shown();
        why = folderRefusal(st, shown(), false);
        if (!why.empty()) return why;
    }
    // Names are looked up in the folder itself: a sticky folder lets others add one.
    if (writableByOthers(st)) return "library folder is writable by group or others: " + shown();
    return featureFolderRefusal(folder.get(), shown(), 0);
}

// A place in the private folder a library is loaded through, relative to the folder the library
// itself is found in there: how many folders up, then down.
struct Place {
    size_t ups = 0;
    std::vector<std::string> parts;
};

Place placeBelow(Place place, const std::string& relative) {
    for (const std::string& part : pathParts(relative)) {
        if (part == ".") continue;
        if (part != "..") {
            place.parts.push_back(part);
        } else if (!place.parts.empty()) {
            place.parts.pop_back();
        } else {
            ++place.ups;
        }
    }
    return place;
}

// Where the dynamic loader finds a library, and so what its $ORIGIN names.
struct Origin {
    bool isPrivate = true;  // through the private folder: a link to the file judged
    int folder = -1;        // private: the folder the file was judged in
    Place place;            // private: its folder in the private folder
    std::string real;       // otherwise: the folder the dynamic loader opens it in by name
    std::string shown;      // the folder, for what a refusal says
};

// A folder the dynamic loader looks a name up in.
struct Where {
    bool isPrivate = true;
    int folder = -1;
    std::string below;  // private: below `folder`
    Place place;        // private: the same folder in the private folder
    std::string real;   // otherwise: the folder itself
    std::string shown;
};

Where locate(const Entry& entry, const Origin& owner) {
    Where where;
    if (!entry.origin) {
        where.isPrivate = false;
        where.real = entry.path;
    } else if (owner.isPrivate) {
        where.folder = owner.folder;
        where.below = entry.path;
        where.place = placeBelow(owner.place, entry.path);
        where.shown = entry.path.empty() ? owner.shown : joined(owner.shown, entry.path);
        return where;
    } else {
        where.isPrivate = false;
        where.real = entry.path.empty() ? owner.real : joined(owner.real, entry.path);
    }
    where.shown = where.real;
    return where;
}

// A library the dynamic loader will load, judged.
struct Node {
    Judged file;
    std::string named;  // its name in refusals
    DynamicNames names;
    Origin origin;
    long loader = -1;  // the node whose need loaded it first; -1 for the library itself
};

// A link the private folder holds: the dynamic loader looks `name` up in `folder` there.
struct LinkPlan {
    Place folder;
    std::string name;
    size_t node;
};

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the dynamic loader already has a library known by `name`: it would use that one.
bool loadedByName(const std::string& name) {
    void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

// The program's own file: its folder is what $ORIGIN names in LD_LIBRARY_PATH.
std::string programFile() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

// A library this code loads is loaded, in the dynamic loader's terms, by the object holding this
// code, which the program loaded: when a library has no RUNPATH, their RPATHs are searched after
// its own and those of the libraries that loaded it. Each with the folder its $ORIGIN names.
struct LoaderRpath {
    std::vector<std::string> entries;
    std::string origin;
    std::string file;
};

std::vector<LoaderRpath> loaderRpaths() {
    std::vector<LoaderRpath> found;
    auto add = [&](const std::string& file, const std::string& origin) {
        Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        DynamicNames names;
        if (fd.get() < 0 || readDynamicNames(fd.get(), &names) != DynamicRead::Read || names.fromRunpath ||
            names.searchPath.empty())
            return;
        found.push_back(LoaderRpath{names.searchPath, origin, file});
    };
    Dl_info info{};
    const std::string program = programFile();
    if (::dladdr(reinterpret_cast<void*>(&loaderRpaths), &info) && info.dli_fname && info.dli_fname[0] == '/') {
        const std::string file = loadedNames().fileOf(info.dli_fname);
        struct stat holder {}, started {};
        if (program.empty() || ::stat(file.c_str(), &holder) != 0 || ::stat(program.c_str(), &started) != 0 ||
            !sameFile(holder, started))
            add(file, folderOf(info.dli_fname));
    }
    if (!program.empty()) add(program, folderOf(program));
    return found;
}

// Every file the dynamic loader would open to load a library, found as it finds them: breadth
// first, each name needed once looked up through the needing library's RPATH (and those of the
// libraries that loaded it) when it has no RUNPATH, then LD_LIBRARY_PATH, then its RUNPATH; a name
// already loaded, or found nowhere there, is the system's. Each file is judged like the library.
// What is found beside a library through $ORIGIN is loaded through links in a private folder, so
// the dynamic loader reaches only the files judged there; a folder it would look names up in by
// itself must be one only root or the running user can change.
class DependencyWalk {
public:
    explicit DependencyWalk(Naming naming) : naming_(naming) {}

    Refusal run(Judged top, const std::string& named) {
        Node node;
        node.named = named;
        node.origin.folder = top.folder.get();
        node.origin.shown = folderOf(top.resolved);
        node.file = std::move(top);
        links_.push_back(LinkPlan{Place{}, baseOf(node.file.resolved), 0});
        Refusal why = add(std::move(node));
        for (size_t i = 0; why.kind == Kind::None && i < nodes_.size(); ++i) why = visit(i);
        // Above the root folder the private folder could not stand for the real ones.
        if (why.kind == Kind::None && mostUps_ > pathParts(nodes_[0].origin.shown).size())
            why = refuse(Kind::Unsafe, "library search path climbs above the root folder: " + nodes_[0].named);
        return why;
    }

    std::vector<Node>& nodes() { return nodes_; }
    const std::vector<LinkPlan>& links() const { return links_; }
    // How far above the library's own folder the dynamic loader may look in the private folder.
    size_t mostUps() const { return mostUps_; }

private:
    struct Search {
        Entry entry;
        Origin owner;
        std::string label;  // "RUNPATH of ...", for what a refusal says
    };

    Refusal add(Node node) {
        switch (readDynamicNames(node.file.fd.get(), &node.names)) {
        case DynamicRead::NotElf:
            // The library itself: the dynamic loader says what is wrong with it.
            if (!nodes_.empty())
                return refuse(Kind::Unloadable, "library dependency is not a shared library of this machine: " + node.named);
            break;
        case DynamicRead::Malformed:
            return refuse(Kind::Unloadable, "library's dynamic section cannot be read: " + node.named);
        case DynamicRead::Read:
            break;
        }
        if (!node.names.soname.empty()) known_.insert(node.names.soname);
        nodes_.push_back(std::move(node));
        return Refusal{};
    }

    Refusal entryRefusal(const std::string& text, const std::string& why, const std::string& label) {
        return refuse(Kind::Unsafe, "library search path entry " + why + ": \"" + text + "\" (" + label + ")");
    }

    // The folders a name `index` needs is looked up in, in the dynamic loader's order; the ones
    // it looks in by itself judged first.
    Refusal searchOf(size_t index, std::vector<Search>* list) {
        auto addEntries = [&](const std::vector<std::string>& texts, const Origin& owner, const std::string& label) {
            for (const std::string& text : texts) {
                Search search{Entry{}, owner, label};
                std::string why;
                if (!expandEntry(text, &search.entry, &why)) return entryRefusal(text, why, label);
                list->push_back(std::move(search));
            }
            return Refusal{};
        };
        const Node& node = nodes_[index];
        Refusal why;
        if (!node.names.fromRunpath) {
            // RUNPATH serves the library's own needs alone; without it, its RPATH and those of the
            // libraries that loaded it are searched in turn.
            for (long at = static_cast<long>(index); at >= 0 && why.kind == Kind::None; at = nodes_[at].loader)
                if (!nodes_[at].names.fromRunpath)
                    why = addEntries(nodes_[at].names.searchPath, nodes_[at].origin, "RPATH of " + nodes_[at].named);
            for (const LoaderRpath& above : loaderRpaths()) {
                if (why.kind != Kind::None) break;
                Origin owner;
                owner.isPrivate = false;
                owner.real = above.origin;
                owner.shown = above.origin;
                why = addEntries(above.entries, owner, "RPATH of " + above.file);
            }
        }
        if (why.kind == Kind::None && !::getauxval(AT_SECURE)) {
            if (const char* setting = std::getenv("LD_LIBRARY_PATH")) {
                Origin program;
                program.isPrivate = false;
                program.real = folderOf(programFile());
                program.shown = program.real;
                std::vector<std::string> texts;
                const std::string text(setting);
                for (size_t start = 0;;) {
                    const size_t stop = text.find_first_of(":;", start);
                    texts.push_back(text.substr(start, stop == std::string::npos ? std::string::npos : stop - start));
                    if (stop == std::string::npos) break;
                    start = stop + 1;
                }
                if (!text.empty()) why = addEntries(texts, program, "LD_LIBRARY_PATH");
            }
        }
        if (why.kind == Kind::None && node.names.fromRunpath)
            why = addEntries(node.names.searchPath, node.origin, "RUNPATH of " + node.named);
        if (why.kind != Kind::None) return why;
        for (const Search& search : *list) {
            const Where where = locate(search.entry, search.owner);
            if (where.isPrivate) {
                if (where.place.ups > mostUps_) mostUps_ = where.place.ups;
                continue;
            }
            std::string refusal = judgedFolder(where.real);
            if (!refusal.empty()) return refuse(Kind::Unsafe, refusal + " (" + search.label + ")");
        }
        return Refusal{};
    }

    std::string judgedFolder(const std::string& folder) {
        for (const auto& [path, why] : folders_)
            if (path == folder) return why;
        folders_.emplace_back(folder, searchFolderRefusal(folder));
        return folders_.back().second;
    }

    Refusal visit(size_t index) {
        if (nodes_[index].names.needed.empty()) return Refusal{};
        std::vector<Search> search;
        Refusal why = searchOf(index, &search);
        if (why.kind != Kind::None) return why;
        const std::vector<std::string> needed = nodes_[index].names.needed;
        for (const std::string& name : needed) {
            why = need(index, name, search);
            if (why.kind != Kind::None) return why;
        }
        return Refusal{};
    }

    Refusal need(size_t index, const std::string& name, const std::vector<Search>& search) {
        // Known by that name already: the dynamic loader opens nothing for it.
        if (known_.count(name)) return Refusal{};
        known_.insert(name);
        const std::string user = nodes_[index].named;
        if (name.find('/') != std::string::npos) {
            Entry entry;
            std::string why;
            const size_t slash = name.rfind('/');
            if (!expandEntry(name.substr(0, slash + 1), &entry, &why))
                return refuse(Kind::Unsafe, "library needs another by a path that " + why + ": " + name +
                                                " (needed by " + user + ")");
            const Where where = locate(entry, nodes_[index].origin);
            if (where.isPrivate) {
                if (where.place.ups > mostUps_) mostUps_ = where.place.ups;
            } else {
                const std::string refusal = judgedFolder(where.real);
                if (!refusal.empty()) return refuse(Kind::Unsafe, refusal + " (needed by " + user + " as " + name + ")");
            }
            bool found = false;
            Refusal refusal = lookUp(where, name.substr(slash + 1), index, &found);
            if (refusal.kind == Kind::None && !found)
                refusal = refuse(Kind::Missing, "library dependency not found: " + name + " (needed by " + user + ")");
            return refusal;
        }
        // The dynamic loader expands these in a needed name too, which could then hold a slash.
        for (size_t dollar = name.find('$'); dollar != std::string::npos; dollar = name.find('$', dollar + 1))
            for (const char* token : {"ORIGIN", "LIB", "PLATFORM"})
                if (tokenLength(name, dollar + 1, token))
                    return refuse(Kind::Unsafe, "library needs another by a name the dynamic loader expands: " + name +
                                                    " (needed by " + user + ")");
        // Searched nowhere but the system's folders: nothing to judge, and no need to ask the
        // dynamic loader (which would search for it) whether it has it already.
        if (search.empty() || loadedByName(name)) return Refusal{};
        for (const Search& one : search) {
            bool found = false;
            Refusal why = lookUp(locate(one.entry, one.owner), name, index, &found);
            if (why.kind != Kind::None || found) return why;
        }
        return Refusal{};  // the system's
    }

    // Looks `name` up in `where` for the node `index` needs it; *found when a file is there.
    Refusal lookUp(const Where& where, const std::string& name, size_t index, bool* found) {
        const std::string shown = joined(where.shown, name);
        Judged dep;
        dep.needed = name;
        if (where.isPrivate) {
            const std::string relative = where.below.empty() ? name : joined(where.below, name);
            dep.fd.reset(::openat(where.folder, relative.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        } else {
            dep.fd.reset(::open(shown.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        }
        const std::string user = nodes_[index].named;
        if (dep.fd.get() < 0) {
            // The dynamic loader goes on to the next folder as well.
            if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP) return Refusal{};
            return refuse(Kind::Unsafe, "library dependency cannot be opened: " + shown + ": " + std::strerror(errno) +
                                            " (needed by " + user + ")");
        }
        *found = true;
        Refusal why = judgeOpened(shown, naming_, dep);
        if (why.kind != Kind::None) {
            why.text += " (needed by " + user + ")";
            return why;
        }
        // Met before (two libraries need it, or they need each other): loaded once, found by
        // the dynamic loader wherever it is looked for.
        for (size_t known = 0; known < nodes_.size(); ++known) {
            if (!sameFile(nodes_[known].file.st, dep.st)) continue;
            if (where.isPrivate) links_.push_back(LinkPlan{where.place, name, known});
            return Refusal{};
        }
        if (nodes_.size() >= kMostFiles)
            return refuse(Kind::Unloadable, "library needs more than " + std::to_string(kMostFiles - 1) +
                                                " other libraries: " + nodes_[0].named);
        Node node;
        node.named = shown;
        node.loader = static_cast<long>(index);
        if (where.isPrivate) {
            node.origin.folder = dep.folder.get();
            node.origin.place = where.place;
            node.origin.shown = folderOf(dep.resolved);
            links_.push_back(LinkPlan{where.place, name, nodes_.size()});
        } else {
            node.origin.isPrivate = false;
            node.origin.real = where.real;
            node.origin.shown = where.real;
        }
        node.file = std::move(dep);
        return add(std::move(node));
    }

    // Far above what any vendor ships with a library.
    static constexpr size_t kMostFiles = 65;
    Naming naming_;
    std::vector<Node> nodes_;
    std::vector<LinkPlan> links_;
    std::set<std::string> known_;
    std::vector<std::pair<std::string, std::string>> folders_;
    size_t mostUps_ = 0;
};

// Judges `path` and every library the dynamic loader would open with it.
Refusal judgeWithDependencies(const std::string& path, Naming naming, DependencyWalk* walk) {
    Judged file;
    Refusal why = judge(path, naming, file);
    if (why.kind != Kind::None) return why;
    return walk->run(std::move(file), path);
}

// Where each load gets its private folder: /tmp/tandril-loader-<uid>, the running user's alone
// (mode 0700) and kept, so that no one else can ever make a name in it: the dynamic loader may
// later expand a loaded library's $ORIGIN to a folder that was there. Each load gets a new folder
// in it, removed once the library is loaded. When another user holds that name, a folder of the
// process's own serves, removed when the process ends.
class PrivateFolders {
public:
    std::string make(std::string* why) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (root_.empty() || !ours(root_)) root_ = findRoot(why);
        if (root_.empty()) return std::string();
        std::string name = root_ + "/XXXXXX";
        if (!::mkdtemp(name.data())) {
            *why = "a private folder for loading libraries cannot be made in " + root_ + ": " + std::strerror(errno);
            return std::string();
        }
        return name;
    }
    static PrivateFolders& privateFolders() {
        static PrivateFolders* folders = new PrivateFolders;
        return *folders;
    }

private:
    // A real folder the running user owns that no one else may enter or write.
    static bool ours(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && !(st.st_mode & 077);
    }

    std::string findRoot(std::string* why) {
        const std::string shared = "/tmp/tandril-loader-" + std::to_string(::geteuid());
        if ((::mkdir(shared.c_str(), 0700) == 0 || errno == EEXIST) && ours(shared)) return shared;
        if (!own_.empty()) return ours(own_) ? own_ : std::string();
        char name[] = "/tmp/tandril-loader-XXXXXX";
        if (!::mkdtemp(name)) {
            *why = std::string("a private folder for loading libraries cannot be made: ") + std::strerror(errno);
            return std::string();
        }
        own_ = name;
        owner_ = ::getpid();
        std::atexit([] {
            // A child that ends through exit() leaves its parent's folder alone.
            PrivateFolders& folders = privateFolders();
            if (::getpid() == folders.owner_) ::rmdir(folders.own_.c_str());
        });
        return own_;
    }

    std::mutex mutex_;
    std::string root_;
    std::string own_;
    pid_t owner_ = 0;
};

// The private folder of one load: the links laid out as the walk found the files, removed again
// when it goes.
class LoadFolder {
public:
    ~LoadFolder() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            ::unlinkat(folder_.get(), it->first.c_str(), it->second ? AT_REMOVEDIR : 0);
        folder_.reset();
        if (!path_.empty()) ::rmdir(path_.c_str());
    }

    // Lays the walk's links out; the path to load the library through, or a refusal.
    Refusal lay(DependencyWalk& walk, std::string* top) {
        std::string why;
        path_ = PrivateFolders::privateFolders().make(&why);
        if (path_.empty()) return refuse(Kind::Unloadable, why);
        folder_.reset(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder_.get() < 0) return refuse(Kind::Unloadable, "a private folder for loading libraries cannot be opened: " + path_);
        // The library's own folder lies as deep in the private folder as the library's search paths
        // climb above it, under the names its real folders have, so that "$ORIGIN/../x" and
        // "$ORIGIN/../<its folder's name>/x" name one folder there as they do beside the library.
        std::vector<Node>& nodes = walk.nodes();
        const std::vector<std::string> real = pathParts(folderOf(nodes[0].file.resolved));
        const std::vector<std::string> base(real.end() - static_cast<long>(walk.mostUps()), real.end());
        for (const LinkPlan& link : walk.links()) {
            std::vector<std::string> parts(base.begin(), base.end() - static_cast<long>(link.folder.ups));
            parts.insert(parts.end(), link.folder.parts.begin(), link.folder.parts.end());
            std::string relative;
            for (const std::string& part : parts) {
                relative = joined(relative, part);
                if (::mkdirat(folder_.get(), relative.c_str(), 0700) == 0) {
                    made_.emplace_back(relative, true);
                } else if (errno != EEXIST || !isFolder(relative)) {
                    return layoutRefusal(relative, nodes[link.node]);
                }
            }
            const std::string name = joined(relative, link.name);
            const Judged& file = nodes[link.node].file;
            if (::symlinkat(descriptorName(file.fd.get()).c_str(), folder_.get(), name.c_str()) == 0) {
                made_.emplace_back(name, false);
            } else {
                struct stat there {};
                if (errno != EEXIST || ::fstatat(folder_.get(), name.c_str(), &there, 0) != 0 || !sameFile(there, file.st))
                    return layoutRefusal(name, nodes[link.node]);
            }
            if (&link == &walk.links().front()) *top = joined(path_, name);
        }
        return Refusal{};
    }

    // Records the names the dynamic loader gave the libraries it loaded through this folder.
    void remember(void* handle, DependencyWalk& walk) {
        struct link_map* map = nullptr;
        if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return;
        while (map->l_prev) map = map->l_prev;
        const std::string prefix = path_ + "/";
        for (; map; map = map->l_next) {
            if (!map->l_name || std::strncmp(map->l_name, prefix.c_str(), prefix.size()) != 0) continue;
            struct stat st {};
            if (::stat(map->l_name, &st) != 0) continue;
            for (const Node& node : walk.nodes())
                if (sameFile(node.file.st, st)) loadedNames().add(map->l_name, node.file.resolved);
        }
    }

private:
    bool isFolder(const std::string& relative) {
        struct stat st {};
        return ::fstatat(folder_.get(), relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    Refusal layoutRefusal(const std::string& relative, const Node& node) {
        return refuse(Kind::Unloadable, "library dependencies cannot be laid out as the dynamic loader would find them: " +
                                            relative + " (" + node.named + ")");
    }

    std::string path_;
    Descriptor folder_;
    std::vector<std::pair<std::string, bool>> made_;  // in the order made; true for a folder
};

}  // namespace

bool tellsThePage(const Refusal& why, const std::string& path) {
    return why.kind == Refusal::Kind::Untrusted ||
           (why.kind == Refusal::Kind::Unsafe && !path.empty() && path.front() == '/');
}

Refusal judgeLibrary(const std::string& path, Naming naming) {
    DependencyWalk walk(naming);
    return judgeWithDependencies(path, naming, &walk);
}

bool probeLibrary(const std::string& path, Naming naming, Refusal* why) {
    DependencyWalk walk(naming);
    Refusal refusal = judgeWithDependencies(path, naming, &walk);
    if (refusal.kind == Kind::None && !isElfLibrary(walk.nodes().front().file.fd.get()))
        refusal = refuse(Kind::Unloadable, "not a shared library of this machine: " + path);
    const bool ok = refusal.kind == Kind::None;
    if (why) *why = std::move(refusal);
    return ok;
}

std::string loadedFileName(const char* loaderName) {
    if (!loaderName) return std::string();
    return loadedNames().fileOf(loaderName);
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
    DependencyWalk walk(naming);
    Refusal refusal = judgeWithDependencies(path, naming, &walk);
    LoadFolder folder;
    std::string through;
    if (refusal.kind == Kind::None) refusal = folder.lay(walk, &through);
    if (refusal.kind != Kind::None) {
        if (why) *why = std::move(refusal);
        return false;
    }
    if (!adopt(::dlopen(through.c_str(), flags), path, why)) {
        // The dynamic loader names the link it was given; the page knows the library by its path.
        if (why)
            for (size_t at = 0; (at = why->text.find(through, at)) != std::string::npos; at += path.size())
                why->text.replace(at, through.size(), path);
        return false;
    }
    folder.remember(handle_, walk);
    return true;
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
