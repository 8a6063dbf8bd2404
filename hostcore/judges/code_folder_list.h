// The code-folder list: the one place the folders code may come from are read.
#pragma once

// The code folders, made in one place: this is the one source of the list, compiled into the
// hosts (library_folders.h gives it to them as std::string) and into the dynamic loader's judge,
// which has no C library (bare_text.h, bare_system.h). Nothing here needs more than those.

#include "bare_text.h"

// Debian's multiarch name of this machine's libraries (the dynamic loader's own folders and the
// ones vendors' packages use carry it).
#if defined(__x86_64__)
#define TANDRIL_TRIPLET "x86_64-linux-gnu"
#elif defined(__i386__)
#define TANDRIL_TRIPLET "i386-linux-gnu"
#elif defined(__aarch64__)
#define TANDRIL_TRIPLET "aarch64-linux-gnu"
#endif

namespace loader {

// What this system's dynamic loader puts for $LIB: Debian's multiarch folder of the machine.
#ifdef TANDRIL_TRIPLET
inline constexpr const char* kLibExpansion = "lib/" TANDRIL_TRIPLET;
#else
inline constexpr const char* kLibExpansion = nullptr;
#endif

// The user's setting: folders, besides the system's library folders, that a library a page names
// may come from. Absolute paths separated by ':'; empty and relative entries count for nothing.
inline constexpr const char* kLibraryDirsSetting = "TANDRIL_LIBRARY_DIRS";

namespace list {

using bare::List;
using bare::Text;

// One code folder. A system folder is one only root puts libraries in.
struct Folder {
    Text path;
    bool system = false;
};

// "." and ".." and repeated slashes taken out by the path's text alone (see core::lexicallyNormalPath).
Text lexicallyNormal(const Text& path);

// The folder part of `path` ("." for a bare name, "/" for one in the root).
Text folderOf(const Text& path);

// True when `path` is `folder` itself or lies below it (both absolute and resolved).
bool atOrBelow(const char* path, size_t pathSize, const char* folder, size_t folderSize);
inline bool atOrBelow(const Text& path, const Text& folder) {
    return atOrBelow(path.data(), path.size(), folder.data(), folder.size());
}

// The length of the token `name` ("ORIGIN") at text[at], just after a '$', as the dynamic loader
// reads it: "$NAME" not followed by a letter, digit or '_', or "${NAME}"; 0 when it is not there.
size_t tokenLength(const Text& text, size_t at, const char* name);

// `text` with $ORIGIN (as `origin`), $LIB and $PLATFORM put in as the dynamic loader puts them;
// empty when one of them has no value here.
Text expandTokens(const Text& text, const Text& origin);

// The running program's folder (its file's, links resolved); empty when it cannot be read.
Text programFolder();

// The running user's home: HOME when it is an absolute path, else the account's own.
Text homeFolder();

// Where `path` leads, links resolved, read from a descriptor of it; empty when it does not exist
// (or, with `folder`, is no folder).
Text resolved(const Text& path, bool folder);

// The code folders as the list names them (library_folders.h, codeFolderTexts, says which).
List<Folder> folderTexts();

// Those that exist, resolved, each once; the texts of those that do not in *notMade.
List<Folder> folders(List<Text>* notMade);

// The paths the absolute pattern `path` names, as glob(3) with no flags finds them for ldconfig's
// "include" lines: '*', '?', bracket sets and '\' quoting in any name, a leading '.' matched only
// by a '.', each folder's matches sorted, only what exists.
List<Text> globbed(const Text& path);

// The dynamic loader's own folders and those /etc/ld.so.conf names, as texts.
List<Text> loaderFolderTexts();

// The mount points (/proc/self/mountinfo) at or below one of `folders` (resolved): each is a code
// folder by every other name it has.
List<Text> mountsInside(const List<Folder>& folders);

}  // namespace list
}  // namespace loader
