// Folder walks: reaching a path's folders through descriptors, as the kernel reaches them.
#pragma once

#include "descriptor.h"
#include "entry_names.h"
#include "folder_identity.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The two walks the judges of page-named files make: up a folder's parents, and down a path as
// the kernel resolves it. Both go by what each step opens, never by a path's text.
namespace loader {

// The path the kernel holds the open descriptor `fd` at (links resolved; " (deleted)" after it
// when gone); empty when it cannot be read.
std::string descriptorPath(int fd);

// A folder (or file) the judges keep, by identity, with the name a refusal shows for it.
struct KeptPlace {
    Identity id;
    std::string shown;
};

// A name on the way to a kept place: the entry `name` of the folder `folder`, which a path to the
// place passes through (followPath's steps). Making, replacing or removing it would make the path
// lead elsewhere.
struct WayEntry {
    Identity folder;
    std::string name;
    std::string shown;   // the kept place it leads to
    bool end = false;    // the kept place's own name
};

// How a walk up a folder's parents ended.
enum class WalkEnd {
    Root,        // every folder up to the root was visited
    Unexamined,  // a folder on the way could not be opened or examined
    TooDeep,     // more folders than any real tree has
};

// A folder's way up as one walk from it found it: the folder, then each one above it by "..", the
// root last, with what the judges ask of each besides its identity.
struct WayUpStep {
    Identity id;
    uid_t owner = 0;  // whose it is for a root host (entryAccount)
    struct timespec modified {};
    struct timespec changed {};
    // This folder's ".git" (links followed) is the folder before it on the way, and that .git's
    // path.
    bool gitBelow = false;
    std::string gitPath;
    // This folder is a repository's metadata folder by what it holds, as git takes one: HEAD, and
    // objects and refs or a commondir naming where they are (what a ".git" file names, a linked
    // work tree's or a submodule's, a bare repository), and its path.
    bool gitDir = false;
    std::string gitDirPath;
    // This folder's ".hg" is the folder before it on the way, and that .hg's path.
    bool hgBelow = false;
    std::string hgPath;
};
struct WayUp {
    std::vector<WayUpStep> steps;
    WalkEnd end = WalkEnd::Root;
    int error = 0;  // errno when a folder on the way could not be examined
};

// The way up from the folder open as `folder`. Within one act (place_watch.h) a folder's way is
// walked once and kept.
std::shared_ptr<const WayUp> wayUpOf(int folder);

// Follows `path` as the kernel resolves it (from the current folder when relative; links as they
// come, each link's own path in turn; ".." after them), calling `step` for each name it looks up,
// with the folder it is looked up in: these are the entries whose replacement would make the path
// lead elsewhere. `last` is true for the name that is the path's end itself. Returns the folder
// reached, or none when a part is missing (the last step named it), is no folder, or cannot be
// searched.
using PathStep = std::function<void(const Identity& folder, const std::string& name, bool last)>;
core::Descriptor followPath(const std::string& path, const PathStep& step);

}  // namespace loader
