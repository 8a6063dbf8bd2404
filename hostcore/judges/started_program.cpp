// Started programs: what a host starts is opened once, judged through what was opened, and
// started from that.
#include "started_program.h"

#include "folder_walk.h"
#include "path_text.h"
#include "served_user.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>

namespace loader {

StartRule StartRule::forPage() {
    StartRule rule;
    if (::geteuid() != 0) return rule;
    rule.ownLinksOnly = true;
    rule.rootOnly = !servedAccount().sudo;
    return rule;
}

StartRule StartRule::forHost() {
    StartRule rule;
    if (::geteuid() != 0) return rule;
    rule.ownLinksOnly = true;
    rule.rootOnly = true;
    return rule;
}

namespace {

// Links the kernel follows on one path before it gives up (ELOOP).
constexpr int kMostLinks = 40;
// Levels of interpreters the kernel starts a script through before it gives up.
constexpr int kMostInterpreters = 4;
// What the kernel reads of a script's first line (BINPRM_BUF_SIZE).
constexpr size_t kScriptHead = 256;

std::string below(const std::string& folder, const std::string& name) {
    return (folder == "/" ? std::string() : folder) + "/" + name;
}

std::string shownFolder(int fd) {
    const std::string path = descriptorPath(fd);
    return path.empty() ? std::string("a folder") : path;
}

// Whether an access ACL lets others than the owning group write: the group bits are then its mask.
bool hasAccessAcl(int fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::getxattr(self.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
}

// Whether an account other than root may write to the entry `st` open as `fd`: the others' write
// bit, or the group's for a group other than root's (or with an ACL, whose named users the group
// bits then stand for).
bool othersMayWrite(int fd, const struct stat& st) {
    if (st.st_mode & S_IWOTH) return true;
    if (!(st.st_mode & S_IWGRP)) return false;
    return st.st_gid != 0 || hasAccessAcl(fd);
}

std::string servingRootText(const std::string& act) { return "a host serving root " + act; }

// Why, under rootOnly, the folder open as `fd` may not be passed through: another account's, or
// one whose entries others may replace (a sticky folder's entries only their owners may, and each
// entry met is judged as root's besides).
std::string folderRefusal(int fd, const std::string& path, const std::string& act) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return "a folder on the way cannot be examined, so a host serving root " + act + " nothing reached through it: " +
               path;
    if (const uid_t owner = entryAccount(st); owner != 0)
        return shownFolder(fd) + " belongs to " + accountName(owner) + ", another account, who may change what it holds: " +
               servingRootText(act) + " nothing reached through it for a page: " + path;
    if (!(st.st_mode & S_ISVTX) && othersMayWrite(fd, st))
        return shownFolder(fd) + " is a folder accounts other than root may change (they may write in it): " +
               servingRootText(act) + " nothing reached through it for a page: " + path;
    return std::string();
}

// Whether the link `st` may be followed under `rule`.
bool linkAllowed(const struct stat& st, const StartRule& rule) {
    const uid_t owner = entryAccount(st);
    if (owner == 0 || (!rule.rootOnly && !rule.ownLinksOnly)) return true;
    if (rule.rootOnly) return false;
    const ServedAccount account = servedAccount();
    return account.sudo && owner == account.uid;
}

void pushNames(std::deque<std::string>& names, const std::string& path) {
    std::deque<std::string> ahead;
    for (size_t start = 0; start <= path.size();) {
        size_t stop = path.find('/', start);
        if (stop == std::string::npos) stop = path.size();
        if (stop > start) ahead.push_back(path.substr(start, stop - start));
        start = stop + 1;
    }
    names.insert(names.begin(), ahead.begin(), ahead.end());
}

}  // namespace

std::string heldFileRefusal(int fd, const std::string& shown, const std::string& act) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "what was opened cannot be examined, so nothing is started: " + shown;
    if (const uid_t owner = entryAccount(st); owner != 0)
        return descriptorPath(fd) + " belongs to " + accountName(owner) + ", another account: " + servingRootText(act) +
               " nothing of another account's for a page: " + shown;
    if (othersMayWrite(fd, st))
        return descriptorPath(fd) + " may be changed by accounts other than root (they may write to it): " +
               servingRootText(act) + " nothing another account can change for a page: " + shown;
    return std::string();
}

HeldFile holdFile(const std::string& path, const StartRule& rule, const std::string& act) {
    HeldFile held;
    if (path.empty() || path.find('\0') != std::string::npos) {
        held.error = ENOENT;
        return held;
    }
    core::Descriptor at(::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0) {
        held.error = errno;
        return held;
    }
    std::deque<std::string> names;
    pushNames(names, path);
    int links = 0;
    while (!names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        if (name == ".") continue;
        // Whoever may change the folder may change what its entry leads to.
        if (rule.rootOnly) {
            held.refusal = folderRefusal(at.get(), path, act);
            if (!held.refusal.empty()) return held;
        }
        if (name == "..") {
            core::Descriptor up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (up.get() < 0) {
                held.error = errno;
                return held;
            }
            at = std::move(up);
            continue;
        }
        core::Descriptor next(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (next.get() < 0 || ::fstat(next.get(), &st) != 0) {
            held.error = errno;
            return held;
        }
        if (S_ISLNK(st.st_mode)) {
            if (!linkAllowed(st, rule)) {
                const std::string link = below(descriptorPath(at.get()), name);
                held.refusal = link + " is a link of " + accountName(entryAccount(st)) + "'s, another account: a host run as root " +
                               act + " nothing reached through another account's link for a page: " + path;
                return held;
            }
            if (++links > kMostLinks) {
                held.error = ELOOP;
                return held;
            }
            char text[PATH_MAX];
            const ssize_t n = ::readlinkat(at.get(), name.c_str(), text, sizeof text);
            if (n <= 0 || static_cast<size_t>(n) >= sizeof text) {
                held.error = n < 0 ? errno : ENAMETOOLONG;
                return held;
            }
            const std::string target(text, static_cast<size_t>(n));
            if (target.front() == '/') {
                core::Descriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (root.get() < 0) {
                    held.error = errno;
                    return held;
                }
                at = std::move(root);
            }
            pushNames(names, target);
            continue;
        }
        if (!names.empty()) {
            if (!S_ISDIR(st.st_mode)) {
                held.error = ENOTDIR;
                return held;
            }
            at = std::move(next);
            continue;
        }
        if (rule.rootOnly) {
            held.refusal = heldFileRefusal(next.get(), path, act);
            if (!held.refusal.empty()) return held;
        }
        held.file = std::move(next);
        return held;
    }
    // The path ended at a folder.
    if (rule.rootOnly) {
        held.refusal = heldFileRefusal(at.get(), path, act);
        if (!held.refusal.empty()) return held;
    }
    held.file = std::move(at);
    return held;
}

namespace {

// The file held as `fd` opened for reading its head, when it is a regular file this thread may
// read; none otherwise (a program only the kernel may read is no script anyone could run).
core::Descriptor readable(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return core::Descriptor();
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return core::Descriptor(::open(self.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

ssize_t readAt(int fd, void* buffer, size_t size, off_t offset) {
    ssize_t n;
    do {
        n = ::pread(fd, buffer, size, offset);
    } while (n < 0 && errno == EINTR);
    return n;
}

// A script's first line as the kernel reads it: the interpreter and its one argument (the rest of
// the line, blanks around it taken off). False when the file is no script; `bad` when it is one
// whose line the kernel would refuse (no interpreter, or one cut off by the line's length).
bool scriptLine(int fd, std::string& interpreter, std::string& argument, bool& bad) {
    char head[kScriptHead];
    const ssize_t n = readAt(fd, head, sizeof head, 0);
    if (n < 2 || head[0] != '#' || head[1] != '!') return false;
    std::string line(head + 2, static_cast<size_t>(n) - 2);
    const size_t end = line.find('\n');
    const bool whole = end != std::string::npos;
    if (whole) line.resize(end);
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !blank(line[j]) && line[j] != '\0') ++j;
    interpreter = line.substr(i, j - i);
    // A name that runs to the end of a line cut off may be longer than what was read (a shorter
    // file ends where its bytes do).
    bad = interpreter.empty() || (!whole && static_cast<size_t>(n) == sizeof head && j == line.size());
    while (j < line.size() && blank(line[j])) ++j;
    size_t k = line.find('\0', j);
    if (k == std::string::npos) k = line.size();
    while (k > j && blank(line[k - 1])) --k;
    argument = line.substr(j, k - j);
    return true;
}

// The dynamic loader an ELF program names (PT_INTERP); empty when it names none or is no ELF file.
std::string programInterpreter(int fd) {
    unsigned char ident[EI_NIDENT];
    if (readAt(fd, ident, sizeof ident, 0) != static_cast<ssize_t>(sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return std::string();
    const bool wide = ident[EI_CLASS] == ELFCLASS64;
    if (!wide && ident[EI_CLASS] != ELFCLASS32) return std::string();
    uint64_t phoff = 0;
    size_t phentsize = 0, phnum = 0;
    if (wide) {
        Elf64_Ehdr header;
        if (readAt(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return std::string();
        phoff = header.e_phoff;
        phentsize = header.e_phentsize;
        phnum = header.e_phnum;
        if (phentsize != sizeof(Elf64_Phdr)) return std::string();
    } else {
        Elf32_Ehdr header;
        if (readAt(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return std::string();
        phoff = header.e_phoff;
        phentsize = header.e_phentsize;
        phnum = header.e_phnum;
        if (phentsize != sizeof(Elf32_Phdr)) return std::string();
    }
    constexpr size_t kMostHeaders = 4096;
    for (size_t i = 0; i < phnum && i < kMostHeaders; ++i) {
        uint64_t type = 0, offset = 0, size = 0;
        const off_t at = static_cast<off_t>(phoff + i * phentsize);
        if (wide) {
            Elf64_Phdr ph;
            if (readAt(fd, &ph, sizeof ph, at) != static_cast<ssize_t>(sizeof ph)) return std::string();
            type = ph.p_type;
            offset = ph.p_offset;
            size = ph.p_filesz;
        } else {
            Elf32_Phdr ph;
            if (readAt(fd, &ph, sizeof ph, at) != static_cast<ssize_t>(sizeof ph)) return std::string();
            type = ph.p_type;
            offset = ph.p_offset;
            size = ph.p_filesz;
        }
        if (type != PT_INTERP) continue;
        if (size < 2 || size > PATH_MAX) return std::string();
        std::string name(static_cast<size_t>(size), '\0');
        if (readAt(fd, &name[0], name.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(name.size()))
            return std::string();
        return name.substr(0, name.find('\0'));
    }
    return std::string();
}

}  // namespace

HeldStart holdStart(const std::string& path, const std::vector<std::string>& arguments, const StartRule& rule,
                    const std::string& act) {
    const HeldFile held = holdFile(path, rule, act);
    if (held.file.get() < 0) {
        HeldStart start;
        start.refusal = held.refusal;
        start.error = held.error;
        return start;
    }
    return startOf(held.file.get(), path, arguments, rule, act);
}

HeldStart startOf(int program, const std::string& path, const std::vector<std::string>& arguments,
                  const StartRule& rule, const std::string& act) {
    HeldStart start;
    HeldFile held;
    held.file.reset(::fcntl(program, F_DUPFD_CLOEXEC, 0));
    if (held.file.get() < 0) {
        start.error = errno;
        return start;
    }
    start.argv.push_back(path);
    start.argv.insert(start.argv.end(), arguments.begin(), arguments.end());
    std::string current = path;
    for (int level = 0; level <= kMostInterpreters; ++level) {
        const core::Descriptor content = readable(held.file.get());
        if (content.get() < 0) break;
        std::string interpreter, argument;
        bool bad = false;
        if (!scriptLine(content.get(), interpreter, argument, bad)) {
            // The kernel opens a program's dynamic loader by its name: under rootOnly its way is
            // judged as the program's.
            const std::string loaderName = rule.rootOnly ? programInterpreter(content.get()) : std::string();
            if (!loaderName.empty()) {
                HeldFile loaderFile = holdFile(loaderName, rule, act);
                if (loaderFile.file.get() < 0 && !loaderFile.refusal.empty()) {
                    start.refusal = loaderFile.refusal + ", the dynamic loader " + current + " names";
                    return start;
                }
                // One that is not there now would be looked up at the start, as an interpreter.
                if (loaderFile.file.get() < 0 && (loaderFile.error == ENOENT || loaderFile.error == ENOTDIR)) {
                    start.error = loaderFile.error;
                    start.refusal = loaderName + ", the dynamic loader " + current + " names, is not there, so nothing is started";
                    return start;
                }
            }
            break;
        }
        // A line the kernel would refuse is left to it: the start then fails as it would.
        if (bad || level == kMostInterpreters) break;
        HeldFile next = holdFile(interpreter, rule, act);
        if (!next.refusal.empty()) {
            start.refusal = next.refusal + ", the interpreter " + current + " names";
            return start;
        }
        // An interpreter that is not there, or that the user may not reach, is never started: the
        // kernel would look for it by its name again at the start, and find what another account
        // made there meanwhile.
        if (next.file.get() < 0) {
            start.error = next.error;
            if (next.error == ENOENT || next.error == ENOTDIR)
                start.refusal = interpreter + ", the interpreter " + current + " names, is not there, so nothing is started";
            return start;
        }
        std::vector<std::string> argv{interpreter};
        if (!argument.empty()) argv.push_back(argument);
        argv.push_back(current);
        argv.insert(argv.end(), start.argv.begin() + 1, start.argv.end());
        start.argv = std::move(argv);
        current = interpreter;
        held = std::move(next);
    }
    start.file = std::move(held.file);
    return start;
}

void startHeld(char* const argv[], char* const envp[]) noexcept {
    static char empty[] = "";
    ::syscall(SYS_execveat, kHeldStartDescriptor, empty, argv, envp, AT_EMPTY_PATH);
    if (errno != ENOENT) return;
    // A file the kernel hands to an interpreter of its own by the descriptor's name: that name
    // must stay open across the start.
    if (::fcntl(kHeldStartDescriptor, F_SETFD, 0) != 0) return;
    ::syscall(SYS_execveat, kHeldStartDescriptor, empty, argv, envp, AT_EMPTY_PATH);
}

}  // namespace loader
