// The output file: the one writer of page-named files, new or replaced.
#pragma once

#include "descriptor.h"
#include "library_folders.h"

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

struct stat;

// The one writer of files a page names, for every host. Such a file is written only where the
// user agreed: never through a final link, never into a FIFO, a device or a folder (nothing waits
// on one), never into a folder libraries named by pages load from; created new, or an existing
// regular file replaced when the caller says so, by a new file written beside it (makeStandin:
// what the old one was to others) and renamed over it, so a failure leaves the old file as it
// was; where the folder takes no new entry or what the old file had cannot be given, the old file
// is rewritten in place from a whole copy of the new content (rewriteFromCopy). A file with other
// names is replaced beside them, never rewritten: they keep the old content.
namespace core {

enum class OutputOutcome {
    Written,
    BadPath,        // empty, holds a NUL, or ends in a folder's name
    LibraryFolder,  // it lies in a folder libraries named by pages are loaded from
    NotRegular,     // a link, a FIFO, a device or a folder is there
    Declined,       // a regular file is there and the caller would not replace it
    CannotOpen,     // the folder is missing or closed to us, or the file there cannot be opened
    CannotWrite,    // a short write, or a failed close or rename
};

struct OutputResult {
    OutputOutcome outcome = OutputOutcome::Written;
    int error = 0;     // errno where a call failed
    std::string text;  // why, naming the file
    bool ok() const { return outcome == OutputOutcome::Written; }
};

// Asked when a regular file is already at the path: whether it may be replaced. `fd` is that file
// opened for reading and writing (for writing only when it cannot be read), `st` what fstat says.
using ReplaceCheck = std::function<bool(int fd, const struct stat& st)>;

// A ReplaceCheck for callers whose user already agreed to lose whatever regular file is there.
bool replaceAgreed(int fd, const struct stat& st);

// The one rule of every writer for a file already there: a file the acting identity (the user the
// host serves) may not write is never written over, replaced or rewritten, as `cp` and `curl -o`
// refuse it; a file of the user's own made read-only (0444) is refused too, and root serving root
// writes it as root's `cp` does. Empty when it may be written; else why not, naming the file.
std::string readOnlyRefusal(int folder, const std::string& name, const std::string& path);

// A new file that is to take the place of an existing regular file: made in the same folder with
// no name at all where the file system allows it (nothing to list, open, move or replace, and
// nothing left behind by a host that dies before it is put in place), else under a hidden name of
// its own; until it is put in place, nothing to anyone.
struct Standin {
    int folder = -1;   // borrowed: the folder of both files
    std::string name;  // the new file's hidden name there; empty while it has none
    Descriptor file;   // the new file, open for writing (and reading when asked)
    Descriptor held;   // the unnamed new file, held for putStandin whoever takes `file`
};

// Makes the new file that replaces the regular file `name` of the open folder `folder` (`old` as
// fstat described it): it is to others what the old one was, with its owner, group, permissions
// (never a set-id bit: the content is a page's), ACL and extended attributes (file capabilities,
// like set-id bits, are never carried over; attributes only a privileged process may set are left
// to that process). False, with nothing left behind and errno set, when no new file can stand in
// for the old one that way: the folder takes no new entry, or the host may not give the new file
// what the old one had. The caller then rewrites the old file in place (never one with other names).
bool makeStandin(int folder, const std::string& name, const struct stat& old, bool readable, Standin& out);

// Puts the stand-in in place of `name`, only while the name still holds the file `old` describes
// (a rename within the folder: a failure leaves the old file whole; an unnamed stand-in is given
// a hidden name just before). The stand-in is closed and, when it is not put in place, removed.
OutputResult putStandin(Standin& standin, const std::string& name, const std::string& path, const struct stat& old);

// Removes a stand-in that will not be used.
void dropStandin(Standin& standin);

// A new file with no name where the whole new content of a file that is to be rewritten in place
// is kept until it is whole (rewriteFromCopy): on the file system of the target's folder `folder`
// (in it, or in the nearest folder above it there that takes one), or in the host's temporary
// folder (hostTempFolder()), whichever has the more room. `place`, when given, names where it
// is, for a refusal when that ran out. Open for reading and writing; -1 with errno set.
int makeWholeCopy(int folder, std::string* place = nullptr);

// Rewrites the regular file `name` of `folder` in place from the whole content of `copy` (read
// from its start), only while the name still holds the file `old` describes, never one with
// other names: the one in-place rewrite of every writer (writeOutputFileAt's too). The room the
// new content takes is taken first (reserved, or where the file system reserves none, what goes
// past the old end written first and cut off again when it does not fit), so that a full disk or
// a file-size limit refuses before the old content is touched; the length is cut at the end.
OutputResult rewriteFromCopy(int folder, const std::string& name, const std::string& path, const struct stat& old,
                             int copy);

// Gives the file open as `to` the permissions and extended attributes of the file open as `from`
// (any descriptor, O_PATH included) as `cp --preserve=all` gives them, through the same libraries
// (libacl, libattr): the permission bits and ACL exactly, with no entry the source lacks (one
// inherited from a folder's default ACL goes), a folder's default ACL, user attributes and what
// else this process may set; file capabilities never; none the file system of `to` takes no
// attribute of that kind. A regular file is left with no set-id bit, on any file system (cleared
// after the permissions and ACL, which may give the source's back); a folder's are kept. False
// (errno set) when one this process may set could not be copied.
bool copyExtendedAttributes(int from, int to);

// Writes all `length` bytes of `data` to `fd`, going on after a short write; false (errno set,
// ENOSPC where the file took nothing more) when it could not. The one write loop of every writer.
bool writeAll(int fd, const void* data, size_t length);
// The same at `offset` of `fd` (pwrite), the file's position left as it was.
bool writeAllAt(int fd, const void* data, size_t length, off_t offset);

// Writes `length` bytes of `data` as the file `path` (UTF-8). A new file gets `newMode` (less the
// umask); a replaced one is what the old one was to others (makeStandin). With no
// `mayReplace`, an existing file is never replaced.
OutputResult writeOutputFile(const std::string& path, const void* data, size_t length,
                             const ReplaceCheck& mayReplace, mode_t newMode = 0666);

// A new file (`mode`, as an open gives it: less the umask, or as the folder's default ACL says)
// made exclusively in the open folder `folder` under a hidden name of the host's (hostHiddenName:
// removed should the host be ended before it is put in place; `forName`, the name of the file it
// is for, shown in it); `name` receives the name. Returns
// the file open for writing, or -1 with errno set.
int createHiddenFile(int folder, std::string& name, mode_t mode = 0600, const std::string& forName = std::string());

// Writes a new file's whole content into `fd`; false (errno set) when that failed.
using Filler = std::function<bool(int fd)>;

// Makes the folders `reach` still misses below the folder it holds, each judged before it is made
// and then opened without following a link (a folder another user put there meanwhile is refused);
// `made`, when given, is told of each new one. Afterwards `reach.folder` is the file's own folder.
// `guard`, when given, is the library-folder list the caller took for its call (taken afresh
// here otherwise).
OutputResult makeMissingFolders(loader::Reach& reach, const std::string& path,
                                const std::function<void(int folder)>& made = {},
                                const loader::WriteGuard* guard = nullptr);

// The same, for the file `name` in a folder already open (and held since the question that named
// it): nothing is looked up by path again. `path` only names the file in what is said.
OutputResult writeOutputFileAt(int folder, const std::string& name, const std::string& path, const void* data,
                               size_t length, const ReplaceCheck& mayReplace, mode_t newMode = 0666,
                               const loader::WriteGuard* guard = nullptr);
// The same, with the content written by `content` (a copy streamed from another file).
OutputResult writeOutputFileAt(int folder, const std::string& name, const std::string& path, const Filler& content,
                               const ReplaceCheck& mayReplace, mode_t newMode = 0666,
                               const loader::WriteGuard* guard = nullptr);

// The step in which an entry is named: every host takes the folder's naming lock while the entry is
// judged again and named, so that two acts, of one page or of two hosts, each see what the other
// named. The lock is the served user's own, keyed by the folder's identity, in a folder of the
// user's that no other account may enter (so none can hold it, and a folder the host may not
// list is locked all the same); a root host under sudo takes the one the user's own hosts take.
// Held only for that step (never across a question or a copy), and only where the name is one of
// the pieces that make a folder a repository's metadata folder, as the folder's file system
// compares names (no other name changes that judgement). Made just before the entry is named; the
// entry is named only when refusal() is empty (also when no lock could be taken).
class NamingStep {
public:
    NamingStep(int folder, const std::string& name);
    ~NamingStep();
    NamingStep(const NamingStep&) = delete;
    NamingStep& operator=(const NamingStep&) = delete;
    // Why the name may not be given now (it would complete a repository's metadata folder).
    const std::string& refusal() const { return refusal_; }

private:
    Descriptor lockFolder_;
    Descriptor lock_;
    std::string lockName_;
    std::string refusal_;
};

// A finished entry of the host's that is to take its name: a file made with no name (O_TMPFILE,
// held open), or a file or folder under a hidden name of the host's in the same folder.
struct Finished {
    int unnamed = -1;     // borrowed: the unnamed file
    std::string hidden;   // else its hidden name
    bool folder = false;  // a folder: named by rename alone

    static Finished unnamedFile(int fd) {
        Finished out;
        out.unnamed = fd;
        return out;
    }
    static Finished hiddenEntry(std::string name, bool isFolder = false) {
        Finished out;
        out.hidden = std::move(name);
        out.folder = isFolder;
        return out;
    }
};

// The one routine that names every finished entry (the shared writer's new file, a download, a
// file or folder copied or moved across): in its folder's naming step, linked from the unnamed
// file, else renamed without replacing (RENAME_NOREPLACE), else linked and unlinked, else, on a
// file system that has none of these, renamed only after the name is found free. Never over an
// entry that appeared meanwhile where the file system can say so. 0 when named; else the errno:
// EEXIST when the name is taken, EPERM with `refusal` set when naming it now would complete a
// repository's metadata folder. What is not named is left for the caller to remove.
int nameFinished(int folder, const Finished& what, const std::string& name, std::string* refusal = nullptr);

// A new file `name` of the open folder `folder` (already judged, nothing there) that has no name
// until it is whole: made unnamed in the folder where the file system allows it, else under a
// hidden name of the host's, written by `content` and closed, then named `name`, never over
// anything put there meanwhile (that is the failure). A new file gets `newMode` (less the umask);
// a failure leaves nothing there.
OutputResult writeNewFileAt(int folder, const std::string& name, const std::string& path, const Filler& content,
                            mode_t newMode = 0666);

}  // namespace core
