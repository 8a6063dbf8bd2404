// Shared-library loading: the one way page- or platform-named libraries are judged and opened.
#include "shared_library.h"

#include "descriptor.h"
#include "elf_dynamic.h"
#include "host_start.h"
#include "path_text.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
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
// looked up by a name someone else could have changed in between.
std::string folderChainRefusal(const std::string& resolved, const struct stat& file, bool rootAlone) {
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
};

Refusal refuse(Kind kind, std::string text) { return Refusal{kind, std::move(text)}; }

// The code folders as one judgement takes them: the list is built once per library loaded, with
// whatever it needs, and asked for each file and folder.
class CodeList {
public:
    // One not made yet stays on the list (no page can make it): what lies below its name when it
    // is made is as good as what lies below the others.
    CodeList() : folders_(codeFolders(&notMade_)) {}
    // Whether the resolved absolute `path` lies at or below a code folder.
    bool holds(const std::string& path) const {
        for (const CodeFolder& folder : folders_)
            if (atOrBelow(path, folder.path)) return true;
        for (const std::string& folder : notMade_)
            if (atOrBelow(path, folder)) return true;
        return false;
    }
    // Whether it lies in a system folder alone, in no folder a user named.
    bool systemAlone(const std::string& path) const {
        bool system = false;
        for (const CodeFolder& folder : folders_) {
            if (!atOrBelow(path, folder.path)) continue;
            if (!folder.system) return false;
            system = true;
        }
        return system;
    }
    // The dynamic loader's own folders, asked for only when a name is looked up there.
    const std::vector<std::string>& loaderFolders() {
        if (!haveLoaderFolders_) {
            loaderFolders_ = loaderSystemFolders();
            haveLoaderFolders_ = true;
        }
        return loaderFolders_;
    }

private:
    std::vector<std::string> notMade_;  // before folders_: filled while folders_ is made
    std::vector<CodeFolder> folders_;
    std::vector<std::string> loaderFolders_;
    bool haveLoaderFolders_ = false;
};

std::string untrustedText(const std::string& what) {
    return std::string("library is not in a system library folder or a folder listed in ") + kLibraryDirsSetting +
           ": " + what;
}

Refusal judgeOpened(const std::string& path, Naming naming, const CodeList& list, Judged& out);

// Opens `path` once (never blocking on a FIFO or a device) and judges what was opened.
Refusal judge(const std::string& path, Naming naming, const CodeList& list, Judged& out) {
    if (path.empty()) return refuse(Kind::Unsafe, "library path is empty");
    if (path.find('\0') != std::string::npos) return refuse(Kind::Unsafe, "library path holds a NUL byte");
    if (path.front() != '/') return refuse(Kind::Unsafe, "library path is not absolute: " + path);
    out.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (out.fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return refuse(Kind::Missing, "library not found: " + path);
        return refuse(Kind::Unsafe, "library cannot be opened: " + path + ": " + std::strerror(errno));
    }
    return judgeOpened(path, naming, list, out);
}

// Judges the file `out` holds open, named `path` in what the refusal says. Whoever named it, it
// must lie in a code folder: no page can write there.
Refusal judgeOpened(const std::string& path, Naming naming, const CodeList& list, Judged& out) {
    if (::fstat(out.fd.get(), &out.st) != 0 || !S_ISREG(out.st.st_mode))
        return refuse(Kind::Unsafe, "library is not a regular file: " + path);
    if (!openedFileName(out.fd.get(), &out.resolved))
        return refuse(Kind::Unsafe, "library location cannot be read: " + path);
    if (!list.holds(out.resolved)) {
        std::string named = path;
        if (out.resolved != path) named += " (" + out.resolved + ")";
        return refuse(Kind::Untrusted, untrustedText(named));
    }
    // Where the system keeps libraries only root puts them: a page-named file there that the
    // running user owns is not the system's.
    const bool rootAlone = naming == Naming::Page && list.systemAlone(out.resolved);
    if (rootAlone && out.st.st_uid != 0)
        return refuse(Kind::Unsafe, "library in a system library folder is not owned by root: " + path);
    if (!ownedByUs(out.st)) return refuse(Kind::Unsafe, "library is owned by another user: " + path);
    if (writableByOthers(out.st)) return refuse(Kind::Unsafe, "library is writable by group or others: " + path);
    const std::string why = folderChainRefusal(out.resolved, out.st, rootAlone);
    if (!why.empty()) return refuse(Kind::Unsafe, why);
    return Refusal{};
}

// A folder of a search path (or the folder part of a needed name with a slash) as the dynamic
// loader reads it: below the needing library's own folder ($ORIGIN), or an absolute folder.
struct Entry {
    bool origin = false;
    std::string path;  // below $ORIGIN (relative, maybe empty), or absolute
};

// Reads an entry the way the dynamic loader expands it; false with *why when the loader would look
// somewhere this loader cannot judge (the current folder, a folder chosen by the processor).
bool expandEntry(const std::string& text, Entry* out, std::string* why) {
    *out = Entry{};
    if (findLoaderToken(text, "PLATFORM") != std::string::npos) {
        *why = "names $PLATFORM, a folder the processor chooses";
        return false;
    }
    // $ORIGIN only as the whole of the first name: what follows is judged below that folder.
    std::string rest = text;
    if (const size_t origin = findLoaderToken(text, "ORIGIN"); origin == 0) {
        const size_t after = 1 + loaderTokenLength(text, 1, "ORIGIN");
        if (after < text.size() && text[after] != '/') {
            *why = "names $ORIGIN other than at its start";
            return false;
        }
        out->origin = true;
        rest = text.substr(after);
    }
    if (findLoaderToken(rest, "ORIGIN") != std::string::npos) {
        *why = "names $ORIGIN other than at its start";
        return false;
    }
    if (!kLibExpansion && findLoaderToken(rest, "LIB") != std::string::npos) {
        *why = "names $LIB, which this loader cannot expand here";
        return false;
    }
    // Only $LIB is left, which has a value here.
    const std::string expanded = expandLoaderTokens(rest, std::string());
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
// *reached is where the path leads, links resolved as far as they exist and the names still
// missing below (for the code folders to be asked whether they hold it).
std::string searchFolderRefusal(const std::string& path, std::string* reached) {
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
    // Where the path leads from `folder` on: the names not taken yet, read as text.
    auto leadsTo = [&](const std::string& next) {
        std::vector<std::string> parts = at;
        std::vector<std::string> rest = {next};
        rest.insert(rest.end(), todo.rbegin(), todo.rend());
        for (const std::string& name : rest) {
            if (name == "." || name.empty()) continue;
            if (name != "..") {
                parts.push_back(name);
            } else if (!parts.empty()) {
                parts.pop_back();
            }
        }
        std::string text;
        for (const std::string& name : parts) text += "/" + name;
        *reached = text.empty() ? "/" : text;
    };
    *reached = "/";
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
            const int error = errno;
            leadsTo(part);
            if (error != ENOENT) return std::string();  // the dynamic loader cannot look there either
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
        if (!S_ISDIR(entry.st_mode)) {
            leadsTo(part);
            return std::string();  // nothing is found below a file
        }
        folder.reset(::openat(folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        at.push_back(part);
        if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0) return "library folder changed while it was judged: " + shown();
        why = folderRefusal(st, shown(), false);
        if (!why.empty()) return why;
    }
    *reached = shown();
    // Names are looked up in the folder itself: a sticky folder lets others add one.
    if (writableByOthers(st)) return "library folder is writable by group or others: " + shown();
    return featureFolderRefusal(folder.get(), shown(), 0);
}

// A library the dynamic loader will load, judged.
struct Node {
    Judged file;
    std::string named;   // its name in refusals
    DynamicNames names;
    std::string origin;  // the folder the dynamic loader finds it in: what its $ORIGIN names
    long loader = -1;    // the node whose need loaded it first; -1 for the library itself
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
        const std::string file = info.dli_fname;
        struct stat holder {}, started {};
        if (program.empty() || ::stat(file.c_str(), &holder) != 0 || ::stat(program.c_str(), &started) != 0 ||
            !sameFile(holder, started))
            add(file, folderOf(file));
    }
    if (!program.empty()) add(program, folderOf(program));
    return found;
}

// LD_LIBRARY_PATH's entries as the dynamic loader read and splits them; none when it ignores the
// setting (a set-id program) or it is empty.
std::vector<std::string> libraryPathEntries() {
    std::vector<std::string> texts;
    const char* setting = ::getauxval(AT_SECURE) ? nullptr : loaderLibraryPath();
    if (!setting || !*setting) return texts;
    const std::string text(setting);
    for (size_t start = 0;;) {
        const size_t stop = text.find_first_of(":;", start);
        texts.push_back(text.substr(start, stop == std::string::npos ? std::string::npos : stop - start));
        if (stop == std::string::npos) return texts;
        start = stop + 1;
    }
}

// A folder of a search path, as the dynamic loader will look a name up in it: the folder, or why
// it must not be looked in (the current folder, one the processor chooses), told only when a name
// is looked up that far.
struct Search {
    std::string folder;
    std::string refusal;
    std::string label;  // "RUNPATH of ...", for what a refusal says
};

Search searchOfEntry(const std::string& text, const std::string& origin, const std::string& label) {
    Search search{std::string(), std::string(), label};
    Entry entry;
    std::string why;
    if (!expandEntry(text, &entry, &why)) {
        search.refusal = "library search path entry " + why + ": \"" + text + "\" (" + label + ")";
    } else if (entry.origin) {
        search.folder = entry.path.empty() ? origin : joined(origin, entry.path);
    } else {
        search.folder = entry.path;
    }
    return search;
}

// Why a search folder must not be looked in: a folder others could change (searchFolderRefusal),
// or one that is no code folder, where a page could have had a host put a file.
std::string searchFolderJudgement(const std::string& folder, const CodeList& list) {
    std::string reached;
    std::string why = searchFolderRefusal(folder, &reached);
    if (why.empty() && !list.holds(reached))
        why = "library search folder is not in a system library folder or a folder listed in " +
              std::string(kLibraryDirsSetting) + ": " + folder;
    return why;
}

// Whether the file at `path` is one the dynamic loader would take for a bare name: it passes over
// libraries of another class or machine (the i386 ones beside the x86-64 ones) and goes on.
bool loadableHere(const std::string& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && isElfLibrary(fd.get());
}

// Every file the dynamic loader would open to load a library, found as it finds them: breadth
// first, each name needed (or filtered through) once looked up through the needing library's
// RPATH (and those of the libraries that loaded it) when it has no RUNPATH, then LD_LIBRARY_PATH,
// then its RUNPATH, then the system's own folders; a name already loaded is the one loaded. Each
// file found is judged like the library, each folder looked in must be a code folder that only
// root or the running user can change, and a name found nowhere fails the load: the dynamic loader
// is never left to search by itself.
class DependencyWalk {
public:
    explicit DependencyWalk(Naming naming) : naming_(naming) {}

    Refusal run(Judged top, const std::string& named) {
        Node node;
        node.named = named;
        node.origin = folderOf(top.resolved);
        node.file = std::move(top);
        Refusal why = add(std::move(node));
        for (size_t i = 0; why.kind == Kind::None && i < nodes_.size(); ++i) why = visit(i);
        return why;
    }

    const CodeList& list() const { return list_; }
    std::vector<Node>& nodes() { return nodes_; }

private:
    enum class Need { Needed, Filter, Auxiliary };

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

    // The folders a name `index` needs is looked up in, in the dynamic loader's order.
    std::vector<Search> searchOf(size_t index) {
        std::vector<Search> list;
        auto addEntries = [&](const std::vector<std::string>& texts, const std::string& origin, const std::string& label) {
            for (const std::string& text : texts) list.push_back(searchOfEntry(text, origin, label));
        };
        const Node& node = nodes_[index];
        if (!node.names.fromRunpath) {
            // RUNPATH serves the library's own needs alone; without it, its RPATH and those of the
            // libraries that loaded it are searched in turn.
            for (long at = static_cast<long>(index); at >= 0; at = nodes_[at].loader)
                if (!nodes_[at].names.fromRunpath)
                    addEntries(nodes_[at].names.searchPath, nodes_[at].origin, "RPATH of " + nodes_[at].named);
            for (const LoaderRpath& above : loaderRpaths()) addEntries(above.entries, above.origin, "RPATH of " + above.file);
        }
        addEntries(libraryPathEntries(), folderOf(programFile()), "LD_LIBRARY_PATH");
        if (node.names.fromRunpath) addEntries(node.names.searchPath, node.origin, "RUNPATH of " + node.named);
        return list;
    }

    std::string judgedFolder(const std::string& folder) {
        for (const auto& [path, why] : folders_)
            if (path == folder) return why;
        folders_.emplace_back(folder, searchFolderJudgement(folder, list_));
        return folders_.back().second;
    }

    Refusal visit(size_t index) {
        const DynamicNames names = nodes_[index].names;
        if (names.needed.empty() && names.filters.empty() && names.auxiliary.empty()) return Refusal{};
        const std::vector<Search> search = searchOf(index);
        for (const auto& [list, need] : {std::pair<const std::vector<std::string>*, Need>{&names.needed, Need::Needed},
                                         {&names.filters, Need::Filter},
                                         {&names.auxiliary, Need::Auxiliary}}) {
            for (const std::string& name : *list) {
                Refusal why = this->need(index, name, need, search);
                if (why.kind != Kind::None) return why;
            }
        }
        return Refusal{};
    }

    Refusal need(size_t index, const std::string& name, Need need, const std::vector<Search>& search) {
        // Known by that name already: the dynamic loader opens nothing for it.
        if (known_.count(name)) return Refusal{};
        known_.insert(name);
        const std::string user = nodes_[index].named;
        const char* what = need == Need::Needed ? "library dependency" : "library filtee";
        auto missing = [&](const std::string& shown) {
            // An auxiliary filtee found nowhere is left out by the dynamic loader as well.
            if (need == Need::Auxiliary) return Refusal{};
            return refuse(Kind::Missing, std::string(what) + " not found: " + shown + " (needed by " + user + ")");
        };
        if (name.find('/') != std::string::npos) {
            Entry entry;
            std::string why;
            const size_t slash = name.rfind('/');
            if (!expandEntry(name.substr(0, slash + 1), &entry, &why))
                return refuse(Kind::Unsafe, "library needs another by a path that " + why + ": " + name +
                                                " (needed by " + user + ")");
            std::string folder = entry.path;
            if (entry.origin) folder = entry.path.empty() ? nodes_[index].origin : joined(nodes_[index].origin, entry.path);
            const std::string refusal = judgedFolder(folder);
            if (!refusal.empty()) return refuse(Kind::Unsafe, refusal + " (needed by " + user + " as " + name + ")");
            bool found = false;
            Refusal judged = lookUp(folder, name.substr(slash + 1), index, &found);
            if (judged.kind == Kind::None && !found) return missing(name);
            return judged;
        }
        // The dynamic loader expands these in a needed name too, which could then hold a slash.
        for (const char* token : {"ORIGIN", "LIB", "PLATFORM"})
            if (findLoaderToken(name, token) != std::string::npos)
                return refuse(Kind::Unsafe, "library needs another by a name the dynamic loader expands: " + name +
                                                " (needed by " + user + ")");
        if (loadedByName(name)) return Refusal{};
        for (const Search& one : search) {
            if (!one.refusal.empty()) return refuse(Kind::Unsafe, one.refusal);
            const std::string refusal = judgedFolder(one.folder);
            if (!refusal.empty()) return refuse(refusal.find(kLibraryDirsSetting) != std::string::npos ? Kind::Untrusted : Kind::Unsafe,
                                                refusal + " (" + one.label + ")");
            bool found = false;
            Refusal why = lookUp(one.folder, name, index, &found);
            if (why.kind != Kind::None || found) return why;
        }
        // The system's own folders (root's, on the list): its cache is built from them.
        for (const std::string& folder : list_.loaderFolders())
            if (loadableHere(joined(folder, name))) return Refusal{};
        return missing(name);
    }

    // Looks `name` up in `folder` for the node `index` needs it; *found when a file is there.
    Refusal lookUp(const std::string& folder, const std::string& name, size_t index, bool* found) {
        const std::string shown = joined(folder, name);
        Judged dep;
        dep.fd.reset(::open(shown.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        const std::string user = nodes_[index].named;
        if (dep.fd.get() < 0) {
            // The dynamic loader goes on to the next folder as well.
            if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP) return Refusal{};
            return refuse(Kind::Unsafe, "library dependency cannot be opened: " + shown + ": " + std::strerror(errno) +
                                            " (needed by " + user + ")");
        }
        *found = true;
        Refusal why = judgeOpened(shown, naming_, list_, dep);
        if (why.kind != Kind::None) {
            why.text += " (needed by " + user + ")";
            return why;
        }
        // Met before (two libraries need it, or they need each other): loaded once.
        for (const Node& known : nodes_)
            if (sameFile(known.file.st, dep.st)) return Refusal{};
        if (nodes_.size() >= kMostFiles)
            return refuse(Kind::Unloadable, "library needs more than " + std::to_string(kMostFiles - 1) +
                                                " other libraries: " + nodes_[0].named);
        Node node;
        node.named = shown;
        node.loader = static_cast<long>(index);
        node.origin = folder;
        node.file = std::move(dep);
        return add(std::move(node));
    }

    // Far above what any vendor ships with a library.
    static constexpr size_t kMostFiles = 65;
    Naming naming_;
    CodeList list_;
    std::vector<Node> nodes_;
    std::set<std::string> known_;
    std::vector<std::pair<std::string, std::string>> folders_;
};

// Judges `path` and every library the dynamic loader would open with it.
Refusal judgeWithDependencies(const std::string& path, Naming naming, DependencyWalk* walk) {
    Judged file;
    Refusal why = judge(path, naming, walk->list(), file);
    if (why.kind != Kind::None) return why;
    return walk->run(std::move(file), path);
}

// Unresolved symbols are found while loading, as an error the caller reports, never later as the
// end of the process at a first call.
int loadFlags(int flags) { return (flags & ~(RTLD_LAZY | RTLD_NOW)) | RTLD_NOW; }

}  // namespace

bool tellsThePage(const Refusal& why, const std::string& path) {
    if (path.empty()) return false;
    return why.kind == Refusal::Kind::Untrusted || (why.kind == Refusal::Kind::Unsafe && path.front() == '/') ||
           // A bare name was looked for where the system's loader looks: found nowhere, it says so.
           (why.kind == Refusal::Kind::Missing && path.find('/') == std::string::npos);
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

std::string findByName(const std::string& name, Refusal* why) {
    Refusal refusal;
    std::string found;
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
        refusal = refuse(Kind::Unsafe, "library name is no bare file name: " + name);
    } else {
        CodeList list;
        std::vector<std::string> folders;
        for (const std::string& text : libraryPathEntries()) {
            const Search search = searchOfEntry(text, folderOf(programFile()), "LD_LIBRARY_PATH");
            if (!search.refusal.empty()) {
                refusal = refuse(Kind::Unsafe, search.refusal);
                break;
            }
            const std::string judged = searchFolderJudgement(search.folder, list);
            if (!judged.empty()) {
                refusal = refuse(Kind::Unsafe, judged + " (LD_LIBRARY_PATH)");
                break;
            }
            if (loadableHere(joined(search.folder, name))) {
                found = joined(search.folder, name);
                break;
            }
        }
        // Then where the dynamic loader looks by itself: the same folders the dependency walk
        // takes a needed name from (its own, /usr/local/lib and every folder ld.so.conf names).
        if (refusal.kind == Kind::None && found.empty())
            for (const std::string& folder : list.loaderFolders())
                if (loadableHere(joined(folder, name))) {
                    found = joined(folder, name);
                    break;
                }
        if (refusal.kind == Kind::None && found.empty())
            refusal = refuse(Kind::Missing, "library not found in LD_LIBRARY_PATH or the system's library folders: " + name);
    }
    if (why) *why = std::move(refusal);
    return found;
}

std::string loadedFileName(const char* loaderName) {
    if (!loaderName) return std::string();
    const std::string real = core::realPath(loaderName);
    return real.empty() ? std::string(loaderName) : real;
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

// The library is loaded where it lies, by the real path its open descriptor was judged under, so
// that its $ORIGIN, dladdr and the libraries it opens later see its own folder. That path is a
// name looked up again, but only in code folders: no page can write there (every writer of every
// host refuses them and the folders on their way), and the judgement found every folder of the
// path and the file itself changeable by root and the running user alone. What was judged is what
// the dynamic loader finds, unless root or the user's own programs change it in between; the walk
// left no name for the dynamic loader to search for outside the folders it judged.
bool SharedLibrary::open(const std::string& path, Naming naming, int flags, Refusal* why) {
    close();
    DependencyWalk walk(naming);
    Refusal refusal = judgeWithDependencies(path, naming, &walk);
    if (refusal.kind != Kind::None) {
        if (why) *why = std::move(refusal);
        return false;
    }
    return adopt(::dlopen(walk.nodes().front().file.resolved.c_str(), loadFlags(flags)), path, why);
}

bool SharedLibrary::openByName(const std::string& name, Naming naming, int flags, Refusal* why) {
    close();
    // Known by that name already (a library the program loaded): the dynamic loader hands that one
    // back without looking anywhere, and RTLD_NOLOAD loads nothing new.
    if (!name.empty() && name.find('/') == std::string::npos && loadedByName(name))
        return adopt(::dlopen(name.c_str(), loadFlags(flags) | RTLD_NOLOAD), name, why);
    Refusal refusal;
    const std::string found = findByName(name, &refusal);
    if (found.empty()) {
        if (why) *why = std::move(refusal);
        return false;
    }
    return open(found, naming, flags, why);
}

bool SharedLibrary::openSystem(const char* name, int flags, Refusal* why) {
    close();
    return adopt(::dlopen(name, loadFlags(flags)), name ? name : "", why);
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
