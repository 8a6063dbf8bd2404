#include "shared_library.h"

#include <elf.h>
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

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int take() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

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

bool isElfLibrary(int fd) {
#if defined(__LP64__)
    Elf64_Ehdr header{};
    constexpr unsigned char kClass = ELFCLASS64;
#else
    Elf32_Ehdr header{};
    constexpr unsigned char kClass = ELFCLASS32;
#endif
    if (::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return false;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return false;
#if defined(__x86_64__)
    constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__i386__)
    constexpr uint16_t kMachine = EM_386;
#elif defined(__aarch64__)
    constexpr uint16_t kMachine = EM_AARCH64;
#else
    const uint16_t kMachine = header.e_machine;
#endif
    return header.e_ident[EI_CLASS] == kClass && header.e_type == ET_DYN && header.e_machine == kMachine;
}

// A library file judged sound, held open.
struct Judged {
    Descriptor fd;
    struct stat st {};
    std::string resolved;
};

Refusal refuse(Kind kind, std::string text) { return Refusal{kind, std::move(text)}; }

// Opens `path` once (never blocking on a FIFO or a device) and judges what was opened.
Refusal judge(const std::string& path, Naming naming, Judged& out) {
    if (path.empty()) return refuse(Kind::Unsafe, "library path is empty");
    if (path.find('\0') != std::string::npos) return refuse(Kind::Unsafe, "library path holds a NUL byte");
    if (path.front() != '/') return refuse(Kind::Unsafe, "library path is not absolute: " + path);
    out.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (out.fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return refuse(Kind::Unsafe, "library not found: " + path);
        return refuse(Kind::Unsafe, "library cannot be opened: " + path + ": " + std::strerror(errno));
    }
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
    const std::string why = folderChainRefusal(out.resolved, out.st, rootAlone);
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

}  // namespace

Refusal judgeLibrary(const std::string& path, Naming naming) {
    Judged file;
    return judge(path, naming, file);
}

bool probeLibrary(const std::string& path, Naming naming, Refusal* why) {
    Judged file;
    Refusal refusal = judge(path, naming, file);
    if (refusal.kind == Kind::None && !isElfLibrary(file.fd.get()))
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
    Judged file;
    Refusal refusal = judge(path, naming, file);
    if (refusal.kind != Kind::None) {
        if (why) *why = std::move(refusal);
        return false;
    }
    HeldFiles& held = heldFiles();
    const int through = held.choose(file);
    const bool own = through == file.fd.get();
    if (!adopt(::dlopen(descriptorName(through).c_str(), flags), path, why)) return false;
    if (own) held.keep(file);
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
