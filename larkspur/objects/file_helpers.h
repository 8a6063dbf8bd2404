#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <string>

struct stat;
namespace core {
class FileException;
}

#include "library_folders.h"

// Small text, path and time operations shared by the file objects. Paths are UTF-8 and reach the
// file system unchanged.
namespace fileobj {

// The elements in order, the separator put before an element only when the text built so far is
// not empty (empty elements add nothing).
std::string joinList(const std::list<std::string>& items, char separator);
// The element at the 0-based index; an index past the end leaves out unchanged.
void listItemAt(const std::list<std::string>& items, std::size_t index, std::string& out);
bool equalsNoCaseN(const std::string& a, const std::string& b, std::size_t count);

// Percent-encodes every part between '?', '&', '=' and '#' (kept as they are); '%' is not
// encoded, so an already encoded text stays the same.
void percentEncodeUrlText(std::string& text);
std::string percentEncode(const std::string& part);
// The same for what follows a URL's authority (path, query, fragment): the scheme, a user name, a
// bracketed address and the port stay as they are.
void percentEncodeUrlTarget(std::string& url);
// Decodes %XY escapes; a malformed escape ends the text before its '%'.
void percentDecodeInPlace(std::string& text);

// True when the path exists (any kind of entry); failures other than absence throw.
bool fileExists(const std::string& path);
bool getRegularFileSize(const std::string& path, std::uint64_t& size);
bool getFileModifyTime(const std::string& path, std::time_t& time);
// Why a copy of a file's content is not whole: a read of the source failed, a write of the copy
// failed (`error` the system's reason of either), or the source changed while it was copied (cut
// short, grown or written meanwhile).
struct CopyProblem {
    enum Kind { None, Read, Write, Changed, Refused } kind = None;
    int error = 0;
    std::string text{};  // Refused: why the copy was not named (a judge's refusal)
};
// Copies what is left of the open file `in` to `out`; false (errno set, and `problem`, when given,
// saying which) on the first read or write that fails, or when `in`, a regular file, is not at the
// end what it was at the start.
bool copyContent(int in, int out, CopyProblem* problem = nullptr);
// What the page is told of a copy from `shownFrom` to `shownTo` that failed as `problem` says: the
// end that failed and why; empty for no problem.
std::string copyProblemText(const CopyProblem& problem, const std::string& shownFrom, const std::string& shownTo);
// Copies the regular file `source` as `name` in the open folder `folder` through the shared
// writer: a new file gets the source's permission bits less the umask and never a set-id bit; with
// `overwrite` a regular file there is replaced once the copy is complete (keeping its own
// permissions), never the same file under another name, never a link, folder or FIFO. `shown`
// names the destination in what is said; `why`, when given, receives a library-folder refusal.
bool copyFileInto(const std::string& source, int folder, const std::string& name, const std::string& shown,
                  bool overwrite, std::string* why, const loader::WriteGuard* guard = nullptr);
// The same for a source already open (`st` its status): what is copied is what was opened, and a
// source that fails to be read or changes while it is copied fails the copy (`why` says so of the
// source, named `shownFrom`). With `attributes` (a move), a new copy takes the source's ACL and
// extended attributes too.
bool copyOpenFileInto(int source, const struct stat& st, int folder, const std::string& name,
                      const std::string& shown, bool overwrite, std::string* why,
                      const loader::WriteGuard* guard = nullptr, bool attributes = false,
                      const std::string& shownFrom = std::string());
bool copyFileOverwrite(const std::string& source, const std::string& destination);
// Renames `fromName` in `fromFolder` to `toName` in `toFolder` (open folders, judged again here:
// a move never takes away, replaces or fills a library folder or a folder on the way to one);
// across file systems (or mounts), copies without replacing what is there, keeping what `mv`
// keeps, and removes the source. `shown` names the destination in what is said, `shownFrom` the
// source.
bool moveFileAt(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName,
                const std::string& shown, std::string* why, const loader::WriteGuard* guard = nullptr,
                const std::string& shownFrom = std::string());
bool moveFileOrCopy(const std::string& source, const std::string& destination);
// One file, link or empty folder; a missing path counts as removed. Links are never followed.
bool removeFile(const std::string& path);
// The path and, for a real folder, everything below it; links are removed, not followed.
bool removeAllFiles(const std::string& path);

void splitPathParts(const std::string& path, std::string& root, std::string& folder, std::string& stem,
                    std::string& extension);
// False when a part between '/' characters begins with a space.
bool isValidFolderPath(const std::string& path);
// Makes the folder `path` of which `reach` holds the deepest existing folder (opened and judged
// before the question): the missing ones are made from there, each judged first. 0 the folder
// exists or was made, 1 the path is not valid for a folder, 2 making it failed.
int ensureFolderIn(loader::Reach& reach, const std::string& path, const loader::WriteGuard* guard = nullptr);

// False for what names no file in a folder: empty, ".", "..".
bool namesFile(const std::string& name);
// True when a file may be written as `name` in the open folder `folder`: nothing is there, or a
// regular file that is not `source` (when given) under another name. A link, a folder, a FIFO or
// a device there is never replaced.
bool replaceableEntry(int folder, const std::string& name, const struct stat* source);

// Why a descriptor could not be had, said as such when the host ran out of them; empty otherwise.
std::string descriptorShortage(int error);

// What the page hears when the kernel refused its act `what` (the act and the path as the page is
// shown it) with `error`: under sudo, that the user the host serves may not, with the kernel's
// reason; otherwise `fallback`, what it always heard.
std::string kernelRefusal(const std::string& what, int error, const std::string& fallback);
// The same refusal thrown (fileext_exception) when the kernel's `error` is the served user's; else
// nothing happens and the caller says what it always said.
void refuseForServedUser(const std::string& what, int error);
// Under sudo, the served user's refusal of `what` put after the file layer's text of `failure` as
// its reason, when the kernel's refusal made it.
void addServedUserReason(core::FileException& failure, const std::string& what);

// Page texts name files, programs, arguments and request fields. One holding a NUL is refused
// (fileext_exception naming what held it) rather than cut there: nothing may act on a part of what
// the page sent, or show a part of it in a question.
void refuseNul(const std::string& text, const std::string& what);
// What is wrong with a path no file can ever have (a path of PATH_MAX bytes or more, a name in it
// over NAME_MAX bytes), or nothing.
std::string pathLengthProblem(const std::string& path);
// The same as a failure (fileext_exception with that text, code 0), thrown before a question.
void refuseOverlongPath(const std::string& path);

std::string tempFolderPath();
std::string appDataFolderPath();
std::string documentsFolderPath();

}  // namespace fileobj
