#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "descriptor.h"
#include "library_folders.h"
#include "page_target.h"

// Walks over the trees a page names: listing, judging what a delete or a move takes with it,
// removing, and copying a folder to another file system. One walk for all of them: iterative,
// with the folders on the way kept as names and identities rather than open descriptors, so any
// depth up to the bound costs linearly and a few descriptors.
namespace fileobj {

// The deepest a tree may go below the folder a page named. Deeper trees are refused, saying so,
// before anything is done to them.
inline constexpr std::size_t kMostTreeDepth = 4096;

class FolderWalk {
public:
    // An entry of a folder as the walk found it (not followed when it is a link): its kind (the
    // type bits of a file mode) and, for a folder, its identity, by which the walk checks that
    // what it steps into is what it listed.
    struct Entry {
        std::string name;
        mode_t kind = 0;
        dev_t dev = 0;
        ino_t ino = 0;
        std::uint64_t mount = 0;  // for a folder, the mount it is on (mountOf)
        bool isFolder() const { return S_ISDIR(kind); }
    };

    // What a walk does at each folder. Each step answers why the walk must stop, or nothing.
    class Visitor {
    public:
        virtual ~Visitor() = default;
        // A folder reached, the top one first, open as `folder`: its entries ("." and ".." left
        // out). The real folders among them to walk into go in `into` (indices, in order).
        virtual std::string enter(int folder, const std::vector<Entry>& entries, std::vector<std::size_t>& into) = 0;
        // Stepping into `entry` of `folder`, now open as `child`.
        virtual std::string down(int folder, const Entry& entry, int child);
        // Everything below `folder` has been walked; it is still open.
        virtual std::string leave(int folder);
        // Back in `folder` after the walk below its `entry`.
        virtual std::string up(int folder, const Entry& entry);
        // A folder to walk into that cannot be opened or read (or changed since it was listed;
        // `error` the kernel's reason, 0 for none): answer nothing to pass it over.
        virtual std::string unreadable(const std::string& relative, int error);
    };

    // Walks the tree below the open folder `top` (which stays where it is). `shown` names `top`
    // in what is said. Empty when the whole walk was done, else why it stopped.
    std::string walk(int top, const std::string& shown, Visitor& visitor);

    // The path of the entry `name` of the folder being walked, below the top, for what is said.
    std::string pathOf(const std::string& name) const;
    // How deep the folder being walked lies below the top (0 for the top).
    std::size_t depth() const { return m_frames.empty() ? 0 : m_frames.size() - 1; }
    // Whether `entry` (of a folder being walked) is a folder mounted in the tree, another file
    // system or a folder of any file system bound there: what a delete or a move never enters.
    bool mountedInside(const Entry& entry) const
    {
        return entry.isFolder() && (entry.dev != m_device || entry.mount != m_mount);
    }

private:
    struct Frame {
        dev_t dev = 0;
        ino_t ino = 0;
        std::string name;  // its name in the folder above (empty for the top)
        std::vector<Entry> entries;
        std::vector<std::size_t> into;
        std::size_t next = 0;
    };
    bool readEntries(int folder, std::vector<Entry>& entries) const;

    std::string m_prefix;  // the path of the folder being walked, ending in '/'
    dev_t m_device = 0;    // the top's file system
    std::uint64_t m_mount = 0;  // and the mount it is reached through
    std::vector<Frame> m_frames;
};

// The mount through which the entry `name` of the open folder `folder` (the folder itself for an
// empty name) is reached, by its identity (not its device: a folder bound elsewhere on its own file
// system is a mount too); 0 where the system does not say. `mountRoot`, when given, is told
// whether the entry is itself a mount's top.
std::uint64_t mountOf(int folder, const std::string& name, bool* mountRoot = nullptr);

// The open folder a listing reads: the target's folder, or the folder a link there leads to, which
// is judged by its identity as every read is (fileext_exception naming why when it is refused);
// -1 when the target is no folder or changed since it was examined.
core::Descriptor openListedFolder(const TargetPlace& place, const PageTarget& target);

// Lists the entries of the open folder matching the shell pattern (all for an empty one) as paths
// below `shownFolder`; with `recursive` and a pattern the matching entries of every subfolder
// follow, each folder's before its subfolders', links never descended into. Entries in or leading
// to a protected place are left out, as is what cannot be examined (a dangling link). A tree
// deeper than kMostTreeDepth, or holding a match whose path no file may have, is refused
// (fileext_exception saying so) and nothing is listed.
void listFolder(int folder, const std::string& shownFolder, const std::string& pattern, bool recursive,
                std::list<std::string>& out);

// What a delete or a move takes with it, judged before anything is done: the entries of the open
// folder `folder` matching the pattern (all for an empty one; as the shell's, a pattern selects a
// hidden entry only when it begins with a dot, and then refuses the act: a mask never takes one) and everything below each real folder among them
// (a link goes as itself). Each is judged by `judge` as a write that removes it would be, and must
// be removable (its folder writable, a sticky folder's rule); a folder of another file system
// mounted in the tree (another file system, or a folder bound there) is refused, naming it
// (nothing is done across a mount), and so is a real folder named itself that is a mount's top; with
// `acrossFileSystems`, each must also be what a copy can make again elsewhere (a readable file, a
// folder or a link). `shown` names the folder. Empty when all of it may go, else why not, naming
// the entry.
// With `landing` (a move across file systems: the folder the tree goes into), each folder of the
// tree is judged by what its names complete there too, as that folder's file system compares
// names: one harmless here (`HEAD`, `objects`, `Refs`) would be a repository's on a folding disk.
std::string treeRefusal(const loader::WriteGuard& judge, int folder, const std::string& pattern,
                        const std::string& shown, bool acrossFileSystems, int landing = -1);

// The same for the entry `name` of `folder` itself and, when it is a real folder, all below it,
// read through `opened` (that folder as it was opened before, or -1 to open it now). `shown` names
// the entry.
std::string entryTreeRefusal(const loader::WriteGuard& judge, int folder, const std::string& name, int opened,
                             const std::string& shown, bool acrossFileSystems, int landing = -1);

// What a rename within one file system changes is judged: the entry `name` of `folder` that
// leaves (removable there, not a protected place or code folder, nor a folder on the way to one,
// which is how one inside it is found), not what it holds, which stays as it is. Serving root, a
// folder leaving (or moving within) a folder every account shares carries all it holds along: each
// entry below it must be root's own, and the first that is another account's is named.
std::string renameRefusal(const loader::WriteGuard& judge, int folder, const std::string& name,
                          const std::string& shown);

// Removes what treeRefusal judged (the matching entries of the open folder, each with all below
// it), judging each entry again as it goes. Empty when all of it went, else why not (the first
// entry refused or that could not be removed, below `shown`, the folder's name).
std::string removeInFolder(const loader::WriteGuard& judge, int folder, const std::string& pattern,
                           const std::string& shown);

// Removes the place's entry itself (with all in it when it is a real folder, through `opened`,
// the folder as it was opened before the question) if it is still the entry examined then. Empty
// when it went, else why not (`shown` names the entry).
std::string removePlace(const loader::WriteGuard& judge, const TargetPlace& place, int opened,
                        const std::string& shown);

// Moves the real folder `name` of `from` to another file system as `mv` does: copied whole as the
// new folder `toName` of `to` (every entry made through the judge, each keeping what `mv` keeps:
// times, permissions exactly, owner and group where the host may give them, ACLs, extended
// attributes, holes, folders' set-group-id bits, and every hard link within the tree as a link),
// then at the source what was copied removed: what was added there meanwhile stays, and `why`
// names it. Whole or not at all: a copy that fails, or whose source could not lose its first
// entry, is taken away again and the source stays; once the source has begun to go, a source that
// cannot all be removed is said so, with where the copy stands (`shownTo`; `shownFrom` names the
// source). `why` receives the reason when one is known.
bool moveTreeAcross(const loader::WriteGuard& judge, int from, const std::string& name, int to,
                    const std::string& toName, const std::string& shownFrom, const std::string& shownTo,
                    std::string* why);

// The same for the regular file `name` of `from`, copied as the new file `toName` of `to` (already
// judged), then removed; `shownFrom` and `shownTo` name both in what is said.
bool moveFileAcross(int from, const std::string& name, int to, const std::string& toName,
                    const std::string& shownFrom, const std::string& shownTo, std::string* why);

}  // namespace fileobj
