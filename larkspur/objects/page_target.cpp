#include "page_target.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "core/paths.h"
#include "file_helpers.h"
#include "framework_exceptions.h"
#include "library_folders.h"
#include "path_text.h"
#include "protected_places.h"
#include "question_text.h"

namespace fileobj {

void toSlashes(std::string& text)
{
    for (char& c : text)
        if (c == '\\')
            c = '/';
}

std::string PageTarget::folder() const
{
    const std::size_t slash = m_path.rfind('/');
    return slash == 0 ? std::string("/") : m_path.substr(0, slash);
}

std::string PageTarget::name() const
{
    return m_path == "/" ? std::string() : m_path.substr(m_path.rfind('/') + 1);
}

std::string PageTarget::below(const std::string& relative) const
{
    return m_path == "/" ? "/" + relative : m_path + "/" + relative;
}

namespace {

// The text with its backslashes as '/' and a leading "~" as the home folder.
std::string spelled(const std::string& text)
{
    std::string path = text;
    toSlashes(path);
    return core::expandTilde(path);
}

// The normal form of an absolute spelling: the target, and whether the text ended as a folder.
std::pair<std::string, bool> normalParts(const std::string& path)
{
    // No file has such a path, and reading one costs time in its length: refused as it is.
    if (path.size() >= PATH_MAX)
        refuseOverlongPath(path);
    std::string normal = core::lexicallyNormalPath(path);
    const bool endedAsFolder = normal.size() > 1 && normal.back() == '/';
    if (endedAsFolder)
        normal.pop_back();
    refuseOverlongPath(normal);
    // Refused as it reads, before anything is opened or asked: a link of the kernel's own
    // places leads wherever the host stands or has a descriptor open.
    const std::string why = loader::systemPlaceRefusal(normal);
    if (!why.empty())
        throw fileext_exception(why, 0);
    return {std::move(normal), endedAsFolder};
}

[[noreturn]] void refuseRelative(const std::string& text)
{
    throw fileext_exception("The path " + core::wholeQuestionText(text) + " is relative: it does not say which folder it is in",
                            0);
}

// The checks every reading starts with: no NUL, not empty.
void refuseNoName(const std::string& text)
{
    refuseNul(text, "The path");
    if (text.empty())
        throw fileext_exception("The path is empty: it names no file", 0);
}

}  // namespace

bool readsAsAbsolute(const std::string& text)
{
    const std::string path = spelled(text);
    return !path.empty() && path.front() == '/';
}

PageTarget readPageTarget(const std::string& text)
{
    refuseNoName(text);
    // No reading of so long a text names a file, and reading it would cost copies of a text that
    // may be hundreds of megabytes: refused as it came.
    if (text.size() >= PATH_MAX)
        refuseOverlongPath(text);
    const std::string path = spelled(text);
    if (path.empty() || path.front() != '/')
        refuseRelative(text);
    auto parts = normalParts(path);
    return PageTarget(std::move(parts.first), parts.second);
}

PageTarget readPageTargetBelow(const std::string& text, const std::string& folder)
{
    refuseNoName(text);
    const std::string path = spelled(text);
    if (!path.empty() && path.front() == '/')
        return readPageTarget(text);
    if (folder.empty() || folder.front() != '/')
        refuseRelative(text);
    auto parts = normalParts(folder.back() == '/' ? folder + path : folder + "/" + path);
    return PageTarget(std::move(parts.first), parts.second);
}

void refuseFolderSpelling(const PageTarget& target)
{
    if (target.endedAsFolder() || target.path() == "/")
        throw fileext_exception("Not a file name: \"" +
                                    core::wholeQuestionText(target.path() == "/" ? "/" : target.path() + "/") +
                                    "\" names a folder",
                                0);
}

TargetPlace openTargetPlace(const PageTarget& target)
{
    TargetPlace place;
    if (target.path() == "/") {
        place.folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        place.name = ".";
    } else {
        loader::Reach reach = loader::reachFolder(target.path());
        const std::string shortage = descriptorShortage(reach.error);
        if (!shortage.empty())
            throw fileext_exception(shortage + ": " + target.path(), 0);
        if (!reach.missing.empty())
            return place;  // a folder on the way is not there: neither is the entry
        place.folder = std::move(reach.folder);
        place.name = reach.name;
    }
    if (place.folder.get() < 0)
        return place;
    place.exists = ::fstatat(place.folder.get(), place.name.c_str(), &place.entry, AT_SYMLINK_NOFOLLOW) == 0;
    // Judged where it was opened: the place a Yes would read, list or remove through.
    const std::string why = loader::placeRefusalAt(place.folder.get(), place.name);
    if (!why.empty())
        throw fileext_exception(why + ": " + target.path(), 0);
    return place;
}

void refuseProtectedPlace(const PageTarget& target)
{
    const std::string why = loader::placeRefusal(target.path());
    if (!why.empty())
        throw fileext_exception(why, 0);
}

namespace {

bool sameEntry(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

core::Descriptor openSubfolder(int folder, const char* name)
{
    return core::Descriptor(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

// The names of the open folder's entries, "." and ".." left out, read through a descriptor of its
// own so the folder's stays where it is.
bool entryNames(int folder, std::vector<std::string>& names)
{
    const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return false;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return false;
    }
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return true;
}

bool matches(const std::string& pattern, const std::string& name)
{
    return pattern.empty() || ::fnmatch(pattern.c_str(), name.c_str(), FNM_PATHNAME) == 0;
}

}  // namespace

core::Descriptor openTargetFolder(const TargetPlace& place)
{
    if (!place.isFolder())
        return core::Descriptor();
    core::Descriptor folder = openSubfolder(place.folder.get(), place.name.c_str());
    struct stat st;
    if (folder.get() >= 0 && (::fstat(folder.get(), &st) != 0 || !sameEntry(st, place.entry)))
        folder.reset();
    return folder;
}

namespace {

// One listing's walk, every entry judged against the places as they stood when it began (the
// folder it starts from was judged as it was opened).
void listWithin(const loader::PlaceGuard& places, int folder, const std::string& shownFolder,
                const std::string& pattern, bool recursive, std::list<std::string>& out)
{
    std::vector<std::string> names;
    if (!entryNames(folder, names))
        return;
    const std::string prefix = shownFolder == "/" ? shownFolder : shownFolder + "/";
    std::vector<std::string> subfolders;
    for (const std::string& name : names) {
        struct stat st;
        // What cannot be examined (a dangling link) is passed over, as it always was.
        if (::fstatat(folder, name.c_str(), &st, 0) != 0)
            continue;
        if (!places.entryRefusal(folder, name).empty())
            continue;
        if (matches(pattern, name))
            out.push_back(prefix + name);
        struct stat own;
        if (recursive && !pattern.empty() && S_ISDIR(st.st_mode) &&
            ::fstatat(folder, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(own.st_mode))
            subfolders.push_back(name);
    }
    // A link to a folder is listed like any entry but not descended into: it may lead out of the
    // tree or back up into it.
    for (const std::string& name : subfolders) {
        const core::Descriptor sub = openSubfolder(folder, name.c_str());
        if (sub.get() >= 0)
            listWithin(places, sub.get(), prefix + name, pattern, true, out);
    }
}

}  // namespace

void listFolder(int folder, const std::string& shownFolder, const std::string& pattern, bool recursive,
                std::list<std::string>& out)
{
    listWithin(loader::PlaceGuard::current(loader::PlaceAccess::Read), folder, shownFolder, pattern, recursive, out);
}

namespace {

bool removeWithin(const loader::WriteGuard& judge, int folder, const std::string& pattern);

bool removeEntry(const loader::WriteGuard& judge, int folder, const std::string& name)
{
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
    const core::Descriptor sub = openSubfolder(folder, name.c_str());
    if (sub.get() < 0 || !removeWithin(judge, sub.get(), std::string()))
        return false;
    return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// One removal's walk, every entry judged as a write would be (a code folder, a protected place, a
// folder on the way to one, a ".git") by the judge taken when it began; one refused stops it,
// untouched.
bool removeWithin(const loader::WriteGuard& judge, int folder, const std::string& pattern)
{
    std::vector<std::string> names;
    if (!entryNames(folder, names))
        return false;
    for (const std::string& name : names)
        if (matches(pattern, name) &&
            (!judge.refusalAt(folder, name).empty() || !removeEntry(judge, folder, name)))
            return false;
    return true;
}

}  // namespace

bool removeInFolder(int folder, const std::string& pattern)
{
    return removeWithin(loader::WriteGuard::current(), folder, pattern);
}

std::string protectedEntryRefusal(int folder, const std::string& pattern)
{
    std::vector<std::string> names;
    entryNames(folder, names);
    const loader::WriteGuard judge = loader::WriteGuard::current();
    for (const std::string& name : names)
        if (matches(pattern, name)) {
            const std::string why = judge.refusalAt(folder, name);
            if (!why.empty())
                return why + ": " + name;
        }
    return std::string();
}

bool removePlace(const TargetPlace& place)
{
    if (!place.exists)
        return true;
    struct stat now;
    if (::fstatat(place.folder.get(), place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    // Something else under the name since the question: not what the user agreed to remove.
    if (!sameEntry(now, place.entry))
        return false;
    if (!place.isFolder())
        return ::unlinkat(place.folder.get(), place.name.c_str(), 0) == 0 || errno == ENOENT;
    const core::Descriptor folder = openTargetFolder(place);
    if (folder.get() < 0 || !removeInFolder(folder.get(), std::string()))
        return false;
    return ::unlinkat(place.folder.get(), place.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace fileobj
