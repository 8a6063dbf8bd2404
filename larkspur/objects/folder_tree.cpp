#include "folder_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "file_helpers.h"
#include "host_hidden.h"
#include "output_file.h"
#include "framework_exceptions.h"
#include "protected_places.h"
#include "served_user.h"

namespace fileobj {

namespace {

bool sameEntry(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

using Identity = std::pair<dev_t, ino_t>;
using Identities = std::set<Identity>;

bool matches(const std::string& pattern, const std::string& name)
{
    return pattern.empty() || ::fnmatch(pattern.c_str(), name.c_str(), FNM_PATHNAME) == 0;
}

// Whether a delete's mask takes the entry: as the shell's, a hidden entry only when the mask itself
// begins with a dot; and then the act names it, so the judge refuses it whole (a hidden entry goes
// only with the folder that holds it). A node_modules, as the disk of the folder open as `folder`
// takes the name, is passed over the same way: only a mask that is its very name takes it (and is
// refused).
bool selects(int folder, const std::string& pattern, const std::string& name)
{
    if (!pattern.empty() && pattern != name && loader::nodeModulesName(folder, name) &&
        !loader::nodeModulesName(folder, pattern))
        return false;
    return pattern.empty() || ::fnmatch(pattern.c_str(), name.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0;
}

std::string mountRefusal(const std::string& shown)
{
    return shown + " is mounted inside the tree (another file system, or a folder bound there), which is never "
                   "crossed: nothing is done";
}

// An entry the kernel did not let go (`error` its reason), said for `shown`.
std::string notRemoved(const std::string& shown, int error)
{
    return kernelRefusal("remove " + shown, error, shown + " could not be removed (" + std::strerror(error) + ")");
}

// What statx says of an entry, as far as a walk needs it: its kind, identity and mount.
bool examine(int folder, const char* name, int flags, mode_t& kind, dev_t& dev, ino_t& ino, std::uint64_t& mount,
             bool* mountRoot = nullptr)
{
    struct statx sx;
    if (::statx(folder, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_INO | STATX_MNT_ID, &sx) != 0)
        return false;
    kind = sx.stx_mode & S_IFMT;
    dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    ino = sx.stx_ino;
    mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
    if (mountRoot)
        *mountRoot = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    return true;
}

// The kind of entry a folder's listing names, as a file mode's type bits; 0 when it does not say.
mode_t kindOf(unsigned char type)
{
    switch (type) {
    case DT_REG: return S_IFREG;
    case DT_DIR: return S_IFDIR;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
    }
}

// A folder opened to be read, never through a link, never waiting.
int openFolderAt(int folder, const char* name)
{
    return ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

}  // namespace

std::string FolderWalk::Visitor::down(int, const Entry&, int)
{
    return std::string();
}

std::string FolderWalk::Visitor::leave(int)
{
    return std::string();
}

std::string FolderWalk::Visitor::up(int, const Entry&)
{
    return std::string();
}

std::string FolderWalk::Visitor::unreadable(const std::string& relative, int error)
{
    return kernelRefusal("read " + relative, error, relative + " cannot be read, so what it holds cannot be judged");
}

bool FolderWalk::readEntries(int folder, std::vector<Entry>& entries) const
{
    // Read through a description of its own: the walk's descriptor stays as it is.
    const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return false;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return false;
    }
    bool whole = true;
    for (;;) {
        errno = 0;
        const struct dirent* found = ::readdir(dir);
        if (!found) {
            whole = errno == 0;
            break;
        }
        Entry entry;
        entry.name = found->d_name;
        if (entry.name == "." || entry.name == "..")
            continue;
        entry.kind = kindOf(found->d_type);
        if ((entry.kind == 0 || entry.kind == S_IFDIR) &&
            !examine(folder, entry.name.c_str(), 0, entry.kind, entry.dev, entry.ino, entry.mount))
            continue;  // gone since it was read: nothing to walk
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    return whole;
}

std::string FolderWalk::pathOf(const std::string& name) const
{
    return m_prefix + name;
}

std::string FolderWalk::walk(int top, const std::string& shown, Visitor& visitor)
{
    m_prefix = shown == "/" ? shown : shown + "/";
    m_frames.clear();
    // Only the folder being walked is open: the walk goes back up by "..", checked to be the
    // folder it came from, so a tree of any depth holds a few descriptors.
    core::Descriptor current(::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    mode_t kind = 0;
    Frame first;
    if (current.get() < 0 || !examine(current.get(), "", AT_EMPTY_PATH, kind, first.dev, first.ino, m_mount) ||
        !readEntries(current.get(), first.entries)) {
        const int error = errno;
        return kernelRefusal("read " + shown, error, shown + " cannot be read");
    }
    m_device = first.dev;
    m_frames.push_back(std::move(first));
    std::string why = visitor.enter(current.get(), m_frames.back().entries, m_frames.back().into);
    while (why.empty()) {
        Frame& frame = m_frames.back();
        if (frame.next < frame.into.size()) {
            const Entry& entry = frame.entries[frame.into[frame.next++]];
            if (m_frames.size() > kMostTreeDepth)
                return shown + " goes more than " + std::to_string(kMostTreeDepth) +
                       " folders deep, deeper than the host walks: nothing is done to it";
            core::Descriptor child(openFolderAt(current.get(), entry.name.c_str()));
            Frame below;
            int error = child.get() < 0 ? errno : 0;
            const bool opened = child.get() >= 0 && ::fstat(child.get(), &st) == 0 && st.st_dev == entry.dev &&
                                st.st_ino == entry.ino;
            if (opened && !readEntries(child.get(), below.entries))
                error = errno;
            else if (opened)
                error = -1;
            if (error >= 0) {
                why = visitor.unreadable(pathOf(entry.name), error);
                continue;
            }
            below.dev = st.st_dev;
            below.ino = st.st_ino;
            below.name = entry.name;
            why = visitor.down(current.get(), entry, child.get());
            if (!why.empty())
                break;
            current = std::move(child);
            m_prefix += below.name + "/";
            m_frames.push_back(std::move(below));
            why = visitor.enter(current.get(), m_frames.back().entries, m_frames.back().into);
            continue;
        }
        why = visitor.leave(current.get());
        if (!why.empty() || m_frames.size() == 1)
            break;
        const std::string name = m_frames.back().name;
        m_frames.pop_back();
        m_prefix.resize(m_prefix.size() - name.size() - 1);
        core::Descriptor parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent.get() < 0 || ::fstat(parent.get(), &st) != 0 || st.st_dev != m_frames.back().dev ||
            st.st_ino != m_frames.back().ino)
            return pathOf(name) + " was moved while it was walked, so the walk stopped there";
        current = std::move(parent);
        const Frame& back = m_frames.back();
        why = visitor.up(current.get(), back.entries[back.into[back.next - 1]]);
    }
    return why;
}

std::uint64_t mountOf(int folder, const std::string& name, bool* mountRoot)
{
    mode_t kind = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t mount = 0;
    if (!examine(folder, name.c_str(), name.empty() ? AT_EMPTY_PATH : 0, kind, dev, ino, mount, mountRoot))
        return 0;
    return mount;
}

core::Descriptor openListedFolder(const TargetPlace& place, const PageTarget& target)
{
    if (place.isFolder())
        return openTargetFolder(place);
    if (!place.isLink())
        return core::Descriptor();
    // A link is listed as the folder it leads to (a folder on another disk, say): that folder is
    // what is read, so it is what is judged.
    core::Descriptor folder(
        ::openat(place.folder.get(), place.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (folder.get() < 0)
        return folder;
    const std::string why = loader::placeRefusalOfOpen(folder.get());
    if (!why.empty())
        throw fileext_exception(why + ": " + target.path(), 0);
    return folder;
}

namespace {

// A listing: each folder's matching entries, then its subfolders' in turn.
class Listing : public FolderWalk::Visitor {
public:
    Listing(const FolderWalk& walk, const std::string& pattern, bool recursive, std::list<std::string>& out)
        : m_walk(walk), m_places(loader::PlaceGuard::current(loader::PlaceAccess::Read)), m_pattern(pattern),
          m_recursive(recursive && !pattern.empty()), m_out(out)
    {
    }

    std::string enter(int folder, const std::vector<FolderWalk::Entry>& entries,
                      std::vector<std::size_t>& into) override
    {
        // The folder's identity is taken once for all its entries.
        loader::Identity landing;
        if (!entries.empty() && !loader::identityOf(folder, landing))
            return std::string();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const FolderWalk::Entry& entry = entries[i];
            struct stat st;
            // What cannot be examined (a dangling link) is passed over, as it always was.
            if (::fstatat(folder, entry.name.c_str(), &st, 0) != 0)
                continue;
            if (!m_places.entryRefusal(folder, landing, entry.name).empty())
                continue;
            if (matches(m_pattern, entry.name)) {
                std::string path = m_walk.pathOf(entry.name);
                if (path.size() >= PATH_MAX)
                    return "The tree holds a path of " + std::to_string(path.size()) + " bytes, more than " +
                           std::to_string(PATH_MAX - 1) + " a page can name: nothing is listed";
                m_out.push_back(std::move(path));
            }
            // A link to a folder is listed like any entry but not walked into: it may lead out of
            // the tree or back up into it.
            if (m_recursive && S_ISDIR(st.st_mode) && entry.isFolder())
                into.push_back(i);
        }
        return std::string();
    }

    // A subfolder that cannot be read is passed over, as a file that cannot be examined is.
    std::string unreadable(const std::string&, int) override { return std::string(); }

private:
    const FolderWalk& m_walk;
    const loader::PlaceGuard m_places;
    const std::string m_pattern;
    const bool m_recursive;
    std::list<std::string>& m_out;
};

// Why this process cannot remove entries of the open folder: it takes no change (not writable,
// or on a file system mounted read-only); empty when it can.
std::string folderRemovalProblem(int folder, const std::string& shown)
{
    if (::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        const int error = errno;
        return kernelRefusal("remove " + shown, error,
                             shown + " cannot be removed: its folder does not allow it (" + std::strerror(error) + ")");
    }
    return std::string();
}

// The places a move is judged against for whose its entries are (taken once, kept until they change).
loader::PlaceGuard movedPlaces()
{
    return loader::PlaceGuard::current(loader::PlaceAccess::Write);
}

// Serving root, the folder every account shares that a move out of the open folder `folder` leaves
// (or moves within): what it carries must all be root's own. Empty when none.
std::string sharedPlaceLeft(int folder)
{
    return movedPlaces().sharedPlaceOf(folder);
}

// In a sticky folder only an entry's owner, or the folder's, may remove it (`self` the user the
// removal is done as: under sudo the served user's, not the host's root).
bool stickyForbids(uid_t self, const struct stat& folderStatus, int folder, const std::string& name)
{
    if (self == 0 || !(folderStatus.st_mode & S_ISVTX) || folderStatus.st_uid == self)
        return false;
    struct stat entry;
    return ::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || entry.st_uid != self;
}

// Why the folder open as `folder` (holding `entries`), made again on the disk of `disk`, would be
// what git takes as a repository's metadata folder there when it is none here: names that differ
// here (`Refs` beside `HEAD` and `objects`) may be one entry's there. One that is a repository's
// here is the user's, and goes with its folder.
std::string landingRefusal(const FolderWalk& walk, int folder, const std::vector<FolderWalk::Entry>& entries, int disk)
{
    std::vector<std::string> names;
    for (const FolderWalk::Entry& entry : entries)
        names.push_back(entry.name);
    if (!loader::namesCompleteNewFolder(disk, names) || loader::metadataFolder(folder, "."))
        return std::string();
    std::string shown = walk.pathOf("");
    if (shown.size() > 1)
        shown.pop_back();
    return loader::namesTogetherRefusal(-1, names, shown, disk);
}

// The checks of one entry that a delete or a move takes (with all below it).
struct EntryJudgement {
    const loader::WriteGuard& judge;
    bool across;
    uid_t self = loader::actingUserId();  // taken once for all the entries judged

    // `shown` gives the entry's path, made only for what is said. A `carried` entry goes with a
    // folder the act takes whole; the others the act names itself.
    template <class Shown>
    std::string operator()(int folder, const struct stat& folderStatus, const std::string& name, mode_t kind,
                           const Shown& shown, bool carried = false) const
    {
        const std::string why = carried ? judge.carriedRefusalAt(folder, loader::identityOf(folderStatus), name)
                                        : judge.refusalAt(folder, loader::identityOf(folderStatus), name);
        if (!why.empty())
            return why + ": " + shown();
        if (stickyForbids(self, folderStatus, folder, name))
            return shown() + " cannot be removed: it is another user's, in a folder where only its owner may remove it";
        if (!across)
            return std::string();
        const mode_t type = kind & S_IFMT;
        if (type == S_IFREG && ::faccessat(folder, name.c_str(), R_OK, AT_EACCESS) != 0)
            return shown() + " cannot be read, so it cannot be copied to another file system";
        if (type != S_IFREG && type != S_IFDIR && type != S_IFLNK)
            return shown() + " is no file, folder or link, so it cannot be copied to another file system";
        return std::string();
    }
};

// What goes with a delete or a move, judged before any of it is done.
class Judging : public FolderWalk::Visitor {
public:
    Judging(const FolderWalk& walk, const loader::WriteGuard& judge, const std::string& pattern, bool across,
            int landing)
        : m_walk(walk), m_judge(judge), m_pattern(pattern), m_entry{judge, across}, m_landing(landing)
    {
    }

    std::string enter(int folder, const std::vector<FolderWalk::Entry>& entries,
                      std::vector<std::size_t>& into) override
    {
        const bool top = m_walk.depth() == 0;
        // A mask names the entries it takes; all else goes with a folder taken whole.
        const bool carried = !top || m_pattern.empty();
        struct stat folderStatus {};
        bool folderChecked = false;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const FolderWalk::Entry& entry = entries[i];
            if (top && !selects(folder, m_pattern, entry.name))
                continue;
            const auto shown = [&] { return m_walk.pathOf(entry.name); };
            if (m_walk.mountedInside(entry))
                return mountRefusal(shown());
            if (!folderChecked) {
                const std::string problem = folderRemovalProblem(folder, shown());
                if (!problem.empty())
                    return problem;
                if (::fstat(folder, &folderStatus) != 0) {
                    const int error = errno;
                    return kernelRefusal("examine " + shown(), error, shown() + " cannot be examined");
                }
                folderChecked = true;
            }
            const std::string why = m_entry(folder, folderStatus, entry.name, entry.kind, shown, carried);
            if (!why.empty())
                return why;
            if (entry.isFolder())
                into.push_back(i);
        }
        if (m_landing >= 0)
            return landingRefusal(m_walk, folder, entries, m_landing);
        return std::string();
    }

    std::string down(int folder, const FolderWalk::Entry&, int child) override
    {
        m_judge.enteredFrom(folder, child);
        return std::string();
    }

private:
    const FolderWalk& m_walk;
    const loader::WriteGuard& m_judge;
    const std::string m_pattern;
    const EntryJudgement m_entry;
    const int m_landing;
};

// Serving root, a rename out of a folder every account shares carries the whole tree with it:
// everything in it must be root's own. Whose each entry is, and nothing more (a rename changes only
// its two ends); a mount inside is not walked across, so it is refused.
class Carried : public FolderWalk::Visitor {
public:
    Carried(const FolderWalk& walk, const std::string& shared)
        : m_walk(walk), m_places(movedPlaces()), m_shared(shared)
    {
    }

    std::string enter(int folder, const std::vector<FolderWalk::Entry>& entries,
                      std::vector<std::size_t>& into) override
    {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const FolderWalk::Entry& entry = entries[i];
            if (m_walk.mountedInside(entry))
                return mountRefusal(m_walk.pathOf(entry.name));
            struct stat st;
            if (::fstatat(folder, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                const int error = errno;
                return kernelRefusal("examine " + m_walk.pathOf(entry.name), error,
                                     m_walk.pathOf(entry.name) + " cannot be examined, so whose it is cannot be judged");
            }
            const std::string why = m_places.foreignRefusal(st, m_walk.pathOf(entry.name), m_shared);
            if (!why.empty())
                return why;
            if (entry.isFolder())
                into.push_back(i);
        }
        return std::string();
    }

private:
    const FolderWalk& m_walk;
    const loader::PlaceGuard m_places;
    const std::string m_shared;
};

// Removes the matching entries (all below the top), each folder once everything in it is gone.
class Removal : public FolderWalk::Visitor {
public:
    Removal(const FolderWalk& walk, const loader::WriteGuard& judge, const std::string& pattern)
        : m_walk(walk), m_judge(judge), m_pattern(pattern)
    {
    }

    std::string enter(int folder, const std::vector<FolderWalk::Entry>& entries,
                      std::vector<std::size_t>& into) override
    {
        const bool top = m_walk.depth() == 0;
        const bool carried = !top || m_pattern.empty();
        // The folder's identity is taken once for all its entries.
        loader::Identity landing;
        if (!entries.empty() && !loader::identityOf(folder, landing)) {
            const int error = errno;
            return kernelRefusal("examine " + m_walk.pathOf(""), error,
                                 m_walk.pathOf("") + " cannot be examined, so nothing in it is removed");
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const FolderWalk::Entry& entry = entries[i];
            if (top && !selects(folder, m_pattern, entry.name))
                continue;
            if (m_walk.mountedInside(entry))
                return mountRefusal(m_walk.pathOf(entry.name));
            const std::string why = carried ? m_judge.carriedRefusalAt(folder, landing, entry.name)
                                            : m_judge.refusalAt(folder, landing, entry.name);
            if (!why.empty())
                return why + ": " + m_walk.pathOf(entry.name);
            if (m_copied && !m_copied->count(identityAt(folder, entry))) {
                m_left.push_back(m_walk.pathOf(entry.name));  // added since it was copied: it stays
            } else if (entry.isFolder()) {
                into.push_back(i);
            } else if (::unlinkat(folder, entry.name.c_str(), 0) != 0) {
                if (errno != ENOENT)
                    return notRemoved(m_walk.pathOf(entry.name), errno);
            } else {
                m_removedAny = true;
            }
        }
        return std::string();
    }

    std::string down(int folder, const FolderWalk::Entry&, int child) override
    {
        m_judge.enteredFrom(folder, child);
        return std::string();
    }

    std::string up(int folder, const FolderWalk::Entry& entry) override
    {
        if (::unlinkat(folder, entry.name.c_str(), AT_REMOVEDIR) == 0)
            m_removedAny = true;
        else if (errno != ENOENT && !(m_copied && errno == ENOTEMPTY))  // what stays in it is named already
            return notRemoved(m_walk.pathOf(entry.name), errno);
        return std::string();
    }

    std::string unreadable(const std::string& relative, int error) override
    {
        return kernelRefusal("read " + relative, error, relative + " could not be read, so it was not removed");
    }

    // Only the entries of these identities go (what a move copied); the others stay, in left().
    void onlyThese(const Identities* copied) { m_copied = copied; }
    const std::vector<std::string>& left() const { return m_left; }
    // Whether anything was removed.
    bool removedAny() const { return m_removedAny; }

private:
    static Identity identityAt(int folder, const FolderWalk::Entry& entry)
    {
        if (entry.isFolder())
            return {entry.dev, entry.ino};
        struct stat st;
        if (::fstatat(folder, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return {0, 0};
        return {st.st_dev, st.st_ino};
    }

    const FolderWalk& m_walk;
    const loader::WriteGuard& m_judge;
    const std::string m_pattern;
    const Identities* m_copied = nullptr;
    std::vector<std::string> m_left;
    bool m_removedAny = false;
};

}  // namespace

void listFolder(int folder, const std::string& shownFolder, const std::string& pattern, bool recursive,
                std::list<std::string>& out)
{
    FolderWalk walk;
    std::list<std::string> found;
    Listing listing(walk, pattern, recursive, found);
    const std::string why = walk.walk(folder, shownFolder, listing);
    if (!why.empty())
        throw fileext_exception(why, 0);
    out.splice(out.end(), found);
}

std::string treeRefusal(const loader::WriteGuard& judge, int folder, const std::string& pattern,
                        const std::string& shown, bool acrossFileSystems, int landing)
{
    FolderWalk walk;
    Judging judging(walk, judge, pattern, acrossFileSystems, landing);
    return walk.walk(folder, shown, judging);
}

std::string entryTreeRefusal(const loader::WriteGuard& judge, int folder, const std::string& name, int opened,
                             const std::string& shown, bool acrossFileSystems, int landing)
{
    struct stat entry, folderStatus;
    if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(folder, &folderStatus) != 0) {
        const int error = errno;
        return kernelRefusal("examine " + shown, error, shown + " cannot be examined");
    }
    std::string why = folderRemovalProblem(folder, shown);
    if (why.empty())
        why = EntryJudgement{judge, acrossFileSystems}(folder, folderStatus, name, entry.st_mode,
                                                       [&] { return shown; });
    if (!why.empty() || !S_ISDIR(entry.st_mode))
        return why;
    // A folder that is a mount's top is never taken whole: what goes would be the mounted disk's
    // content, and then the mount point could not go.
    bool mountRoot = false;
    mountOf(folder, name, &mountRoot);
    if (mountRoot)
        return shown + " is a mount point (another file system, or a folder bound there), which is never removed "
                       "or moved whole: nothing is done";
    core::Descriptor ownOpen;
    if (opened < 0) {
        ownOpen.reset(openFolderAt(folder, name.c_str()));
        opened = ownOpen.get();
    }
    struct stat st;
    if (opened < 0 || ::fstat(opened, &st) != 0 || !sameEntry(st, entry))
        return shown + " cannot be read, so what it holds cannot be judged";
    judge.enteredFrom(folder, opened);
    return treeRefusal(judge, opened, std::string(), shown, acrossFileSystems, landing);
}

std::string renameRefusal(const loader::WriteGuard& judge, int folder, const std::string& name,
                          const std::string& shown)
{
    struct stat entry, folderStatus;
    if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(folder, &folderStatus) != 0) {
        const int error = errno;
        return kernelRefusal("examine " + shown, error, shown + " cannot be examined");
    }
    std::string why = folderRemovalProblem(folder, shown);
    if (why.empty())
        why = EntryJudgement{judge, false}(folder, folderStatus, name, entry.st_mode, [&] { return shown; });
    if (!why.empty() || !S_ISDIR(entry.st_mode))
        return why;
    // Serving root, leaving (or moving within) a folder every account shares: all it holds goes
    // with it, and none of it may be another account's.
    const std::string shared = sharedPlaceLeft(folder);
    if (shared.empty())
        return why;
    const core::Descriptor tree(openFolderAt(folder, name.c_str()));
    struct stat st;
    if (tree.get() < 0 || ::fstat(tree.get(), &st) != 0 || !sameEntry(st, entry))
        return shown + " cannot be read, so what it holds cannot be judged";
    FolderWalk walk;
    Carried carried(walk, shared);
    return walk.walk(tree.get(), shown, carried);
}

std::string removeInFolder(const loader::WriteGuard& judge, int folder, const std::string& pattern,
                           const std::string& shown)
{
    FolderWalk walk;
    Removal removal(walk, judge, pattern);
    return walk.walk(folder, shown, removal);
}

std::string removePlace(const loader::WriteGuard& judge, const TargetPlace& place, int opened,
                        const std::string& shown)
{
    if (!place.exists)
        return std::string();
    struct stat now;
    if (::fstatat(place.folder.get(), place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        return error == ENOENT ? std::string() : kernelRefusal("examine " + shown, error, shown + " cannot be examined");
    }
    // Something else under the name since the question: not what the user agreed to remove.
    if (!sameEntry(now, place.entry))
        return shown + " was replaced by something else since it was asked about, so it was not removed";
    std::string why = judge.refusalAt(place.folder.get(), place.name);
    if (!why.empty())
        return why + ": " + shown;
    if (!place.isFolder()) {
        if (::unlinkat(place.folder.get(), place.name.c_str(), 0) == 0 || errno == ENOENT)
            return std::string();
        return notRemoved(shown, errno);
    }
    struct stat st;
    if (opened < 0 || ::fstat(opened, &st) != 0 || !sameEntry(st, place.entry))
        return shown + " was moved since it was asked about, so it was not removed";
    judge.enteredFrom(place.folder.get(), opened);
    why = removeInFolder(judge, opened, std::string(), shown);
    if (!why.empty())
        return why;
    if (::unlinkat(place.folder.get(), place.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
        return std::string();
    return notRemoved(shown, errno);
}

namespace {

// What `mv` keeps of an entry it copies to another file system, given to the copy `to` of the
// entry open as `from` (`st` its status): the owner and group where the host may give them (as
// root both; as the user, a group the user is in), the permissions exactly with the ACL, an
// ACL-free entry getting none from its new folder's default (a folder's set-group-id bit kept,
// never a file's set-id bits), the extended attributes, then the times. False (errno set) when
// the permissions, ACL or an attribute the host may set could not be given.
bool keepWhatMvKeeps(int from, int to, const struct stat& st)
{
    // The owner first: a change of it takes a set-id bit away.
    if (::fchown(to, st.st_uid, st.st_gid) != 0 && ::fchown(to, static_cast<uid_t>(-1), st.st_gid) != 0) {
        // Still the user's own copy, in the user's group: as `mv` leaves it then.
    }
    if (!core::copyExtendedAttributes(from, to))
        return false;
    // The bits beyond the permissions, and the times, where the host may give them (as `mv` moves
    // on where it may not).
    const mode_t special = st.st_mode & (S_ISDIR(st.st_mode) ? S_ISGID | S_ISVTX : S_ISVTX);
    if (special != 0)
        ::fchmod(to, (st.st_mode & 0777) | special);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(to, times);
    return true;
}

// Copies the regular file open as `in` (`st` its status) as the new file `name` of `to`: its data
// and holes, then what `mv` keeps. With `unnamed` the copy has no name until it is whole: made in
// `to` with none where the file system allows it, else under a hidden name of the host's, and
// named `name` only at the end, never over anything put there meanwhile; without, it is made
// exclusively as `name` (within a folder's copy that has no name of its own yet). False (errno
// set, `problem` saying which end failed) with nothing left there when the copy is not whole.
// `copy`, when given, receives what the copy is (its identity and length).
bool copyRegularAcross(int in, const struct stat& st, int to, const std::string& name, bool unnamed,
                       CopyProblem& problem, struct stat* copy = nullptr)
{
    problem = CopyProblem{};
    std::string hidden;
    core::Descriptor out;
    // Made and written in a hidden folder of the host's: never while the host's end removes it.
    std::shared_lock<std::shared_mutex> working;
    if (!unnamed) {
        working = core::holdHiddenWork();
        out.reset(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    } else {
        core::sweepStaleHiddenEntries(to);
        out.reset(::openat(to, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (out.get() < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
            out.reset(core::createHiddenFile(to, hidden, 0600, name));
    }
    // What was made under a name, to be removed again when the copy is not whole.
    const std::string made = out.get() < 0 ? std::string() : unnamed ? hidden : name;
    // The unnamed copy is held open to be named once it is closed.
    core::Descriptor held;
    bool whole = out.get() >= 0 && copyContent(in, out.get(), &problem);
    if (whole && !keepWhatMvKeeps(in, out.get(), st))
        whole = false;
    if (whole && unnamed && hidden.empty()) {
        held.reset(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
        whole = held.get() >= 0;
    }
    if (whole && copy && ::fstat(out.get(), copy) != 0)
        whole = false;
    // A write the file system reports only at close fails the copy too.
    if (whole && !out.close())
        whole = false;
    if (whole && unnamed) {
        std::string refusal;
        const int error = core::nameFinished(
            to, hidden.empty() ? core::Finished::unnamedFile(held.get()) : core::Finished::hiddenEntry(hidden), name,
            &refusal);
        whole = error == 0;
        if (!refusal.empty())
            problem = CopyProblem{CopyProblem::Refused, error, refusal};
        errno = error;
    }
    if (whole)
        return true;
    const int error = errno;
    if (problem.kind == CopyProblem::None)
        problem = CopyProblem{CopyProblem::Write, error};
    out.reset();
    held.reset();
    if (!made.empty())
        ::unlinkat(to, made.c_str(), 0);
    errno = error;
    return false;
}

// Copies a tree into a new folder, entry by entry through the judge, each made exclusively; the
// copy's folders are walked alongside the source's, going back up by "..", checked.
class Copying : public FolderWalk::Visitor {
public:
    Copying(const FolderWalk& walk, const loader::WriteGuard& judge, core::Descriptor made)
        : m_walk(walk), m_judge(judge), m_here(std::move(made))
    {
        struct stat st;
        if (::fstat(m_here.get(), &st) == 0)
            m_made.push_back(st);
        m_top.reset(::fcntl(m_here.get(), F_DUPFD_CLOEXEC, 0));
    }

    std::string enter(int folder, const std::vector<FolderWalk::Entry>& entries,
                      std::vector<std::size_t>& into) override
    {
        // The copy's folder's identity is taken once for all its entries.
        loader::Identity landing;
        if (!entries.empty() && !loader::identityOf(m_here.get(), landing))
            return "the copy of " + m_walk.pathOf("") + " cannot be examined, so nothing is copied into it";
        // What its names make of the copy, as the disk it lies on takes them.
        if (std::string why = landingRefusal(m_walk, folder, entries, m_here.get()); !why.empty())
            return why;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const FolderWalk::Entry& entry = entries[i];
            if (m_walk.mountedInside(entry))
                return mountRefusal(m_walk.pathOf(entry.name));
            // Everything in the tree goes with it, as `cp -a` takes it.
            const std::string why = m_judge.carriedRefusalAt(m_here.get(), landing, entry.name);
            if (!why.empty())
                return why + ": " + m_walk.pathOf(entry.name);
            const mode_t type = entry.kind;
            bool copied = false;
            if (type == S_IFDIR) {
                into.push_back(i);
                continue;
            }
            m_problem = CopyProblem{};
            if (type == S_IFREG)
                copied = copyFile(folder, entry);
            else if (type == S_IFLNK)
                copied = copyLink(folder, entry);
            if (copied)
                continue;
            // A file that could not be read or changed while it was copied is said as such.
            if (m_problem.kind == CopyProblem::Read || m_problem.kind == CopyProblem::Changed)
                return copyProblemText(m_problem, m_walk.pathOf(entry.name), std::string());
            return m_walk.pathOf(entry.name) + " could not be copied" +
                   (errno != 0 ? " (" + std::string(std::strerror(errno)) + ")" : std::string());
        }
        return std::string();
    }

    std::string down(int, const FolderWalk::Entry& entry, int) override
    {
        int madeFolder = 0;
        {
            const auto making = core::holdHiddenWork();
            madeFolder = ::mkdirat(m_here.get(), entry.name.c_str(), 0700);
        }
        if (madeFolder != 0)
            return m_walk.pathOf(entry.name) + " could not be made again (" + std::strerror(errno) + ")";
        core::Descriptor made(openFolderAt(m_here.get(), entry.name.c_str()));
        struct stat st;
        if (made.get() < 0 || ::fstat(made.get(), &st) != 0)
            return m_walk.pathOf(entry.name) + " could not be opened once made";
        m_judge.madeIn(m_here.get(), made.get());
        m_here = std::move(made);
        m_made.push_back(st);
        m_madeHere.insert({st.st_dev, st.st_ino});
        ++m_namesMade;
        m_relative += entry.name + "/";
        m_copied.insert({entry.dev, entry.ino});
        return std::string();
    }

    // A folder's own permissions, owner, attributes and times go on last: it had to take its
    // entries first.
    std::string leave(int folder) override
    {
        struct stat st;
        if (::fstat(folder, &st) != 0)
            return "a folder could not be examined";
        if (!keepWhatMvKeeps(folder, m_here.get(), st))
            return m_walk.pathOf("").substr(0, m_walk.pathOf("").size() - 1) +
                   " could not keep its permissions, ACL or extended attributes (" + std::strerror(errno) + ")";
        return std::string();
    }

    // What was copied, by identity at the source: all a move may remove there.
    const Identities& copied() const { return m_copied; }
    // What was made, by identity in the copy, and how many names were given below its top.
    const Identities& madeHere() const { return m_madeHere; }
    std::size_t namesMade() const { return m_namesMade; }

    std::string up(int, const FolderWalk::Entry& entry) override
    {
        m_made.pop_back();
        m_relative.resize(m_relative.size() - entry.name.size() - 1);
        core::Descriptor parent(::openat(m_here.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st;
        if (parent.get() < 0 || ::fstat(parent.get(), &st) != 0 || !sameEntry(st, m_made.back()))
            return "the copy of " + m_walk.pathOf(entry.name) + " was moved while it was made";
        m_here = std::move(parent);
        return std::string();
    }

    std::string unreadable(const std::string& relative, int error) override
    {
        return kernelRefusal("read " + relative, error, relative + " could not be read, so it was not copied");
    }

private:
    // A file with more names in the tree is copied once: its other names are made as links to
    // that copy, found again by its path below the copy's top (no descriptor held per file, so
    // there is no bound on how many such files a tree holds), and checked to be that copy.
    struct Linked {
        std::string path;  // the first copy's path below the copy's top
        ino_t copy = 0;    // and its identity there
        nlink_t namesLeft = 0;
    };

    // The folder of `path` (below the copy's top) and its last name: reached step by step where
    // the whole path is longer than a path may be.
    bool reachCopied(const std::string& path, core::Descriptor& folder, std::string& last) const
    {
        const std::size_t slash = path.rfind('/');
        last = slash == std::string::npos ? path : path.substr(slash + 1);
        folder.reset(::fcntl(m_top.get(), F_DUPFD_CLOEXEC, 0));
        if (slash == std::string::npos)
            return folder.get() >= 0;
        if (slash < PATH_MAX) {
            folder.reset(::openat(m_top.get(), path.substr(0, slash).c_str(),
                                  O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            return folder.get() >= 0;
        }
        for (std::size_t at = 0; folder.get() >= 0 && at < slash;) {
            const std::size_t next = path.find('/', at);
            folder.reset(::openat(folder.get(), path.substr(at, next - at).c_str(),
                                  O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            at = next + 1;
        }
        return folder.get() >= 0;
    }

    bool linkToCopy(const struct stat& st, const FolderWalk::Entry& entry)
    {
        const auto found = m_linked.find({st.st_dev, st.st_ino});
        if (found == m_linked.end())
            return false;
        core::Descriptor folder;
        std::string last;
        struct stat made;
        if (!reachCopied(found->second.path, folder, last))
            return false;
        int linked = 0;
        {
            const auto making = core::holdHiddenWork();
            linked = ::linkat(folder.get(), last.c_str(), m_here.get(), entry.name.c_str(), 0);
        }
        if (linked != 0)
            return false;
        if (::fstatat(m_here.get(), entry.name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0 ||
            made.st_ino != found->second.copy) {
            // Not the copy made (changed in the copy's tree meanwhile): a copy of its own instead.
            ::unlinkat(m_here.get(), entry.name.c_str(), 0);
            m_linked.erase(found);
            return false;
        }
        if (--found->second.namesLeft == 0)
            m_linked.erase(found);
        ++m_namesMade;
        return true;
    }

    bool copyFile(int folder, const FolderWalk::Entry& entry)
    {
        errno = 0;
        core::Descriptor in(::openat(folder, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return false;
        m_copied.insert({st.st_dev, st.st_ino});
        if (st.st_nlink > 1 && linkToCopy(st, entry))
            return true;
        if (!copyRegularAcross(in.get(), st, m_here.get(), entry.name, false, m_problem))
            return false;
        struct stat made;
        if (::fstatat(m_here.get(), entry.name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        m_madeHere.insert({made.st_dev, made.st_ino});
        ++m_namesMade;
        if (st.st_nlink > 1)
            m_linked[Identity{st.st_dev, st.st_ino}] = Linked{m_relative + entry.name, made.st_ino, st.st_nlink - 1};
        return true;
    }

    bool copyLink(int folder, const FolderWalk::Entry& entry)
    {
        errno = 0;
        struct stat st;
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(folder, entry.name.c_str(), target, sizeof target);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof target ||
            ::fstatat(folder, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        const std::string text(target, static_cast<std::size_t>(n));
        int linked = 0;
        {
            const auto making = core::holdHiddenWork();
            linked = ::symlinkat(text.c_str(), m_here.get(), entry.name.c_str());
        }
        struct stat made;
        if (linked != 0 || ::fstatat(m_here.get(), entry.name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        m_copied.insert({st.st_dev, st.st_ino});
        m_madeHere.insert({made.st_dev, made.st_ino});
        ++m_namesMade;
        if (::fchownat(m_here.get(), entry.name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
            ::fchownat(m_here.get(), entry.name.c_str(), static_cast<uid_t>(-1), st.st_gid, AT_SYMLINK_NOFOLLOW);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(m_here.get(), entry.name.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return true;
    }

    const FolderWalk& m_walk;
    const loader::WriteGuard& m_judge;
    core::Descriptor m_here;
    core::Descriptor m_top;           // the copy's top folder
    std::string m_relative;           // m_here's path below it, ending in '/' (empty for the top)
    std::vector<struct stat> m_made;  // the copy's folders from its top down to m_here
    Identities m_copied;
    Identities m_madeHere;          // what was made in the copy, by identity there
    std::size_t m_namesMade = 0;    // and the names given to it
    std::map<Identity, Linked> m_linked;
    CopyProblem m_problem;  // why the last file's copy failed
};

}  // namespace

namespace {

// A new folder (0700) of the host's in `to`, under a hidden name of the host's (removed should the
// host be ended before it is named).
bool makeHiddenFolder(int to, std::string& name, const std::string& forName)
{
    return core::makeHiddenEntry(
               to, name,
               [to](const std::string& candidate) {
                   if (::mkdirat(to, candidate.c_str(), 0700) != 0)
                       return -1;
                   const core::Descriptor made(openFolderAt(to, candidate.c_str()));
                   if (made.get() >= 0)
                       core::markHiddenEntry(made.get());
                   return 0;
               },
               forName) == 0;
}

// Renames the whole folder copy `hidden` of `to` to `name`, never over anything put there
// meanwhile (where the file system cannot refuse to replace, only while nothing is there).
bool nameFolder(int to, const std::string& hidden, const std::string& name)
{
    const int error = core::nameFinished(to, core::Finished::hiddenEntry(hidden, true), name);
    errno = error;
    return error == 0;
}

// Walks a named copy, counting its names and finding each among what was made: a disk whose
// rename of a folder loses or changes what it holds shows it here.
class CopyCheck : public FolderWalk::Visitor {
public:
    explicit CopyCheck(const Identities& made) : m_made(made) {}

    std::string enter(int folder, const std::vector<FolderWalk::Entry>& entries,
                      std::vector<std::size_t>& into) override
    {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const FolderWalk::Entry& entry = entries[i];
            ++m_names;
            Identity identity{entry.dev, entry.ino};
            if (!entry.isFolder()) {
                struct stat st;
                if (::fstatat(folder, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                identity = {st.st_dev, st.st_ino};
            }
            if (m_made.count(identity) == 0)
                continue;
            ++m_found;
            if (entry.isFolder())
                into.push_back(i);
        }
        return std::string();
    }

    std::string unreadable(const std::string& relative, int) override
    {
        return relative + " cannot be read";
    }

    std::size_t names() const { return m_names; }
    std::size_t found() const { return m_found; }

private:
    const Identities& m_made;
    std::size_t m_names = 0;
    std::size_t m_found = 0;
};

// Why the copy now named `name` of `to` is not the whole copy made (`copyTop` its top, `copying`
// what it made), naming both places; empty when it holds every entry made, by count and identity.
std::string namedCopyProblem(int to, const std::string& name, const struct stat& copyTop, const Copying& copying,
                             const std::string& shownFrom, const std::string& shownTo)
{
    const std::string kept = "; " + shownFrom + " was kept whole where it was, and " + shownTo +
                             " holds what the disk kept of its copy";
    const core::Descriptor named(openFolderAt(to, name.c_str()));
    struct stat st;
    if (named.get() < 0 || ::fstat(named.get(), &st) != 0 || !sameEntry(st, copyTop))
        return "The folder copied to " + shownTo + " is not what stands under that name once named" + kept;
    FolderWalk walk;
    CopyCheck check(copying.madeHere());
    const std::string why = walk.walk(named.get(), shownTo, check);
    if (!why.empty())
        return "The folder copied to " + shownTo + " could not be checked once named (" + why + ")" + kept;
    if (check.names() != copying.namesMade() || check.found() != copying.namesMade())
        return "The folder copied to " + shownTo + " holds " + std::to_string(check.found()) + " of the " +
               std::to_string(copying.namesMade()) + " entries copied into it once named" + kept;
    return std::string();
}

}  // namespace

bool moveTreeAcross(const loader::WriteGuard& judge, int from, const std::string& name, int to,
                    const std::string& toName, const std::string& shownFrom, const std::string& shownTo,
                    std::string* why)
{
    struct stat source;
    if (::fstatat(from, name.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(source.st_mode))
        return false;
    const core::Descriptor tree(openFolderAt(from, name.c_str()));
    struct stat st;
    if (tree.get() < 0 || ::fstat(tree.get(), &st) != 0 || !sameEntry(st, source))
        return false;
    // The copy is made under a hidden name of the host's and takes its own name only once whole:
    // a host stopped midway leaves no part of the folder under the name.
    std::string hidden;
    if (!makeHiddenFolder(to, hidden, toName)) {
        if (why)
            *why = loader::servedUserRefusal("make the folder " + shownTo, errno);
        return false;
    }
    core::Descriptor made(openFolderAt(to, hidden.c_str()));
    struct stat copyTop;
    if (made.get() < 0 || ::fstat(made.get(), &copyTop) != 0) {
        ::unlinkat(to, hidden.c_str(), AT_REMOVEDIR);
        return false;
    }
    judge.madeIn(to, made.get());
    const core::Descriptor copyHeld(::dup(made.get()));
    FolderWalk walk;
    Copying copying(walk, judge, std::move(made));
    std::string failed = walk.walk(tree.get(), shownFrom, copying);
    std::string copyName = hidden;
    if (failed.empty()) {
        if (nameFolder(to, hidden, toName))
            copyName = toName;
        else
            failed = kernelRefusal("name the copy " + shownTo, errno,
                                   shownTo + " could not be named (" + std::strerror(errno) + ")");
    }
    if (failed.empty()) {
        // The source goes only once what was named is known to be the whole copy: a disk that
        // lost part of it on the way leaves the source where it was, and the answer says so.
        const std::string problem = namedCopyProblem(to, toName, copyTop, copying, shownFrom, shownTo);
        if (!problem.empty()) {
            if (why)
                *why = problem;
            return false;
        }
    }
    if (failed.empty()) {
        // The source goes only once its copy is whole, and only what was copied: what was put in
        // it meanwhile stays there, and the answer names it.
        judge.enteredFrom(from, tree.get());
        FolderWalk removalWalk;
        Removal removal(removalWalk, judge, std::string());
        removal.onlyThese(&copying.copied());
        std::string left = removalWalk.walk(tree.get(), shownFrom, removal);
        if (left.empty() && removal.left().empty() &&
            (::unlinkat(from, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT))
            return true;
        if (!left.empty() && !removal.removedAny()) {
            // Stopped before anything of the source went: the source stays whole, the copy goes.
            failed = left;
        } else {
            if (left.empty() && !removal.left().empty()) {
                left = "The folder was moved, but what was added to it meanwhile stays where it was:";
                for (const std::string& entry : removal.left())
                    left += " " + entry;
            } else if (left.empty()) {
                left = "A whole copy of the folder now stands at " + shownTo +
                       ", but the folder could not be removed where it was (" + std::strerror(errno) + ")";
            } else {
                // What could not go stays where it was, and the copy holds all of it.
                left = "A whole copy of the folder now stands at " + shownTo + "; at its source " + left;
            }
            if (why)
                *why = left;
            return false;
        }
    }
    // Nothing of a copy that failed stays behind, under its own name or the host's.
    if (copyHeld.get() >= 0 && ::fstat(copyHeld.get(), &st) == 0 && sameEntry(st, copyTop) &&
        removeInFolder(judge, copyHeld.get(), std::string(), shownTo).empty())
        ::unlinkat(to, copyName.c_str(), AT_REMOVEDIR);
    if (why)
        *why = failed;
    return false;
}

bool moveFileAcross(int from, const std::string& name, int to, const std::string& toName,
                    const std::string& shownFrom, const std::string& shownTo, std::string* why)
{
    core::Descriptor in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    CopyProblem problem;
    struct stat copy;
    if (!copyRegularAcross(in.get(), st, to, toName, true, problem, &copy)) {
        if (why)
            *why = copyProblemText(problem, shownFrom, shownTo) + ": nothing was moved";
        return false;
    }
    // The source goes only once its name at the target holds the whole copy made.
    struct stat named;
    if (::fstatat(to, toName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameEntry(named, copy) ||
        named.st_size != st.st_size) {
        if (why)
            *why = "The file copied to " + shownTo + " is not what stands under that name once named; " + shownFrom +
                   " was kept where it was";
        return false;
    }
    // The source goes only while its name still holds the file copied.
    struct stat now;
    const bool same = ::fstatat(from, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && sameEntry(now, st);
    if (same && ::unlinkat(from, name.c_str(), 0) == 0)
        return true;
    const int error = errno;
    if (why)
        *why = "A whole copy of " + shownFrom + " now stands at " + shownTo + ", but " + shownFrom +
               " could not be removed (" + (same ? std::strerror(error) : "it changed meanwhile") + ")";
    return false;
}

}  // namespace fileobj
