// The protected places: where no page act reaches, whatever the question.
#pragma once

#include "entry_names.h"
#include "folder_identity.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

// Places a page never touches, whatever the question and whoever runs the host: consent to write
// a file there is consent to run code (a shell's startup file, a program found through PATH, a
// git hook, a system setting the loader reads), and what lies there (keys, a browser's profile)
// is no page's to read. No file a page names is read, written, moved, deleted or listed there.
// Judged by identity, as the write judge judges the code folders: every other name of a place (a
// link, "..", /proc/self/root, a bind mount) is the same place.
namespace loader {

// The PATH the host was started with: the folders a program named without a folder is found in.
// Read here alone, so that what the host keeps of its starting PATH is what is protected.
std::string startingProgramPath();
// Keeps `path` (null: none) as the PATH the host was started with, before the host replaces it
// with the system's program folders.
void keepStartingProgramPath(const char* path);

// The folders that are protected places of their own, absolute as listed (not resolved), each
// text once, whether they exist or not: /etc, /boot, /dev, /proc, /sys; $XDG_CONFIG_HOME,
// $XDG_DATA_HOME, $XDG_CACHE_HOME and $XDG_RUNTIME_DIR where set, and /run/user/<uid> (the
// session's runtime folder where the setting does not say); the "dbus-1", "applications",
// "systemd/user", "thumbnailers" and "file-manager/actions" folders of every $XDG_DATA_DIRS entry
// (/usr/local/share and /usr/share when unset), and the "autostart" and "systemd/user" folders and
// "mimeapps.list" of every $XDG_CONFIG_DIRS entry; the system's program
// folders, every PATH entry (a relative or empty entry means the current folder, as a shell reads
// it), the tree a PATH entry outside the system's belongs to, found by what the entry is (the
// parent of a "bin", "sbin" or "condabin", of a node_modules' ".bin", or of a folder whose programs
// are links or scripts into a folder beside it; never one of the system's folders, a home or a
// place a page may use, nor a folder holding one) and each of protectedHomes()' "bin" and
// ".local/bin"; where the links and scripts of the user's program folders and of the system's lead
// out of the system's folders (each link on the way, and a script's "#!" interpreter), the folder
// each step lies in and the tree it belongs to, found as a PATH entry's is (a tool's own folder
// whose bin a link leads into, a virtual environment whose python a script names), none of them
// the root, a home or a place a page may use, nor holding one. Besides these: every hidden entry of each of protectedHomes() and what such an
// entry leads to, what the links in the user's program folders lead to, every repository's
// metadata folder whole (a ".git" folder, a folder git takes as one by what it holds, a ".hg"
// folder), and the code folders (codeFolderTexts()). As root, everything outside
// rootReachableTexts() too.
std::vector<std::string> protectedFolderTexts();

// The files that are protected places of their own, absolute, each once, whether they exist or
// not: what the user's settings files name as code (named_code.h) and the file OPENSSL_CONF names
// (OpenSSL loads what it says, in the host and in what the host starts, which keeps the setting).
std::vector<std::string> protectedFileTexts();

// The home folders whose every hidden entry (a name starting with '.') is protected: $HOME when
// absolute, and the home of the account running the host (and, under sudo, of the user behind it).
std::vector<std::string> protectedHomes();

// The folders a page may use, absolute as named, each once: each home's folders for the user's own
// files (Desktop, Documents, Downloads, Music, Pictures, Public, Templates, Videos, and those the
// desktop's user-dirs.dirs names) and the temporary folders (/tmp, /var/tmp). A link of the user's
// program folders leading in there protects the file it leads to (and a tool's tree whose bin it
// leads into), never the folder.
std::vector<std::string> pageFolderTexts();

// The home of the user a host serves: under sudo (root with SUDO_UID) that user's account's, else
// the running user's (homeFolder()).
std::string servedHome();

// Where a page may go at all on a host run as root (the places above still excepted): the home of
// the user it serves, the temporary folders (/tmp, /var/tmp) and where disks are mounted (/media,
// /mnt, /run/media). No list of what root must avoid is ever complete, so it is this list that is
// kept: everything else (other homes, /run, /var/spool, /srv, /usr, ...) is a protected place.
std::vector<std::string> rootReachableTexts();


// Why an act that makes the names `missing` (folders still to be made, in order) and then `name`
// below the first of them must not be done, judged by those names alone before anything is made
// (the first is judged with its folder, as every entry is): a hidden name, or anything made below
// a node_modules. Empty when they may be made. With the folder open as `folder` they are to be
// made in, the names are compared as its file system compares them.
std::string namesMadeRefusal(const std::vector<std::string>& missing, const std::string& name);
std::string namesMadeRefusal(int folder, const std::vector<std::string>& missing, const std::string& name);

// Why naming `name` in the folder open as `folder` now would complete a repository's metadata
// folder there (asked again as each entry is named, under the folder's naming lock); empty when not.
std::string repositoryRefusal(int folder, const std::string& name);

// Why one act may not make all the names `made` in one folder (the folder open as `folder`, or -1
// for one the act makes itself, whose names are compared as the file system of the folder open as
// `disk` compares them, the folder it will lie on; shown as `shownFolder`): together with what the folder holds they
// would complete what git takes as a repository's metadata folder (HEAD with objects and refs, or
// with commondir) where there was none, whichever of them came last. Judged before anything of
// the act is written, so it is refused whole. Empty when they may be made.
std::string namesTogetherRefusal(int folder, const std::vector<std::string>& made, const std::string& shownFolder,
                                 int disk = -1);

enum class PlaceAccess {
    Read,   // reading a file, listing a folder: the place itself and all below it
    Write,  // making, replacing, removing or renaming an entry: besides, every name on the way to
            // a place (a folder or a link its path passes through), a ".git" entry anywhere
            // (it would hold hooks), a hidden entry or a node_modules anywhere and all below one,
            // and the last of the entries that make a folder a repository's metadata folder (HEAD
            // with objects and refs, or with commondir), whichever that is
    Run,    // running a program as root: the places a page may not read for what they hold (a
            // home's hidden files and the hidden folders of its keys and settings, the system's
            // and the session's settings, what settings files name as code, a repository's
            // metadata), but neither the program and code folders,
            // which are places for what a page would write there, nor the confinement of a root
            // host's reads
};

// The protected places as they stand when it is taken. Cheap to copy.
class PlaceGuard {
public:
    // In write mode the code folders are left to the write judge, which names them as such.
    static PlaceGuard current(PlaceAccess access);
    // Why the entry `name` of the folder open as `folder` must not be reached (empty when it may):
    // a place itself, a hidden entry of a home folder, a repository's metadata folder (and in
    // write mode a folder on the way to a place, a ".git", a hidden entry or a node_modules
    // anywhere, or the entry that would complete a repository's metadata folder). A folder that
    // holds a repository is renamed, moved and removed as `mv` and `rm -r` do. The folder itself
    // is judged by folderRefusal.
    std::string entryRefusal(int folder, const std::string& name) const;
    // The same, for a caller that judges many entries of one folder and took its identity
    // (`landing`) once for them all.
    std::string entryRefusal(int folder, const Identity& landing, const std::string& name) const;
    // The same for an entry that goes with a folder an act moves, copies or removes whole, not one
    // the act names itself: a hidden entry, a node_modules and a repository (its metadata folder
    // and the folder holding it) go with the folder that holds them, as `mv`, `cp -a` and `rm -r`
    // take them, so their names bring no rule here; a place among them still refuses the act.
    std::string carriedEntryRefusal(int folder, const Identity& landing, const std::string& name) const;
    // Why no act may give the entry `name` of the folder open as `folder` that name, judged by what
    // the folder would hold after it (write mode; the folder itself judged already): a hidden name,
    // node_modules, or the last piece of a repository's metadata folder. Empty when it may.
    std::string nameRefusal(int folder, const std::string& name) const;
    // Why nothing in the folder open as `folder` may be reached: it or a folder above it (by "..",
    // as the kernel takes it) is a place, or, as root, none of them is a folder a page may reach
    // (without `reach`, that is left to the caller: a reachable folder's own entry is read in a
    // folder a root host does not reach).
    std::string folderRefusal(int folder, bool reach = true) const;
    // Serving root (root without sudo): the name of the folder every account shares (/tmp, /mnt,
    // ...) that the folder open as `folder` lies in, met going up before the served home, a mount
    // showing a folder of one counted as that place; empty when none. A move out of it must not
    // carry another account's entry off.
    std::string sharedPlaceOf(int folder) const;
    // Serving root: why the entry whose status is `st` (shown as `shown`), in the shared place
    // named `shared`, is not the host's to move: another account's. Empty when it is root's own.
    std::string foreignRefusal(const struct stat& st, const std::string& shown, const std::string& shared) const;
    struct Places;

private:
    std::string judgeEntry(int folder, const Identity& landing, const std::string& name, bool carried) const;
    std::shared_ptr<const Places> places_;
};

// The read judge: why a page's read or listing of the entry `name` of the open folder `folder`
// must not happen (empty when it may). A link there is judged by where it leads.
std::string placeRefusalAt(int folder, const std::string& name);

// The same for what an open descriptor reached (a file or a folder), judged by the folder the
// kernel holds it in: what is judged is what is read.
std::string placeRefusalOfOpen(int fd);
// The same against places taken once, for a call that judges many files.
std::string placeRefusalOfOpen(const PlaceGuard& places, int fd);

// Why a host run as root must not run for a page the program open as `fd` (shown as `shown`, which
// the refusal ends with): it lies in a place a page may not read for what it holds (PlaceAccess::Run).
// Empty when it may run; who may change it is judged apart (started_program.h).
std::string runPlaceRefusalOfOpen(int fd, const std::string& shown);

// The same for a path as an open reaches it, followed by ": " and the path when refused.
std::string placeRefusal(const std::string& path);

// Why the absolute, normal path text `path` must not be reached, by its spelling alone (empty when
// it may): it is /etc, /boot, /dev, /proc or /sys or lies below one, followed by ": " and the path.
// The kernel's links there (/proc/self/cwd, /proc/self/root, /dev/stdin, /dev/fd/0) lead out of
// the place to whatever the host stands in or holds open, so no judge of where they lead stands
// for them: a page's text naming them is refused as it reads.
std::string systemPlaceRefusal(const std::string& path);

}  // namespace loader
