// The output file: the one writer of page-named files, new or replaced.
#include "output_file.h"

#include "descriptor.h"
#include "entry_names.h"
#include "host_hidden.h"
#include "library_folders.h"
#include "protected_places.h"
#include "served_user.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace core {

namespace {

// The one whole-write loop of every writer: at the file's position, or at `*offset` (moved on).
bool writeWhole(int fd, const void* data, size_t length, off_t* offset) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = offset ? ::pwrite(fd, p, length, *offset) : ::write(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;  // nothing taken: no room
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
        if (offset) *offset += n;
    }
    return true;
}

}  // namespace

bool writeAll(int fd, const void* data, size_t length) { return writeWhole(fd, data, length, nullptr); }

bool writeAllAt(int fd, const void* data, size_t length, off_t offset) {
    return writeWhole(fd, data, length, &offset);
}

namespace {

OutputResult failed(OutputOutcome outcome, int error, std::string text) {
    return OutputResult{outcome, error, std::move(text)};
}

OutputResult failedCall(OutputOutcome outcome, const std::string& what, const std::string& path) {
    const int error = errno;
    return failed(outcome, error, what + " " + path + ": " + std::strerror(error));
}

// Writes the content into the open new file and closes it; false with errno set on any failure.
bool fill(Descriptor& file, const Filler& content) {
    errno = 0;
    const bool written = content(file.get());
    if (!written && errno == 0) errno = EIO;
    const int error = errno;
    const bool closed = file.close();
    if (!written) errno = error;
    return written && closed;
}

// Rewrites the regular file `name` of `folder` in place, for when no new file can stand in its
// place as it stood: only while it is still the file examined (`old`), and never one with other
// names (they may lie anywhere, a folder libraries load from too).
OutputResult openForRewrite(int folder, const std::string& name, const std::string& path, const struct stat& old,
                            Descriptor& file) {
    file.reset(::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) return failedCall(OutputOutcome::CannotOpen, "cannot open", path);
    struct stat now {};
    if (::fstat(file.get(), &now) != 0) return failedCall(OutputOutcome::CannotOpen, "cannot examine", path);
    if (!S_ISREG(now.st_mode) || now.st_dev != old.st_dev || now.st_ino != old.st_ino)
        return failed(OutputOutcome::CannotOpen, EBUSY, "the file changed while it was replaced: " + path);
    if (now.st_nlink > 1)
        return failed(OutputOutcome::CannotOpen, EMLINK,
                      "a file with other names is replaced only where a new file can take its place: " + path);
    return OutputResult{};
}

// The one in-place rewrite, for every writer: the new content is first made whole in a copy of the
// host's own, and the old file is rewritten from it (rewriteFromCopy: the room taken first).
OutputResult rewriteFromContent(int folder, const std::string& name, const std::string& path, const struct stat& old,
                                const Filler& content) {
    std::string place;
    Descriptor copy(makeWholeCopy(folder, &place));
    if (copy.get() < 0) return failedCall(OutputOutcome::CannotWrite, "cannot keep the new content of", path);
    errno = 0;
    if (!content(copy.get())) {
        if (errno == 0) errno = EIO;
        // A disk that ran out is named: the copy's may not be the target's.
        if (errno == ENOSPC || errno == EDQUOT)
            return failedCall(OutputOutcome::CannotWrite, "no room in " + place + " for the new content of", path);
        return failedCall(OutputOutcome::CannotWrite, "cannot write", path);
    }
    return rewriteFromCopy(folder, name, path, old, copy.get());
}

// Copies the bytes from `start` up to `end` of `from` to the same place in `to`; false with errno set.
bool copyRange(int from, int to, off_t start, off_t end) {
    loff_t in = start, out = start;  // copy_file_range's own offsets, 64-bit in the 32-bit build too
    while (in < end) {
        const ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<size_t>(end - in), 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            errno = EIO;  // the copy ended early
            return false;
        }
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
        // Between file systems that cannot copy between them: read and written here.
        std::vector<char> buffer(1 << 16);
        while (in < end) {
            const ssize_t got = ::pread(from, buffer.data(), static_cast<size_t>(std::min<loff_t>(static_cast<loff_t>(buffer.size()), end - in)),
                                       static_cast<off_t>(in));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                if (got == 0) errno = EIO;
                return false;
            }
            if (!writeAllAt(to, buffer.data(), static_cast<size_t>(got), static_cast<off_t>(in))) return false;
            in += got;
        }
    }
    return true;
}

// Replaces the regular file `name` in `folder` (already judged) with a stand-in written beside it;
// where none can stand in as the old file stood, the old file is rewritten in place.
OutputResult replace(int folder, const std::string& name, const std::string& path, const struct stat& old,
                     const Filler& content) {
    Standin standin;
    if (!makeStandin(folder, name, old, false, standin)) {
        if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENOTSUP)
            return rewriteFromContent(folder, name, path, old, content);
        return failedCall(OutputOutcome::CannotOpen, "cannot create a file beside", path);
    }
    const int error = fill(standin.file, content) ? 0 : errno;
    if (error != 0) {
        dropStandin(standin);
        errno = error;
        return failedCall(OutputOutcome::CannotWrite, "cannot write", path);
    }
    return putStandin(standin, name, path, old);
}

// What libacl and libattr report while copying: the first failure that loses something. A file
// system that takes no attribute or ACL of a kind keeps none (as `mv` keeps none there), and an
// attribute only a privileged process may set is left to that process (as `cp` leaves it).
struct CopyErrors : error_context {
    const char* attribute = nullptr;  // the attribute being copied, once libattr has named it
    int failure = 0;
};

void noteCopyError(error_context* context, const char*, ...) {
    const int error = errno;
    auto* errors = static_cast<CopyErrors*>(context);
    if (error == ENOTSUP || error == EOPNOTSUPP || errors->failure != 0) return;
    const char* name = errors->attribute;
    const bool privileged =
        name && (std::strncmp(name, "security.", 9) == 0 || std::strncmp(name, "trusted.", 8) == 0);
    if (privileged && (error == EPERM || error == EACCES)) return;
    errors->failure = error != 0 ? error : EIO;
}

// Whether an attribute goes with a file's content to its replacement or copy: what `cp
// --preserve=all` carries (libattr's own rule, the permissions left to libacl), save a
// capability set on a program, which would give a page's content its privileges as a set-id bit
// would.
int carriedAttribute(const char* name, error_context* context) {
    static_cast<CopyErrors*>(context)->attribute = name;
    return std::strcmp(name, "security.capability") != 0 && attr_copy_check_permissions(name, context);
}

}  // namespace

bool replaceAgreed(int, const struct stat&) { return true; }

bool copyExtendedAttributes(int from, int to) {
    // Through the descriptors' own links in /proc: they lead to the files themselves, never to
    // another name, and an O_PATH descriptor (all a file that cannot be read gives) serves too.
    const std::string source = "/proc/self/fd/" + std::to_string(from);
    const std::string target = "/proc/self/fd/" + std::to_string(to);
    CopyErrors errors;
    errors.error = noteCopyError;
    errors.quote = nullptr;
    errors.quote_free = nullptr;
    // The permissions as libacl copies them: the ACL, or the mode alone where there is none, so an
    // ACL the new file took from its folder's default goes; a folder's default ACL as well.
    ::perm_copy_file(source.c_str(), target.c_str(), &errors);
    // The other attributes are listed through a descriptor that reads them (an O_PATH one does not).
    Descriptor reading;
    const int flags = ::fcntl(from, F_GETFL);
    if (flags < 0) return false;
    if ((flags & O_PATH) != 0) {
        reading.reset(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (reading.get() < 0 && errno == EACCES)
            reading.reset(::open(source.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (reading.get() < 0) return false;
    }
    errors.attribute = nullptr;
    ::attr_copy_fd(source.c_str(), reading.get() >= 0 ? reading.get() : from, target.c_str(), to, carriedAttribute,
                   &errors);
    if (errors.failure != 0) {
        errno = errors.failure;
        return false;
    }
    // No copy carries a set-id bit, whatever its file system: where that keeps no ACL, libacl gives
    // the source's whole mode, those bits included, so they are cleared only now.
    struct stat given {};
    if (::fstat(to, &given) != 0) return false;
    if (S_ISREG(given.st_mode) && (given.st_mode & (S_ISUID | S_ISGID)) != 0)
        return ::fchmod(to, given.st_mode & 07777 & ~(S_ISUID | S_ISGID)) == 0;
    return true;
}

bool makeStandin(int folder, const std::string& name, const struct stat& old, bool readable, Standin& out) {
    sweepStaleHiddenEntries(folder);
    // The old file as it is now, looked at without being opened: it must still be the one judged.
    Descriptor there(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat now {};
    if (there.get() < 0 || ::fstat(there.get(), &now) != 0) return false;
    if (!S_ISREG(now.st_mode) || now.st_dev != old.st_dev || now.st_ino != old.st_ino) {
        errno = EBUSY;
        return false;
    }
    std::string temp;
    // Unnamed where the file system allows it; else under a hidden name (short enough for any file
    // system's name limit, whatever the length of `name`).
    Descriptor file(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (file.get() < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    if (file.get() < 0) file.reset(createHiddenFile(folder, temp, 0600, name));
    if (file.get() < 0) return false;
    if (readable) {
        // Opened again for reading too, through the new file's own link.
        Descriptor both(::open(("/proc/self/fd/" + std::to_string(file.get())).c_str(), O_RDWR | O_CLOEXEC));
        if (both.get() >= 0) file = std::move(both);
    }
    struct stat made {};
    bool kept = ::fstat(file.get(), &made) == 0;
    // The owner and group first: a change of either takes a set-id bit and file capabilities away.
    if (kept && (made.st_uid != old.st_uid || made.st_gid != old.st_gid))
        kept = ::fchown(file.get(), made.st_uid == old.st_uid ? static_cast<uid_t>(-1) : old.st_uid,
                        made.st_gid == old.st_gid ? static_cast<gid_t>(-1) : old.st_gid) == 0;
    kept = kept && ::fchmod(file.get(), now.st_mode & 07777 & ~(S_ISUID | S_ISGID)) == 0;
    // The ACL (an attribute like the others) last: it holds the permissions the mode shows.
    kept = kept && copyExtendedAttributes(there.get(), file.get());
    if (kept && temp.empty()) {
        out.held.reset(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
        kept = out.held.get() >= 0;
    }
    if (!kept) {
        const int error = errno;
        file.reset();
        out.held.reset();
        if (!temp.empty()) ::unlinkat(folder, temp.c_str(), 0);
        errno = error;
        return false;
    }
    out.folder = folder;
    out.name = std::move(temp);
    out.file = std::move(file);
    return true;
}

OutputResult putStandin(Standin& standin, const std::string& name, const std::string& path, const struct stat& old) {
    if (standin.file.get() >= 0 && !standin.file.close()) {
        OutputResult result = failedCall(OutputOutcome::CannotWrite, "cannot write", path);
        dropStandin(standin);
        return result;
    }
    struct stat now {};
    if (::fstatat(standin.folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode) ||
        now.st_dev != old.st_dev || now.st_ino != old.st_ino) {
        dropStandin(standin);
        return failed(OutputOutcome::CannotWrite, EBUSY, "the file changed while it was replaced: " + path);
    }
    if (standin.name.empty()) {
        // Named only now, for the rename: a hidden name of its own, taken exclusively as a link.
        const std::string self = "/proc/self/fd/" + std::to_string(standin.held.get());
        markHiddenEntry(standin.held.get());
        std::string hidden;
        if (makeHiddenEntry(
                standin.folder, hidden,
                [&](const std::string& candidate) {
                    return ::linkat(AT_FDCWD, self.c_str(), standin.folder, candidate.c_str(), AT_SYMLINK_FOLLOW);
                },
                name) == 0)
            standin.name = hidden;
        if (standin.name.empty()) {
            OutputResult result = failedCall(OutputOutcome::CannotWrite, "cannot replace", path);
            dropStandin(standin);
            return result;
        }
    }
    standin.held.reset();
    const auto naming = holdHiddenNames();
    unmarkHiddenEntry(standin.folder, standin.name);
    // rename replaces the name itself: whatever was put there meanwhile is replaced, never followed.
    if (::renameat(standin.folder, standin.name.c_str(), standin.folder, name.c_str()) != 0) {
        OutputResult result = failedCall(OutputOutcome::CannotWrite, "cannot replace", path);
        dropStandin(standin);
        return result;
    }
    standin.name.clear();
    return OutputResult{};
}

void dropStandin(Standin& standin) {
    standin.file.reset();
    standin.held.reset();
    if (!standin.name.empty()) ::unlinkat(standin.folder, standin.name.c_str(), 0);
    standin.name.clear();
}

namespace {

// The folder of the served user's naming locks: one no other account can make entries in, which
// every host serving that user finds, the user's own and a root host's under sudo alike (so by
// the account, never by the environment sudo changes). The user's runtime folder where it is the
// user's alone, else a folder of the user's own in /tmp (sticky: no other account removes or
// renames it), one of a few names should another account have taken the first. Made and checked
// as the user. -1 when there is none.
int lockFolderOf(uid_t uid) {
    const loader::ServedIdentity asServed;
    if (asServed.failed()) return -1;
    const std::string id = std::to_string(uid);
    std::vector<std::pair<std::string, std::string>> places;
    const std::string runtime = "/run/user/" + id;
    struct stat st {};
    if (::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0)
        places.emplace_back(runtime, "tandril-naming");
    for (int n = 0; n < 16; ++n)
        places.emplace_back("/tmp", "tandril-naming-" + id + (n ? "." + std::to_string(n) : std::string()));
    for (const auto& [base, sub] : places) {
        const Descriptor above(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (above.get() < 0) continue;
        if (::mkdirat(above.get(), sub.c_str(), 0700) != 0 && errno != EEXIST) continue;
        Descriptor folder(::openat(above.get(), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) continue;
        if ((st.st_mode & 077) != 0 && ::fchmod(folder.get(), 0700) != 0) continue;
        return folder.take();
    }
    return -1;
}

// The lock folder of the user the host serves, taken once (and again when it is gone).
struct LockFolder {
    std::mutex mutex;
    uid_t uid = 0;
    Descriptor folder;
};

LockFolder& lockFolder() {
    static LockFolder* kept = new LockFolder;
    return *kept;
}

// A descriptor of its own of the served user's lock folder, taken again when `again`.
Descriptor servedLockFolder(bool again) {
    LockFolder& kept = lockFolder();
    const uid_t uid = loader::servedAccount().uid;
    const std::lock_guard<std::mutex> hold(kept.mutex);
    if (again || kept.folder.get() < 0 || kept.uid != uid) {
        kept.folder.reset(lockFolderOf(uid));
        kept.uid = uid;
    }
    return Descriptor(kept.folder.get() < 0 ? -1 : ::fcntl(kept.folder.get(), F_DUPFD_CLOEXEC, 0));
}

}  // namespace

NamingStep::NamingStep(int folder, const std::string& name) {
    if (!loader::repositoryPiece(folder, name)) return;
    // The lock is a file named by the folder's identity in the served user's lock folder: every
    // host of the user takes the same one whatever name it reached the folder by, a folder it may
    // not list included, and no other account can make, hold or remove it. The file goes when
    // the step ends; one found gone or replaced once locked is taken again.
    struct stat self {};
    if (::fstat(folder, &self) != 0) {
        refusal_ = "the folder of " + name + " cannot be examined, so nothing is named there";
        return;
    }
    char key[64];
    std::snprintf(key, sizeof key, "%x.%x.%llx", major(self.st_dev), minor(self.st_dev),
                  static_cast<unsigned long long>(self.st_ino));
    const loader::ServedIdentity asServed;
    if (!asServed.failed()) lockFolder_ = servedLockFolder(false);
    for (int tries = 0; tries < 64 && lockFolder_.get() >= 0 && lockName_.empty(); ++tries) {
        lock_.reset(::openat(lockFolder_.get(), key, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (lock_.get() < 0) {
            if (errno != ENOENT) break;
            lockFolder_ = servedLockFolder(true);  // the lock folder itself went
            continue;
        }
        int locked = 0;
        while ((locked = ::flock(lock_.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        struct stat held {}, named {};
        if (locked == 0 && ::fstat(lock_.get(), &held) == 0 &&
            ::fstatat(lockFolder_.get(), key, &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            lockName_ = key;
        else
            lock_.reset();
    }
    if (lockName_.empty()) {
        refusal_ = "the naming lock of the folder of " + name + " cannot be taken, so " + name + " is not named there";
        return;
    }
    refusal_ = loader::repositoryRefusal(folder, name);
}

NamingStep::~NamingStep() {
    if (lockName_.empty()) return;
    const loader::ServedIdentity asServed;
    if (!asServed.failed()) ::unlinkat(lockFolder_.get(), lockName_.c_str(), 0);
}

namespace {

// A file system that has no such call, or none for this kind of entry.
bool noSuchCall(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

}  // namespace

int nameFinished(int folder, const Finished& what, const std::string& name, std::string* refusal) {
    const NamingStep step(folder, name);
    // A host ended now either names the whole entry or leaves nothing hidden behind.
    const auto naming = holdHiddenNames();
    if (!step.refusal().empty()) {
        if (refusal) *refusal = step.refusal();
        return EPERM;
    }
    if (what.unnamed >= 0) {
        const std::string self = "/proc/self/fd/" + std::to_string(what.unnamed);
        return ::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    }
    unmarkHiddenEntry(folder, what.hidden);
    if (::renameat2(folder, what.hidden.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (!noSuchCall(errno)) return errno;
    if (!what.folder) {
        if (::linkat(folder, what.hidden.c_str(), folder, name.c_str(), 0) == 0) {
            ::unlinkat(folder, what.hidden.c_str(), 0);
            return 0;
        }
        // EPERM: a file system without hard links (FAT, many FUSE mounts).
        if (!noSuchCall(errno) && errno != EPERM) return errno;
    }
    // Nothing here can refuse to replace: the name is taken only while it is free.
    struct stat there {};
    if (::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::renameat(folder, what.hidden.c_str(), folder, name.c_str()) == 0 ? 0 : errno;
}

int createHiddenFile(int folder, std::string& name, mode_t mode, const std::string& forName) {
    return makeHiddenEntry(
        folder, name,
        [folder, mode](const std::string& candidate) {
            const int fd = ::openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd >= 0) markHiddenEntry(fd);
            return fd;
        },
        forName);
}

namespace {

std::string refusalAt(const loader::WriteGuard* guard, int folder, const std::string& name) {
    return guard ? guard->refusalAt(folder, name) : loader::libraryFolderRefusalAt(folder, name);
}

// A page's file is made as the user the host serves: under sudo the kernel judges it as that
// user's own act.
#define ACT_AS_SERVED_USER(path)                                                                            \
    const loader::ServedIdentity asServed;                                                                 \
    if (asServed.failed()) return failed(OutputOutcome::CannotOpen, EPERM, loader::ServedIdentity::failureText() + ": " + (path))

}  // namespace

namespace {

// Room left to the acting user on the file system of `fd`; 0 when it cannot be told.
unsigned long long roomOf(int fd) {
    struct statvfs vfs {};
    if (::fstatvfs(fd, &vfs) != 0) return 0;
    return static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
}

// An unnamed file on the file system of the folder `folder`: in it, else in the nearest folder
// above it on the same file system that takes one (the target's own folder may take no new
// entry). Made as the served user: its room is the user's, as the file's will be.
Descriptor unnamedOnFileSystemOf(int folder) {
    Descriptor none;
    struct stat first {};
    if (folder < 0 || ::fstat(folder, &first) != 0) return none;
    const loader::ServedIdentity asServed;
    if (asServed.failed()) return none;
    Descriptor here(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    for (int depth = 0; depth < 64 && here.get() >= 0; ++depth) {
        Descriptor made(::openat(here.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (made.get() >= 0) return made;
        Descriptor up(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat st {}, was {};
        if (up.get() < 0 || ::fstat(up.get(), &st) != 0 || ::fstat(here.get(), &was) != 0 ||
            st.st_dev != first.st_dev || (st.st_ino == was.st_ino && st.st_dev == was.st_dev))
            break;
        here = std::move(up);
    }
    return none;
}

}  // namespace

int makeWholeCopy(int folder, std::string* place) {
    Descriptor beside = unnamedOnFileSystemOf(folder);
    Descriptor temporary;
    std::string where;
    {
        // The host's own file, also where a page's act makes it, in the temporary folder judged
        // as the user the host serves.
        const loader::HostTempFolder folder = loader::hostTempFolder();
        const loader::HostIdentity asHost;
        where = folder.path;
        if (folder.held.get() >= 0)
            temporary.reset(::openat(folder.held.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (temporary.get() < 0 && where != "/tmp/") {
            where = "/tmp/";
            temporary.reset(::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        }
    }
    // Where there is the more room for it: the target's own file system, or the temporary folder.
    const bool besideFirst = beside.get() >= 0 && (temporary.get() < 0 || roomOf(beside.get()) >= roomOf(temporary.get()));
    if (place) {
        if (besideFirst) {
            char text[4096];
            const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(folder)).c_str(), text, sizeof text - 1);
            *place = "the file system of " + (n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string("the file"));
        } else {
            *place = "the temporary folder " + where;
        }
    }
    return besideFirst ? beside.take() : temporary.take();
}

OutputResult rewriteFromCopy(int folder, const std::string& name, const std::string& path, const struct stat& old,
                             int copy) {
    ACT_AS_SERVED_USER(path);
    struct stat whole {};
    if (::fstat(copy, &whole) != 0) return failedCall(OutputOutcome::CannotWrite, "cannot write", path);
    Descriptor file;
    OutputResult opened = openForRewrite(folder, name, path, old, file);
    if (!opened.ok()) return opened;
    struct stat now {};
    if (::fstat(file.get(), &now) != 0) return failedCall(OutputOutcome::CannotWrite, "cannot examine", path);
    // The room first: a disk without it refuses here, with the old content still whole. Written over
    // from the start and cut to its length only then, so the old content's room is never given up
    // before the new content stands in it.
    const off_t length = whole.st_size;
    off_t overwritten = length;
    // The user's file-size limit, which a reservation that keeps the length does not meet.
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<unsigned long long>(length) > static_cast<unsigned long long>(limit.rlim_cur)) {
        errno = EFBIG;
        return failedCall(OutputOutcome::CannotWrite, "cannot write", path);
    }
    const bool reserved = length == 0 || ::fallocate(file.get(), FALLOC_FL_KEEP_SIZE, 0, length) == 0;
    if (!reserved && errno != EOPNOTSUPP && errno != ENOSYS)
        return failedCall(OutputOutcome::CannotWrite, "cannot write", path);
    // A set-id program rewritten with a page's content is one no more: the bits go before any of
    // it comes (a writer without the privilege to keep them loses them at its write anyway).
    const mode_t setId = now.st_mode & (S_ISUID | S_ISGID);
    if (setId != 0 && ::fchmod(file.get(), now.st_mode & 07777 & ~setId) != 0 && errno != EPERM)
        return failedCall(OutputOutcome::CannotWrite, "cannot write", path);
    if (!reserved && length > now.st_size) {
        // A file system that reserves no room: what lies past the old end is written first, and a
        // disk without room for it refuses there, the old file cut back to what it was, whole.
        if (!copyRange(copy, file.get(), now.st_size, length)) {
            OutputResult result = failedCall(OutputOutcome::CannotWrite, "cannot write", path);
            (void)::ftruncate(file.get(), now.st_size);
            if (setId != 0) (void)::fchmod(file.get(), now.st_mode & 07777);
            return result;
        }
        overwritten = now.st_size;
    }
    if (!copyRange(copy, file.get(), 0, overwritten) || ::ftruncate(file.get(), length) != 0 || !file.close())
        return failedCall(OutputOutcome::CannotWrite, "cannot write", path);
    return OutputResult{};
}

std::string readOnlyRefusal(int folder, const std::string& name, const std::string& path) {
    const loader::ServedIdentity asServed;
    if (asServed.failed()) return loader::ServedIdentity::failureText() + ": " + path;
    // Judged by the kernel with the identity that acts (its ACL entries, root's privilege), as an
    // open for writing would be; nothing is opened.
    if (::faccessat(folder, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0 || errno == ENOENT) return {};
    const int error = errno;
    if (error != EACCES && error != EPERM && error != EROFS) return {};  // left to the write to say
    // Under sudo the refusal is the served user's: the page hears whose.
    if (std::string served = loader::servedUserRefusal("write " + path, error); !served.empty()) return served;
    return "a read-only file is not written over: " + path + ": " + std::strerror(error);
}

OutputResult makeMissingFolders(loader::Reach& reach, const std::string& path, const std::function<void(int)>& made,
                                const loader::WriteGuard* guard) {
    ACT_AS_SERVED_USER(path);
    while (!reach.missing.empty()) {
        const std::string part = reach.missing.front();
        const std::string why = refusalAt(guard, reach.folder.get(), part);
        if (!why.empty()) return failed(OutputOutcome::LibraryFolder, EPERM, why + ": " + path);
        bool fresh = false;
        {
            // Judged again as it is made: another act may have made a repository's other pieces.
            const NamingStep step(reach.folder.get(), part);
            if (!step.refusal().empty()) return failed(OutputOutcome::LibraryFolder, EPERM, step.refusal() + ": " + path);
            fresh = ::mkdirat(reach.folder.get(), part.c_str(), 0777) == 0;
        }
        if (!fresh && errno != EEXIST) return failedCall(OutputOutcome::CannotOpen, "cannot make a folder for", path);
        Descriptor next(::openat(reach.folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return failedCall(OutputOutcome::CannotOpen, "cannot open a folder made for", path);
        // A folder someone else put there meanwhile is not one the user agreed to fill (under
        // sudo the user's folders belong to the user behind it).
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) return failedCall(OutputOutcome::CannotOpen, "cannot examine a folder made for", path);
        const bool ours = st.st_uid == loader::actingUserId() || st.st_uid == loader::servedAccount().uid;
        if (!ours)
            return failed(OutputOutcome::CannotOpen, EPERM, "a folder on the way was put there by another user: " + path);
        if (fresh && made) made(next.get());
        if (fresh && guard) guard->madeIn(reach.folder.get(), next.get());
        reach.folder = std::move(next);
        reach.missing.erase(reach.missing.begin());
    }
    return OutputResult{};
}

OutputResult writeOutputFile(const std::string& path, const void* data, size_t length,
                             const ReplaceCheck& mayReplace, mode_t newMode) {
    if (path.empty()) return failed(OutputOutcome::BadPath, EINVAL, "no file named");
    ACT_AS_SERVED_USER(path);
    if (path.find('\0') != std::string::npos)
        return failed(OutputOutcome::BadPath, EINVAL, "a file name holds a NUL byte");
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return failed(OutputOutcome::BadPath, EISDIR, "names a folder, not a file: " + path);

    // The folder is opened once and everything below happens in what that open reached: the
    // folder judged is the folder written.
    loader::Reach reach = loader::reachFolder(path);
    if (reach.folder.get() < 0) {
        errno = reach.error;
        return failedCall(OutputOutcome::CannotOpen, "cannot open the folder of", path);
    }
    if (!reach.missing.empty()) {
        // A folder that is not there is never made for it; still, the answer says whether the
        // path could ever hold a page's file.
        const std::string libraryFolder = loader::libraryFolderRefusalAt(reach.folder.get(), reach.nextName());
        if (!libraryFolder.empty()) return failed(OutputOutcome::LibraryFolder, EPERM, libraryFolder + ": " + path);
        errno = ENOENT;
        return failedCall(OutputOutcome::CannotOpen, "cannot open the folder of", path);
    }
    return writeOutputFileAt(reach.folder.get(), name, path, data, length, mayReplace, newMode);
}

OutputResult writeOutputFileAt(int folder, const std::string& name, const std::string& path, const void* data,
                               size_t length, const ReplaceCheck& mayReplace, mode_t newMode,
                               const loader::WriteGuard* guard) {
    return writeOutputFileAt(folder, name, path, [data, length](int fd) { return writeAll(fd, data, length); },
                             mayReplace, newMode, guard);
}

OutputResult writeOutputFileAt(int folder, const std::string& name, const std::string& path, const Filler& content,
                               const ReplaceCheck& mayReplace, mode_t newMode, const loader::WriteGuard* guard) {
    ACT_AS_SERVED_USER(path);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return failed(OutputOutcome::BadPath, EISDIR, "names a folder, not a file: " + path);
    const std::string libraryFolder = refusalAt(guard, folder, name);
    if (!libraryFolder.empty()) return failed(OutputOutcome::LibraryFolder, EPERM, libraryFolder + ": " + path);
    struct stat before {};
    if (::fstatat(folder, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return failedCall(OutputOutcome::CannotOpen, "cannot create", path);
        return writeNewFileAt(folder, name, path, content, newMode);
    }

    // Something is there. It is looked at without being opened (a FIFO or a device is never
    // opened at all), and only a regular file is then opened, through that very look.
    Descriptor there(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (there.get() < 0) return failedCall(OutputOutcome::CannotOpen, "cannot open", path);
    struct stat st {};
    if (::fstat(there.get(), &st) != 0) return failedCall(OutputOutcome::CannotOpen, "cannot examine", path);
    if (!S_ISREG(st.st_mode)) {
        const char* kind = S_ISLNK(st.st_mode) ? "a link" : S_ISDIR(st.st_mode) ? "a folder" : S_ISFIFO(st.st_mode) ? "a FIFO" : "not a regular file";
        return failed(OutputOutcome::NotRegular, EINVAL, std::string("only a regular file is replaced; this is ") + kind + ": " + path);
    }
    const std::string readOnly = readOnlyRefusal(folder, name, path);
    if (!readOnly.empty()) return failed(OutputOutcome::CannotOpen, EACCES, readOnly);
    const std::string reopen = "/proc/self/fd/" + std::to_string(there.get());
    Descriptor existing(::open(reopen.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (existing.get() < 0 && errno == EACCES)
        existing.reset(::open(reopen.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (existing.get() < 0) return failedCall(OutputOutcome::CannotOpen, "cannot open", path);
    if (!mayReplace || !mayReplace(existing.get(), st))
        return failed(OutputOutcome::Declined, EEXIST, "an existing file is kept: " + path);
    existing.reset();
    // The check may have asked the user: the entry is judged again against the places as they
    // are now, not as they were before the question.
    const std::string now = (guard ? guard->afresh() : loader::WriteGuard::current()).refusalAt(folder, name);
    if (!now.empty()) return failed(OutputOutcome::LibraryFolder, EPERM, now + ": " + path);
    return replace(folder, name, path, st, content);
}

OutputResult writeNewFileAt(int folder, const std::string& name, const std::string& path, const Filler& content,
                            mode_t newMode) {
    ACT_AS_SERVED_USER(path);
    // Made with the mode and in the folder the named file would have been made with (the umask and
    // the folder's default ACL apply alike), with no name, or under a hidden one where the file
    // system makes no unnamed file.
    std::string hidden;
    sweepStaleHiddenEntries(folder);
    Descriptor file(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, newMode));
    if (file.get() < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        file.reset(createHiddenFile(folder, hidden, newMode, name));
        if (file.get() < 0) hidden.clear();
    }
    if (file.get() < 0) return failedCall(OutputOutcome::CannotOpen, "cannot create", path);
    // The unnamed file is held to be named once it is closed (its close may be what fails).
    Descriptor held;
    if (hidden.empty()) held.reset(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
    const bool written = (hidden.empty() ? held.get() >= 0 : true) && fill(file, content);
    std::string refusal;
    int error = 0;
    if (written) error = nameFinished(
        folder, hidden.empty() ? Finished::unnamedFile(held.get()) : Finished::hiddenEntry(hidden), name, &refusal);
    const bool named = written && error == 0;
    if (!named && !refusal.empty()) {
        if (!hidden.empty()) ::unlinkat(folder, hidden.c_str(), 0);
        return failed(OutputOutcome::LibraryFolder, EPERM, refusal + ": " + path);
    }
    if (written) errno = error;
    if (named) return OutputResult{};
    OutputResult result = written ? failedCall(OutputOutcome::CannotWrite, "cannot create", path)
                                  : failedCall(OutputOutcome::CannotWrite, "cannot write", path);
    if (!hidden.empty()) ::unlinkat(folder, hidden.c_str(), 0);
    return result;
}

}  // namespace core
