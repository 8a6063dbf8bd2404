#include "file_helpers.h"

#include <boost/filesystem.hpp>
#include <algorithm>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <vector>
#include <strings.h>
#include <unistd.h>

#include "core/exception.h"
#include "descriptor.h"
#include "folder_tree.h"
#include "library_folders.h"
#include "output_file.h"
#include "served_user.h"
#include "core/file.h"
#include "open_without_blocking.h"
#include "core/paths.h"
#include "core/strings.h"
#include "framework_exceptions.h"

namespace fs = boost::filesystem;

namespace fileobj {

std::string joinList(const std::list<std::string>& items, char separator)
{
    std::string out;
    for (const std::string& item : items) {
        if (item.empty())
            continue;
        if (!out.empty())
            out += separator;
        out += item;
    }
    return out;
}

void listItemAt(const std::list<std::string>& items, std::size_t index, std::string& out)
{
    for (const std::string& item : items) {
        if (index-- == 0) {
            out = item;
            return;
        }
    }
}

bool equalsNoCaseN(const std::string& a, const std::string& b, std::size_t count)
{
    return ::strncasecmp(a.c_str(), b.c_str(), count) == 0;
}

std::string percentEncode(const std::string& part)
{
    static const char kSpecial[] = "\"#$&+,;<=>?@[\\]^`{|}";
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(part.size() * 3);
    for (unsigned char c : part) {
        if (c < 0x20 || c > 0x7E || c == ' ' || std::strchr(kSpecial, c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void percentEncodeUrlText(std::string& text)
{
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t mark = text.find_first_of("?&=#", start);
        if (mark == std::string::npos) {
            out += percentEncode(text.substr(start));
            break;
        }
        out += percentEncode(text.substr(start, mark - start));
        out += text[mark];
        start = mark + 1;
    }
    text = out;
}

void percentEncodeUrlTarget(std::string& url)
{
    // The authority ends at the first '/', '?' or '#' after "://": brackets of an IPv6 address,
    // the '@' of a user name and the ':' of a port hold none of them.
    const std::size_t scheme = url.find("://");
    const std::size_t end = scheme == std::string::npos ? 0 : url.find_first_of("/?#", scheme + 3);
    if (end == std::string::npos)
        return;
    std::string target = url.substr(end);
    percentEncodeUrlText(target);
    url.replace(end, std::string::npos, target);
}

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

void percentDecodeInPlace(std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            break;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0)
            break;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    text = out;
}

bool fileExists(const std::string& path)
{
    return fs::exists(fs::path(path));
}

bool getRegularFileSize(const std::string& path, std::uint64_t& size)
{
    if (!fs::is_regular_file(fs::path(path)))
        return false;
    size = fs::file_size(fs::path(path));
    return true;
}

bool getFileModifyTime(const std::string& path, std::time_t& time)
{
    boost::system::error_code ec;
    const std::time_t t = fs::last_write_time(fs::path(path), ec);
    if (ec)
        return false;
    time = t;
    return true;
}

namespace {

// The failure of a copy's read of its source (errno its reason).
bool readFailed(CopyProblem* problem)
{
    if (problem)
        *problem = CopyProblem{CopyProblem::Read, errno};
    return false;
}

// The failure of a copy's write (errno its reason).
bool writeFailed(CopyProblem* problem)
{
    if (problem)
        *problem = CopyProblem{CopyProblem::Write, errno};
    return false;
}

// A source that changed while it was copied: what was copied is no whole copy of any state of it.
bool sourceChanged(CopyProblem* problem)
{
    if (problem)
        *problem = CopyProblem{CopyProblem::Changed, 0};
    errno = EBUSY;
    return false;
}

// Copies the bytes from `from` up to `to` of `in` to the same place less `shift` in `out`.
bool copyRange(int in, int out, off_t from, off_t to, off_t shift, std::vector<char>& buffer, CopyProblem* problem)
{
    while (from < to) {
        const size_t want = static_cast<size_t>(std::min<off_t>(to - from, static_cast<off_t>(buffer.size())));
        const ssize_t got = ::pread(in, buffer.data(), want, from);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return readFailed(problem);
        if (got == 0)
            return sourceChanged(problem);  // cut short meanwhile
        if (!core::writeAllAt(out, buffer.data(), static_cast<size_t>(got), from - shift))
            return writeFailed(problem);
        from += got;
    }
    return true;
}

// The plain copy, for what cannot say where its holes are (a pipe, a file system without them).
bool copyStream(int in, int out, std::vector<char>& buffer, CopyProblem* problem)
{
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return readFailed(problem);
        if (got == 0)
            return true;
        if (!core::writeAll(out, buffer.data(), static_cast<size_t>(got)))
            return writeFailed(problem);
    }
}

// Whether the regular file described by `before` is still as it was: the same length, written
// and changed at the same times.
bool unchanged(int in, const struct stat& before)
{
    struct stat now;
    return ::fstat(in, &now) == 0 && now.st_size == before.st_size && now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == before.st_mtim.tv_nsec && now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
}

}  // namespace

bool copyContent(int in, int out, CopyProblem* problem)
{
    if (problem)
        *problem = CopyProblem{};
    std::vector<char> buffer(1 << 16);
    struct stat st;
    const off_t start = ::lseek(in, 0, SEEK_CUR);
    if (start < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode))
        return copyStream(in, out, buffer, problem);
    // Only the data is copied, hole by hole as the source says (SEEK_DATA, SEEK_HOLE): a hole
    // stays a hole, taking no room, as `cp` keeps it.
    off_t at = start;
    while (at < st.st_size) {
        const off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            break;  // only a hole is left (or the file was cut short: judged below)
        if (data < 0) {
            if (at != start || ::lseek(in, start, SEEK_SET) != start || !copyStream(in, out, buffer, problem))
                return problem && problem->kind != CopyProblem::None ? false : readFailed(problem);
            break;
        }
        const off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0)
            return readFailed(problem);
        if (!copyRange(in, out, data, std::min(hole, st.st_size), start, buffer, problem))
            return false;
        at = hole;
    }
    // A source cut short, grown or written while it was copied: the copy is no copy of it.
    if (!unchanged(in, st))
        return sourceChanged(problem);
    // A hole at the end is the length the file has.
    struct stat written;
    if (::fstat(out, &written) != 0)
        return writeFailed(problem);
    const off_t length = st.st_size > start ? st.st_size - start : 0;
    return written.st_size >= length || ::ftruncate(out, length) == 0 || writeFailed(problem);
}

std::string copyProblemText(const CopyProblem& problem, const std::string& shownFrom, const std::string& shownTo)
{
    switch (problem.kind) {
    case CopyProblem::Changed:
        return shownFrom + " changed while it was copied (its length or content), so no copy of it was made";
    case CopyProblem::Read:
        return kernelRefusal("read " + shownFrom, problem.error,
                             shownFrom + " could not be read (" + std::strerror(problem.error) + ")");
    case CopyProblem::Write:
        return kernelRefusal("write " + shownTo, problem.error,
                             shownTo + " could not be written (" + std::strerror(problem.error) + ")");
    case CopyProblem::Refused:
        return problem.text + ": " + shownTo;
    case CopyProblem::None:
        break;
    }
    return std::string();
}

namespace {

// Under sudo a file or folder made for the user belongs to that user, not to root.
void giveToSudoUser(int fd)
{
    try {
        core::applySudoOwner(fd, core::toWideString("/proc/self/fd/" + std::to_string(fd)));
    } catch (const core::Exception&) {
    }
}

}  // namespace

bool copyFileInto(const std::string& source, int folder, const std::string& name, const std::string& shown,
                  bool overwrite, std::string* why, const loader::WriteGuard* guard)
{
    // Either end may be a FIFO the page named: neither open may wait for a peer.
    struct stat st;
    core::Descriptor in(core::openWithoutBlocking(source.c_str(), O_RDONLY | O_CLOEXEC, 0, true, &st));
    if (in.get() < 0)
        return false;
    return copyOpenFileInto(in.get(), st, folder, name, shown, overwrite, why, guard, false, source);
}

bool copyOpenFileInto(int source, const struct stat& st, int folder, const std::string& name,
                      const std::string& shown, bool overwrite, std::string* why, const loader::WriteGuard* guard,
                      bool attributes, const std::string& shownFrom)
{
    if (::lseek(source, 0, SEEK_SET) != 0)
        return false;
    // The same file under another name (a hard link, "./a") is never copied onto itself: it would
    // be lost. Anything but a regular file there (a link, a folder, a FIFO) is never replaced.
    const core::ReplaceCheck notItself = [&st](int, const struct stat& there) {
        return there.st_dev != st.st_dev || there.st_ino != st.st_ino;
    };
    // A copy is a new file of the user's: the source's permission bits as the umask allows, never
    // a set-id bit; a file it replaces keeps its own (the shared writer's rule).
    CopyProblem problem;
    const core::OutputResult written = core::writeOutputFileAt(
        folder, name, shown,
        [source, attributes, &problem](int out) {
            if (!copyContent(source, out, &problem))
                return false;
            if (attributes && !core::copyExtendedAttributes(source, out)) {
                problem = CopyProblem{CopyProblem::Write, errno};
                return false;
            }
            giveToSudoUser(out);
            return true;
        },
        overwrite ? notItself : core::ReplaceCheck(), st.st_mode & 0777, guard);
    // What the page is told: a source that failed or changed while it was read, said of the
    // source; under sudo, that the user it serves may not write there; else what the writer found
    // (a library folder, a read-only or append-only file, a full disk) with the system's reason.
    if (!written.ok() && why) {
        const bool kernels = written.outcome == core::OutputOutcome::CannotOpen ||
                             written.outcome == core::OutputOutcome::CannotWrite;
        const std::string served = kernels ? loader::servedUserRefusal("write " + shown, written.error) : "";
        if (problem.kind == CopyProblem::Read || problem.kind == CopyProblem::Changed)
            *why = copyProblemText(problem, shownFrom.empty() ? "the source" : shownFrom, shown);
        else if (!served.empty())
            *why = served;
        else if (written.outcome != core::OutputOutcome::Declined)
            *why = written.text;
    }
    return written.ok();
}

bool copyFileOverwrite(const std::string& source, const std::string& destination)
{
    loader::Reach to = loader::reachFolder(destination);
    if (to.folder.get() < 0 || !to.missing.empty())
        return false;
    return copyFileInto(source, to.folder.get(), to.name, destination, true, nullptr);
}

bool moveFileAt(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName,
                const std::string& shown, std::string* why, const loader::WriteGuard* guard,
                const std::string& shownFrom)
{
    const loader::WriteGuard judge = guard ? *guard : loader::WriteGuard::current();
    for (const std::string& refusal : {judge.refusalAt(fromFolder, fromName), judge.refusalAt(toFolder, toName)}) {
        if (!refusal.empty()) {
            if (why)
                *why = refusal + ": " + shown;
            return false;
        }
    }
    {
        // Judged again as it is named: another act may have made a repository's other pieces.
        const core::NamingStep step(toFolder, toName);
        if (!step.refusal().empty()) {
            if (why)
                *why = step.refusal() + ": " + shown;
            return false;
        }
        if (::renameat(fromFolder, fromName.c_str(), toFolder, toName.c_str()) == 0)
            return true;
    }
    if (errno != EXDEV) {
        if (why)
            *why = loader::servedUserRefusal(
                "move " + (shownFrom.empty() ? fromName : shownFrom) + " to " + shown, errno);
        return false;
    }
    // Another file system, or another mount of one: a copy that never replaces what is there and
    // keeps what `mv` keeps, then the source goes.
    struct stat st;
    if (::fstatat(fromFolder, fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    const std::string& source = shownFrom.empty() ? fromName : shownFrom;
    if (S_ISDIR(st.st_mode))
        return moveTreeAcross(judge, fromFolder, fromName, toFolder, toName, source, shown, why);
    if (!S_ISREG(st.st_mode))
        return false;
    return moveFileAcross(fromFolder, fromName, toFolder, toName, source, shown, why);
}

bool moveFileOrCopy(const std::string& source, const std::string& destination)
{
    loader::Reach from = loader::reachFolder(source);
    loader::Reach to = loader::reachFolder(destination);
    if (from.folder.get() < 0 || !from.missing.empty() || to.folder.get() < 0 || !to.missing.empty())
        return false;
    return moveFileAt(from.folder.get(), from.name, to.folder.get(), to.name, destination, nullptr);
}

bool removeFile(const std::string& path)
{
    boost::system::error_code ec;
    fs::remove(fs::path(path), ec);
    return !ec;
}

bool removeAllFiles(const std::string& path)
{
    boost::system::error_code ec;
    fs::remove_all(fs::path(path), ec);
    return !ec;
}

void splitPathParts(const std::string& path, std::string& root, std::string& folder, std::string& stem,
                    std::string& extension)
{
    root.clear();
    folder.clear();
    stem.clear();
    extension.clear();
    const fs::path p(path);
    root = p.root_name().string();
    if (root.empty())
        root = p.root_directory().string();
    folder = p.parent_path().string() + "/";
    stem = p.stem().string();
    extension = p.extension().string();
}

bool isValidFolderPath(const std::string& path)
{
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start && path[start] == ' ')
            return false;
        start = end + 1;
    }
    return true;
}

int ensureFolderIn(loader::Reach& reach, const std::string& path, const loader::WriteGuard* guard)
{
    if (reach.folder.get() < 0)
        return 2;
    if (reach.missing.empty()) {
        // The folder itself may be there already (a link to a folder counts, as it always did).
        struct stat st;
        const char* last = reach.name.empty() ? "." : reach.name.c_str();
        if (::fstatat(reach.folder.get(), last, &st, 0) == 0 && S_ISDIR(st.st_mode))
            return 0;
    }
    if (!isValidFolderPath(path))
        return 1;
    if (!reach.name.empty() && reach.name != "." && reach.name != "..")
        reach.missing.push_back(reach.name);
    reach.name.clear();
    const core::OutputResult made = core::makeMissingFolders(reach, path, giveToSudoUser, guard);
    if (made.outcome == core::OutputOutcome::LibraryFolder)
        throw fileext_exception(made.text, 0);
    if (made.outcome == core::OutputOutcome::CannotOpen)
        refuseForServedUser("make the folder " + path, made.error);
    return made.ok() ? 0 : 2;
}

bool namesFile(const std::string& name)
{
    return !name.empty() && name != "." && name != "..";
}

bool replaceableEntry(int folder, const std::string& name, const struct stat* source)
{
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISREG(st.st_mode))
        return false;
    return !source || st.st_dev != source->st_dev || st.st_ino != source->st_ino;
}

std::string descriptorShortage(int error)
{
    if (error != EMFILE && error != ENFILE)
        return std::string();
    return std::string("The host has no file descriptor left (") + std::strerror(error) + ")";
}

std::string kernelRefusal(const std::string& what, int error, const std::string& fallback)
{
    std::string served = loader::servedUserRefusal(what, error);
    return served.empty() ? fallback : served;
}

void refuseForServedUser(const std::string& what, int error)
{
    const std::string served = loader::servedUserRefusal(what, error);
    if (!served.empty())
        throw fileext_exception(served, 0);
}

void addServedUserReason(core::FileException& failure, const std::string& what)
{
    const std::string served = loader::servedUserRefusal(what, failure.error);
    if (!served.empty())
        failure.message += L": " + core::toWideString(served);
}

namespace {

// Whether a page's new file in the folder would be written: the judge of every page-named write.
bool pagesWriteIn(const std::string& folder)
{
    // Judged as the thread acts: under sudo a folder the served user may not write in is none.
    struct stat st;
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 &&
           loader::libraryFolderRefusal(folder + "/page-file").empty();
}

}  // namespace

std::string tempFolderPath()
{
    // Fails, as it always did, when the first setting names no folder.
    std::string folder = fs::temp_directory_path().string();
    if (!pagesWriteIn(folder)) {
        // A temporary folder in a protected place (a TMPDIR below ~/.cache, say) stays the user's
        // own: every file a page copied there would be refused. Pages are handed the next setting
        // that names a folder they may write in, else /tmp.
        std::string other = "/tmp";
        for (const char* name : {"TMP", "TEMP", "TEMPDIR"}) {
            const char* value = std::getenv(name);
            if (value && *value && pagesWriteIn(value)) {
                other = value;
                break;
            }
        }
        folder = other;
    }
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

namespace {

// The served user's home as the account database says (under sudo the user's, never root's).
std::string homeFolder()
{
    std::string home = loader::servedAccount().home;
    if (!home.empty() && home.back() != '/')
        home += '/';
    return home;
}

}  // namespace

std::string appDataFolderPath()
{
    return homeFolder();
}

std::string documentsFolderPath()
{
    return homeFolder();
}

void refuseNul(const std::string& text, const std::string& what)
{
    if (text.find('\0') != std::string::npos)
        throw fileext_exception(what + " holds a NUL character", 0);
}

std::string pathLengthProblem(const std::string& path)
{
    if (path.size() >= PATH_MAX)
        return "The path is too long: " + std::to_string(path.size()) + " bytes, at most " +
               std::to_string(PATH_MAX - 1) + " are possible";
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end - start > NAME_MAX)
            return "A name in the path is too long: " + std::to_string(end - start) + " bytes, at most " +
                   std::to_string(NAME_MAX) + " are possible";
        start = end + 1;
    }
    return std::string();
}

void refuseOverlongPath(const std::string& path)
{
    const std::string problem = pathLengthProblem(path);
    if (!problem.empty())
        throw fileext_exception(problem, 0);
}

}  // namespace fileobj
