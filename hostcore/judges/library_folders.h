// The write judge: the code folders in the hosts' types, and no page write into them.
#pragma once

#include "code_folder_list.h"
#include "descriptor.h"
#include "folder_identity.h"

#include <memory>
#include <string>
#include <vector>

// The code folders: the one list of folders libraries may be loaded from. The loader accepts a
// library, dependency, filtee or module only from a folder on it, and every host that writes a
// file a page names keeps out of all of them and of the folders on their way: a file a page had
// written must never become code. The list itself is made in code_folder_list.cpp, which the
// dynamic loader's judge is built from too; here the hosts take it in their own types.

namespace loader {

// What the dynamic loader puts for $PLATFORM: the processor's name the kernel hands every program
// (AT_PLATFORM); empty when it handed none.
std::string platformName();

// The length of the token `name` ("ORIGIN") at text[at], just after a '$', as the dynamic loader
// reads it: "$NAME" not followed by a letter, digit or '_', or "${NAME}"; 0 when it is not there.
size_t loaderTokenLength(const std::string& text, size_t at, const char* name);

// Where the token `name` first stands in `text` (its '$'), from `from` on; npos when nowhere.
size_t findLoaderToken(const std::string& text, const char* name, size_t from = 0);

// `text` with $ORIGIN (as `origin`), $LIB and $PLATFORM put in as the dynamic loader puts them;
// empty when one of them has no value here.
std::string expandLoaderTokens(const std::string& text, const std::string& origin);

// The running program's folder (its file's, links resolved); empty when it cannot be read.
std::string programFolder();

// The running user's home: HOME when it is an absolute path, else the account's own (getpwuid_r in
// the hosts, /etc/passwd in the judge).
std::string homeFolder();

// Where `path` leads, links resolved, read from a descriptor of it (one lookup, where realpath
// takes one per part of the path); empty when it does not exist (or, with `folder`, is no folder).
std::string resolvedPath(const std::string& path, bool folder);

// One code folder. A system folder is one only root puts libraries in: there a file the running
// user owns may be one a page had a host write, so the loader asks more of a page's library there.
struct CodeFolder {
    std::string path;
    bool system = false;
};

// The code folders as the list names them, absolute but not resolved, whether they exist or not,
// each text once: the system's library folders as the dynamic loader knows them (/lib, /usr/lib,
// /usr/local/lib, their lib64 forms, /opt, and every folder /etc/ld.so.conf and the files it
// includes name), then the folders the setting lists, every LD_LIBRARY_PATH entry read as the
// dynamic loader reads it ($ORIGIN, $LIB, $PLATFORM; relative and empty entries from the
// program's own folder, where the hosts are started), the files LD_PRELOAD and /etc/ld.so.preload
// name, what the libraries' module settings name (list::kModuleSettings, read alike), the running
// program's own folder and the per-user install folder (~/.local/lib/tandril, below the home
// homeFolder() finds), and the folders the browsers read the hosts' manifests from, system and
// per-user ($XDG_CONFIG_HOME's and ~/.config's). In a started host every setting is read as the
// host was started with it, as the dynamic loader and its judge read them, whatever startHost()
// left for what the host starts. Built by code_folder_list.cpp alone, for the hosts' own loader,
// every writer and the dynamic loader's judge alike: one list.
std::vector<CodeFolder> codeFolderTexts();

// The code folders that exist, in their resolved forms, each once, in the order above; the texts
// of those that do not exist (yet) in *notMade, lexically normalised.
std::vector<CodeFolder> codeFolders(std::vector<std::string>* notMade = nullptr);
// The same without what the module settings (list::kModuleSettings) add: the
// folders a program started without a judge may take modules from.
enum class ModuleSettings { Counted, Left };
std::vector<CodeFolder> codeFolders(std::vector<std::string>* notMade, ModuleSettings modules);

// The folders the dynamic loader looks a bare name up in by itself, once a library's own search
// paths and LD_LIBRARY_PATH gave nothing: its built-in ones and those /etc/ld.so.conf names (its
// cache is built from them), resolved, those that exist.
std::vector<std::string> loaderSystemFolders();

// True when `path` is `folder` itself or lies below it (both absolute and resolved).
bool atOrBelow(const std::string& path, const std::string& folder);

// Where a path takes an open: the deepest folder of its folder part that exists, reached as the
// kernel reaches it (links and ".." in order, from the current folder for a relative path), the
// folder names still missing below it, in order, and the last name (a trailing '/' dropped).
struct Reach {
    core::Descriptor folder;  // none when a part is no folder or cannot be searched
    std::vector<std::string> missing;
    std::string name;
    int error = 0;  // errno when there is no folder
    // The entry of `folder` a write makes first: the first missing folder, else the file itself.
    const std::string& nextName() const { return missing.empty() ? name : missing.front(); }
};
Reach reachFolder(const std::string& path);

// Why a host must not write a page-named file at `path` (empty when it may): the deepest folder of
// its path that exists is opened as an open would reach it (links and ".." as the kernel takes
// them) and judged as libraryFolderRefusalAt judges it, with the first name still missing below it
// (a folder to be made) or the file's own name.
std::string libraryFolderRefusal(const std::string& path);

// Why a host must not make, replace, remove or rename the entry `name` in the folder open as
// `folder` (empty when it may). Judged by identity (device and inode), never by path text, so
// that every other name for the same folder (a link, "..", /proc/self/root, a bind mount) is
// judged alike: refused when `folder` or a folder above it is a library folder (a folder mounted
// at or below one counts as one: reached by any other name it is the same folder), or when `name`
// in `folder` is a library folder or a folder on the way to one, whether that one exists yet or
// not (for one not made yet: its deepest existing folder and the next name of its path).
std::string libraryFolderRefusalAt(int folder, const std::string& name);

// Why a host must not change what the open descriptor `fd` reached (its permissions, its times):
// its entry in the folder that holds it now, found again by the path the kernel holds it at and
// checked to be the same file, judged as libraryFolderRefusalAt judges a write there. Empty when it
// may be changed; the root folder never may.
std::string libraryFolderRefusalOfOpen(int fd);

// The library folders and the folders on their way as they stand when it is taken, for a call
// that judges many writes at once: taken once, then asked for each folder as
// libraryFolderRefusalAt asks.
// Within one guard each folder's way up is judged once (by its identity), so that many names in
// one folder cost one judgement; afresh() takes the guards again from the places as they are then,
// with none of those judgements, for a write that follows a question (anything may have changed
// while the user was asked).
class WriteGuard {
public:
    static WriteGuard current();
    std::string refusalAt(int folder, const std::string& name) const;
    // The same, for a caller that judges many entries of one folder and took its identity
    // (`landing`) once for them all.
    std::string refusalAt(int folder, const Identity& landing, const std::string& name) const;
    // The same for an entry that goes with a folder an act moves, copies or removes whole, not one
    // the act names (PlaceGuard::carriedEntryRefusal): a code folder or a place among them still
    // refuses, the names of the user's settings and repositories do not.
    std::string carriedRefusalAt(int folder, const Identity& landing, const std::string& name) const;
    // The same for a name the user typed in the host's own chooser: the user's, not the page's, so
    // the rules on the names a page gives (a hidden name, node_modules) do not apply to it; a
    // place, a folder below one, and the last piece of a repository's metadata folder (which no
    // act names) still refuse it.
    std::string usersNameRefusalAt(int folder, const std::string& name) const;
    // The folder `made` was just made as an entry of `parent` that refusalAt allowed: it is judged
    // by that entry, not again by its way up, so making a path's folders costs linearly in depth.
    void madeIn(int parent, int made) const;
    // The same for a folder a walk down a tree steps into (opened as an entry of `parent` that
    // refusalAt allowed): judged by that entry and by its own identity (a library folder mounted
    // there), so judging or removing a tree costs linearly in its depth too.
    void enteredFrom(int parent, int entered) const;
    WriteGuard afresh() const;
    struct Guards;
    struct Judged;

private:
    std::string judge(int folder, const Identity& landing, const std::string& name, bool carried,
                      bool usersName = false) const;
    std::string folderVerdict(int folder, const Identity& landing, const std::string& name) const;
    std::shared_ptr<const Guards> guards_;
    std::shared_ptr<Judged> judged_;
};

}  // namespace loader
