#include "file_helpers.h"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <vector>
#include <strings.h>
#include <unistd.h>

#include "core/exception.h"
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

// Copies what is left of `in` to `out`; false on the first read or write that fails.
bool copyContent(int in, int out)
{
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                return false;
            done += put;
        }
    }
}

void giveToSudoUser(const std::string& path)
{
    try {
        core::applySudoOwner(core::toWideString(path));
    } catch (const core::Exception&) {
    }
}

// A new file that replaces the destination: written beside it under a short hidden name of its
// own (a destination name near the longest a folder allows still leaves room for it) and renamed
// over it only when complete, so a failure (a full disk) leaves the old file as it was. The
// destination is never opened: a link there is replaced, not followed.
bool copyReplacing(int in, const struct stat& source, const std::string& destination)
{
    struct stat existing;
    if (::lstat(destination.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode))
        return false;  // a folder, a FIFO or a device is no file to replace
    std::string folder = fs::path(destination).parent_path().string();
    if (folder.empty())
        folder = ".";
    std::string temporary = folder + "/.tandril-XXXXXX";
    const int out = ::mkostemp(&temporary[0], O_CLOEXEC);
    if (out < 0)
        return false;
    bool ok = ::fchmod(out, source.st_mode & 07777) == 0 && copyContent(in, out);
    if (::close(out) != 0)
        ok = false;
    if (ok && ::rename(temporary.c_str(), destination.c_str()) == 0) {
        giveToSudoUser(destination);
        return true;
    }
    ::unlink(temporary.c_str());
    return false;
}

// A plain read/write copy. The file-system library's kernel-side copy fails between two file
// systems on some kernels and leaves an empty destination behind, which would lose a moved file.
bool copyRegularFile(const std::string& source, const std::string& destination, bool overwrite)
{
    // Either end may be a FIFO the page named: neither open may wait for a peer.
    struct stat st;
    const int in = core::openWithoutBlocking(source.c_str(), O_RDONLY | O_CLOEXEC, 0, true, &st);
    if (in < 0)
        return false;
    // The same file under another name (a link, a hard link, "./a") would be emptied before a
    // byte of it was read.
    struct stat target;
    if (::stat(destination.c_str(), &target) == 0 && target.st_dev == st.st_dev && target.st_ino == st.st_ino) {
        ::close(in);
        errno = EINVAL;
        return false;
    }
    if (overwrite) {
        const bool ok = copyReplacing(in, st, destination);
        ::close(in);
        return ok;
    }
    const int out = core::openWithoutBlocking(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                                              st.st_mode & 07777, true);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = copyContent(in, out);
    ::close(in);
    if (::close(out) != 0)
        ok = false;
    if (!ok)
        ::unlink(destination.c_str());  // only a file this copy created
    else
        giveToSudoUser(destination);
    return ok;
}

}  // namespace

bool copyFileOverwrite(const std::string& source, const std::string& destination)
{
    return copyRegularFile(source, destination, true);
}

bool moveFileOrCopy(const std::string& source, const std::string& destination)
{
    boost::system::error_code ec;
    fs::rename(source, destination, ec);
    if (!ec)
        return true;
    ec.clear();
    if (!copyRegularFile(source, destination, false))
        return false;
    fs::remove(source, ec);
    return !ec;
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

int ensureFolder(const std::string& path)
{
    const std::string expanded = core::expandTilde(path);
    boost::system::error_code ec;
    if (fs::is_directory(expanded, ec))
        return 0;
    if (!isValidFolderPath(expanded))
        return 1;
    try {
        // The core library's folder maker also hands new folders to the user behind sudo.
        core::createDirectoriesUtf8(expanded);
    } catch (const core::Exception&) {
        return 2;
    }
    return 0;
}

std::string tempFolderPath()
{
    std::string folder = fs::temp_directory_path().string();
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

namespace {

std::string homeFolder()
{
    const struct passwd* pw = ::getpwuid(::getuid());
    std::string home = pw && pw->pw_dir ? pw->pw_dir : "";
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
