// Entry names: the one home of the rules that judge a page's entry by its name, and of git's test
// of what is a repository's metadata folder.
#pragma once

#include <string>
#include <vector>

// What the user's tools find by name, and so what no page names: a hidden entry (a name beginning
// with '.', a tool's settings), a node_modules (code node loads), git's and Mercurial's folders, and
// the entries by which git takes a folder as a repository's metadata folder. Names are compared as
// the folder's file system compares them: on a disk that folds case, `head` is `HEAD` to git and
// `Node_Modules` is node's folder; in an ext4 casefold folder `ref\u017f` is `refs`; on a FAT
// stick `HEAD.` is `HEAD`.
namespace loader {

// Git's folder of a repository: its settings, hooks, and the files its other entries are (a
// commondir, a linked work tree's config.worktree, info/attributes' filters) all lead to commands
// git runs, so the whole folder, wherever it lies; and no page makes or replaces one.
inline constexpr const char* kGitFolder = ".git";
// Mercurial's folder of a repository, whose settings (hgrc, its [hooks]) name commands hg runs:
// the whole folder, wherever it lies.
inline constexpr const char* kHgFolder = ".hg";
// What the user's tools find by name in every folder above the one they run in, and so take
// from wherever a page could write: a hidden entry (a name beginning with '.': `.cargo`, `.mvn`,
// `.npmrc`, `.vscode`, ...) is a tool's settings, and `node_modules` is code node loads. No page
// act gives an entry such a name, and nothing is written, made or replaced below one, in any folder
// (above a home, only below it: a home laid below a hidden folder is still the user's to fill).
inline constexpr const char* kNodeModules = "node_modules";

// A name beginning with '.', other than "." and ".."; what a disk that ignores some characters
// (ext4's casefold folders of older kernels leave out the default-ignorable ones, such as U+200B)
// takes for a leading dot counts as one, on every disk.
bool hiddenName(const std::string& name);

// How a disk compares names, as far as it can be told: the same name to it is the same entry.
enum class NameFolding {
    Exact,     // the same bytes (ext4 and the other disks of Linux, outside casefold folders)
    Case,      // letters without case, by an upcase table (Unicode simple uppercase: NTFS's)
    Casefold,  // ext4's and f2fs's casefold folders: canonical decomposition and Unicode case folding
               // (U+017F long s is `s`, the Kelvin sign `k`), default-ignorable characters left out
    Fat,       // vfat and exFAT: Case, and trailing dots and spaces dropped (`refs.` is `refs`)
    Widest,    // cannot be told (FUSE, SMB, a folder that cannot be read): Casefold or Fat, either
};

// How the file system of the folder open as `folder` (O_PATH will do) compares names: by its kind
// (FAT, exFAT, NTFS; SMB and FUSE, which cannot say, by the widest rule), a folder with the
// case-folding attribute, or else asked of the disk itself (an entry there reached by its name in
// another case); a folder whose attribute and entries cannot be read takes the widest rule.
NameFolding nameFolding(int folder);

// Whether that file system may take two different names for one entry.
bool foldsCase(int folder);

// Whether `name` is the name `rule` (a name of plain ASCII: a repository piece, node_modules, .git)
// as a disk that compares names by `folding` takes it.
bool sameName(NameFolding folding, const std::string& name, const char* rule);

// Whether `name`, in the folder open as `folder`, is the name `rule` as that folder's file system
// compares names: the same bytes, or the same by its folding (the disk asked only for a name that
// some disk would take for the rule). `folder` < 0: bytes alone.
bool sameName(int folder, const std::string& name, const char* rule);

// Whether `name` in `folder` is a node_modules as the file system takes it.
bool nodeModulesName(int folder, const std::string& name);

// Whether `name` in `folder` is one of the entries by which git takes a folder as a repository's
// metadata folder (HEAD, objects, refs, commondir), as the file system takes it.
bool repositoryPiece(int folder, const std::string& name);

// Git's test: whether the folder `folder` (a path from the folder open as `from`, "." for that
// one) is a repository's metadata folder by what it holds: HEAD with objects and refs, or with
// commondir, of any kind (a dangling link too: git only asks that it may search them, and what a
// link names may be made later). The one test of every judge.
bool metadataFolder(int from, const std::string& folder);

// Whether giving an entry the name `name` in the folder open as `folder` would give the folder the
// last piece git needs to take it as a repository's (one that already is is a place, judged as
// such; replacing a piece that is there completes nothing), the pieces found as the folder's file
// system finds them.
bool completesRepository(int folder, const std::string& name);

// Whether making the names `names` (in that order, none there yet) in the folder open as `folder`
// would complete a repository's metadata folder there, whichever is made last.
bool namesCompleteRepository(int folder, const std::vector<std::string>& names);

// The same for a folder that holds nothing yet (one an act makes, or a copy being filled) on the
// file system of the folder open as `disk`, whose folding judges the names.
bool namesCompleteNewFolder(int disk, const std::vector<std::string>& names);

}  // namespace loader
