#pragma once

#include <sys/stat.h>

#include <string>

#include "descriptor.h"

// A file or folder a page names, in the one form every method acts on, its question shows and a
// grant stores and is matched on. Only readPageTarget and readPageTargetBelow make one, so no
// method can reach the file system with a page's raw text.
namespace fileobj {

class PageTarget {
public:
    // The absolute, normal path: no ".", "..", repeated or trailing '/' (but "/" itself).
    const std::string& path() const { return m_path; }
    // The folder part ("/" for an entry of the root) and the last name (empty for "/").
    std::string folder() const;
    std::string name() const;
    // The text ended in '/', "/." or "/..": it named a folder. A link named so is still the link.
    bool endedAsFolder() const { return m_endedAsFolder; }
    // The path of an entry below this folder.
    std::string below(const std::string& relative) const;

    bool operator==(const PageTarget& other) const { return m_path == other.m_path; }
    bool operator!=(const PageTarget& other) const { return m_path != other.m_path; }

private:
    PageTarget(std::string path, bool endedAsFolder) : m_path(std::move(path)), m_endedAsFolder(endedAsFolder) {}
    friend PageTarget readPageTarget(const std::string& text);
    friend PageTarget readPageTargetBelow(const std::string& text, const std::string& folder);

    std::string m_path;
    bool m_endedAsFolder = false;
};

// The one reading of a page's path text: each backslash is a separator, a leading "~" (alone or
// before '/') is the user's home, a leading "//" is "/", and "." and ".." are taken out by the
// text alone (core::lexicallyNormalPath), so no link met on the way can make a ".." climb
// elsewhere than the question showed. A text holding a NUL, one that reads as empty or relative
// (nothing says which folder it is in), one no file can ever have (PATH_MAX bytes or more, a
// name over NAME_MAX), and one that reads as a path in /etc, /boot, /dev, /proc or /sys
// (loader::systemPlaceRefusal) are refused with fileext_exception saying why.
PageTarget readPageTarget(const std::string& text);
// The same for a text that may name its file below a folder (a download's relative name): an
// absolute text is read as above; a relative one below `folder`, an absolute folder the host
// holds (a target's path, or a chooser's folder, which is taken exactly as the chooser gave it).
PageTarget readPageTargetBelow(const std::string& text, const std::string& folder);

// Refuses (fileext_exception) a target where a file is to be written whose text named a folder
// ("sub/", "sub/.", "/"): it leaves no file name to write.
void refuseFolderSpelling(const PageTarget& target);

// True when the text reads as a path of its own (absolute or from the home folder) rather than a
// name below some folder.
bool readsAsAbsolute(const std::string& text);

// Each backslash of a page's text as '/'.
void toSlashes(std::string& text);

// Where a target lies, opened once before its question: the folder holding it, and the entry as it
// was then (not followed when it is a link). Reading, listing and deleting act through `folder`
// and `entry` and never look the path up again.
struct TargetPlace {
    core::Descriptor folder;  // the folder holding the entry (the root for "/")
    std::string name;         // the entry in it ("." for "/")
    bool exists = false;
    struct stat entry {};
    bool isFolder() const { return exists && S_ISDIR(entry.st_mode); }
    bool isLink() const { return exists && S_ISLNK(entry.st_mode); }
};

// The one way a page's target is reached for reading, listing or deleting: the holding folder
// opened as the kernel reaches it (the target's text has no ".." left), the entry examined without
// following it, and the host's judgement of what a page may read or remove applied there.
// Throws fileext_exception when the folder cannot be reached for want of descriptors or the place
// is refused.
TargetPlace openTargetPlace(const PageTarget& target);

// Refuses (fileext_exception saying the place is protected) a target that lies in a place no page
// reads, lists or removes, or that is one; what is not there is judged by the folder it would be in.
void refuseProtectedPlace(const PageTarget& target);

// Refuses (the same way) reading the file open as `fd`, opened for the page's `shown` path, when
// it lies in such a place as it stands now: what is judged is what is read, wherever it was moved.
void refuseReadingOpen(int fd, const std::string& shown);

// The folder itself, opened through its place without following a link; -1 when it is no folder
// or changed since it was examined.
core::Descriptor openTargetFolder(const TargetPlace& place);

}  // namespace fileobj
