#pragma once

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
// $XDG_DATA_HOME and $XDG_CACHE_HOME where set; the system's program folders and every PATH entry
// (a relative or empty entry means the current folder, as a shell reads it); as root also /usr,
// /opt and /var/lib. Besides these: every hidden entry of each of protectedHomes(), the entries
// kGitEntries names in any ".git" folder, and the code folders (codeFolderTexts()).
std::vector<std::string> protectedFolderTexts();

// The home folders whose every hidden entry (a name starting with '.') is protected: $HOME when
// absolute, and the home of the account running the host (and, under sudo, of the user behind it).
std::vector<std::string> protectedHomes();

// The entries of a ".git" folder that hold or name code git runs.
inline constexpr const char* kGitEntries[] = {"hooks", "config", "modules"};

enum class PlaceAccess {
    Read,   // reading a file, listing a folder: the place itself and all below it
    Write,  // making, replacing, removing or renaming an entry: besides, every folder on the way
            // to a place and a ".git" entry anywhere (it would hold hooks)
};

// The protected places as they stand when it is taken. Cheap to copy.
class PlaceGuard {
public:
    // In write mode the code folders are left to the write judge, which names them as such.
    static PlaceGuard current(PlaceAccess access);
    // Why the entry `name` of the folder open as `folder` must not be reached (empty when it may):
    // a place itself, a hidden entry of a home folder, a ".git" folder's hooks, config or modules
    // (and in write mode a folder on the way to a place, or a ".git" anywhere). The folder itself
    // is judged by folderRefusal.
    std::string entryRefusal(int folder, const std::string& name) const;
    // Why nothing in the folder open as `folder` may be reached: it or a folder above it (by "..",
    // as the kernel takes it) is a place.
    std::string folderRefusal(int folder) const;
    struct Places;

private:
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

// The same for a path as an open reaches it, followed by ": " and the path when refused.
std::string placeRefusal(const std::string& path);

// Why the absolute, normal path text `path` must not be reached, by its spelling alone (empty when
// it may): it is /etc, /boot, /dev, /proc or /sys or lies below one, followed by ": " and the path.
// The kernel's links there (/proc/self/cwd, /proc/self/root, /dev/stdin, /dev/fd/0) lead out of
// the place to whatever the host stands in or holds open, so no judge of where they lead stands
// for them: a page's text naming them is refused as it reads.
std::string systemPlaceRefusal(const std::string& path);

}  // namespace loader
