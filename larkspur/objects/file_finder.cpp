#include "file_finder.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include "file_helpers.h"
#include "framework_exceptions.h"

namespace fs = boost::filesystem;

namespace {

// A page may keep any number of folder cursors; each open stream holds a descriptor and a
// buffer. Only this many streams stay open at once: the least recently stepped cursor gives its
// stream back and finds its place again when it is next stepped.
constexpr std::size_t kOpenFolderLimit = 64;

// Most recently used last. Never freed: cursors still registered at exit close after statics.
std::list<FileFinder*>& openFolders()
{
    static auto* folders = new std::list<FileFinder*>;
    return *folders;
}

}  // namespace

FileFinder::~FileFinder()
{
    close();
}

DIR* FileFinder::holdFolder()
{
    std::list<FileFinder*>& folders = openFolders();
    if (m_dir) {
        folders.remove(this);
        folders.push_back(this);
        return m_dir;
    }
    if (folders.size() >= kOpenFolderLimit)
        folders.front()->releaseFolder();
    m_dir = ::opendir(m_path.c_str());
    if (!m_dir)
        return nullptr;
    // Another folder under the name now: not the one the walk began in.
    struct stat st;
    if (::fstat(::dirfd(m_dir), &st) != 0 || st.st_dev != m_folderDev || st.st_ino != m_folderIno) {
        ::closedir(m_dir);
        m_dir = nullptr;
        return nullptr;
    }
    // A stream opened again walks the folder in the same order; the entries already taken are
    // passed over.
    for (unsigned long long i = 0; i < m_entriesRead && ::readdir(m_dir); ++i) {
    }
    folders.push_back(this);
    return m_dir;
}

void FileFinder::releaseFolder()
{
    if (!m_dir)
        return;
    ::closedir(m_dir);
    m_dir = nullptr;
    openFolders().remove(this);
}

void FileFinder::requireOpen() const
{
    if (!m_opened)
        throw fileext_exception("File find is not opened", 0);
}

void FileFinder::takeStatus(const std::string& path)
{
    boost::system::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    m_fileType = static_cast<int>(status.type());
    m_permissions = static_cast<int>(status.permissions());
}

bool FileFinder::open(const fileobj::PageTarget& target, const std::string& pattern)
{
    m_path = target.path();
    m_absolutePath = m_path;
    m_pattern = pattern;
    takeStatus(m_absolutePath);
    close();
    if (::stat(m_path.c_str(), &m_stat) != 0)
        return false;
    m_folderMode = S_ISDIR(m_stat.st_mode);
    if (m_folderMode) {
        m_entriesRead = 0;
        m_folderDev = m_stat.st_dev;
        m_folderIno = m_stat.st_ino;
        m_places = loader::PlaceGuard::current(loader::PlaceAccess::Read);
        if (!holdFolder())
            return false;
        m_opened = true;
        // The walk begins on the folder itself, under the name a listing gives it ("."): what it
        // is, and that it is there, empty or not.
        m_onFolder = true;
        m_name = ".";
        if (m_path.empty() || m_path.back() != '/')
            m_path += '/';
    } else {
        m_opened = true;
        const std::size_t slash = m_path.rfind('/');
        m_name = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
    }
    return m_opened;
}

bool FileFinder::next()
{
    requireOpen();
    if (!m_folderMode)
        return false;
    DIR* dir = holdFolder();
    m_onFolder = false;
    for (;;) {
        const struct dirent* entry = dir ? ::readdir(dir) : nullptr;
        if (entry)
            ++m_entriesRead;
        if (!entry) {
            close();
            return false;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || !m_places.entryRefusal(::dirfd(dir), name).empty())
            continue;
        if (!m_pattern.empty()) {
            const int match = ::fnmatch(m_pattern.c_str(), entry->d_name, FNM_PATHNAME);
            if (match == FNM_NOMATCH)
                continue;
            if (match != 0)
                return false;
        }
        struct stat st;
        const std::string full = m_path + entry->d_name;
        if (::stat(full.c_str(), &st) != 0)
            continue;
        m_name = entry->d_name;
        takeStatus(full);
        m_stat = st;
        return true;
    }
}

void FileFinder::close()
{
    releaseFolder();
    m_opened = false;
}

std::string FileFinder::fullPath() const
{
    requireOpen();
    return m_folderMode && !m_onFolder ? m_path + m_name : m_absolutePath;
}

std::string FileFinder::name() const
{
    requireOpen();
    return m_name;
}

bool FileFinder::isFile() const
{
    requireOpen();
    return m_fileType == fs::regular_file;
}

bool FileFinder::isDirectory() const
{
    requireOpen();
    return m_fileType == fs::directory_file;
}

std::string FileFinder::sizeText() const
{
    requireOpen();
    return std::to_string(static_cast<unsigned long long>(m_stat.st_size));
}

bool FileFinder::isReadOnly() const
{
    requireOpen();
    return (m_stat.st_mode & S_IWUSR) == 0;
}

namespace {

// The open entry as a path the kernel takes to that very file, never by a name looked up again:
// a descriptor opened with O_PATH (which fchmod and futimens refuse) reached through /proc.
std::string heldPath(int entry)
{
    return "/proc/self/fd/" + std::to_string(entry);
}

}  // namespace

void FileFinder::setReadOnly(int entry, bool readOnly)
{
    requireOpen();
    struct stat st;
    if (::fstat(entry, &st) != 0)
        return;
    const mode_t mode = st.st_mode & 07777;
    if (readOnly && (mode & S_IWUSR))
        ::chmod(heldPath(entry).c_str(), mode & ~S_IWUSR);
    else if (!readOnly && !(mode & S_IWUSR))
        ::chmod(heldPath(entry).c_str(), mode | S_IWUSR);
}

std::time_t FileFinder::modifiedTime() const
{
    requireOpen();
    std::time_t t = 0;
    if (!fileobj::getFileModifyTime(fullPath(), t))
        throw fileext_exception("Fail to get modification time", 0);
    return t;
}

void FileFinder::setModifiedTime(int entry, std::time_t seconds)
{
    requireOpen();
    struct timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, heldPath(entry).c_str(), times, 0);
}
