// Entry names: the one home of the rules that judge a page's entry by its name, and of git's test
// of what is a repository's metadata folder.
#pragma once

#include <string>
#include <vector>

// What the user's tools find by name, and so what no page names: a hidden entry (a name beginning
// with '.', a tool's settings), a node_modules (code node loads), git's and Mercurial's folders, and
// the entries by which git takes a folder as a repository's metadata folder. Names are compared as
// the folder's file system compares them: on a disk that folds case, `head` is `HEAD` to git and
// `Node_Modules` is node's folder.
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

// A name beginning with '.', other than "." and "..".
bool hiddenName(const std::string& name);

// Whether the file system of the folder open as `folder` (O_PATH will do) may take two names that
// differ only in case for one entry: a disk of a kind that folds case (FAT, exFAT, NTFS, SMB, FUSE,
// which cannot say), a folder with the case-folding attribute, or one where an entry there is
// reached by its name in another case.
bool foldsCase(int folder);

// Whether `name`, in the folder open as `folder`, is the name `rule` as that folder's file system
// compares names: the same bytes, or the same letters but for case where the file system folds
// case (asked only then). `folder` < 0: bytes alone.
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

}  // namespace loader
