#include "page_target.h"

#include <fcntl.h>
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
    throw fileext_exception(core::relativePathRefusal(core::wholeQuestionText(text)), 0);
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

void refuseReadingOpen(int fd, const std::string& shown)
{
    const std::string why = loader::placeRefusalOfOpen(fd);
    if (!why.empty())
        throw fileext_exception(why + ": " + shown, 0);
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

}  // namespace fileobj
