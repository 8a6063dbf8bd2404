#include "util/files.h"

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "open_without_blocking.h"
#include "output_file.h"
#include "path_text.h"
#include "protected_places.h"
#include "served_user.h"
#include "util/status.h"
#include "util/text.h"

namespace plover {

namespace {

// A file opened for reading, closed on every way out, so a raise never leaks it. It is a
// RegularFile first.
class FileHandle {
public:
    explicit FileHandle(const std::u16string& path) {
        RegularFile regular(path, O_RDONLY);
        m_size = regular.size();
        m_file = ::fdopen(regular.fd(), "rb");
        if (!m_file) throw StlCryptoException(status::kFileOpen);
        regular.release();
    }
    ~FileHandle() {
        if (m_file) std::fclose(m_file);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    FILE* get() const { return m_file; }
    // The size fstat gave when the file was opened for reading.
    uint64_t statSize() const { return m_size; }

private:
    FILE* m_file = nullptr;
    uint64_t m_size = 0;
};

// The size of the open file, positioned at its start. Files of the kernel's own file systems call
// themselves regular and empty yet have content: a file of size 0 must really end at once, or its
// size is unknown (signing "nothing" in place of what it holds would be a lie).
uint64_t sizeOf(const FileHandle& file, unsigned maxSize, int tooBigCode) {
    uint64_t size = file.statSize();
    if (size > maxSize) throw StlCryptoException(tooBigCode);
    if (size == 0 && std::fgetc(file.get()) != EOF) throw StlCryptoException(status::kFileSize);
    if (fseeko(file.get(), 0, SEEK_SET) != 0) throw StlCryptoException(status::kFileSeek);
    return size;
}

// A page's data file is read in place through a mapping, and another process may cut the file
// short while it is read: the first page past the new end would end the host with SIGBUS. The
// handler puts zero pages in place of the rest of a guarded mapping and marks it cut; the reader
// then reports a short read. Faults anywhere else go on to what would have happened without it.
struct GuardedRange {
    std::atomic<bool> used{false};
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<bool> cut{false};
};
GuardedRange g_guarded[64];
struct sigaction g_previousBusAction;
uintptr_t g_pageSize = 4096;

void onBusError(int signal, siginfo_t* info, void* context) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (GuardedRange& range : g_guarded) {
        const uintptr_t begin = range.begin.load(std::memory_order_acquire);
        const uintptr_t end = range.end.load(std::memory_order_acquire);
        if (begin == 0 || at < begin || at >= end) continue;
        const uintptr_t page = at & ~(g_pageSize - 1);
        if (mmap(reinterpret_cast<void*>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
            MAP_FAILED) {
            range.cut.store(true, std::memory_order_release);
            return;
        }
        break;
    }
    if ((g_previousBusAction.sa_flags & SA_SIGINFO) && g_previousBusAction.sa_sigaction) {
        g_previousBusAction.sa_sigaction(signal, info, context);
    } else if (g_previousBusAction.sa_handler != SIG_DFL && g_previousBusAction.sa_handler != SIG_IGN) {
        g_previousBusAction.sa_handler(signal);
    } else {
        // Ends the process as it would have: at once for a signal sent, by the faulting access
        // coming again for a fault.
        ::signal(SIGBUS, SIG_DFL);
        ::raise(SIGBUS);
    }
}

std::once_flag g_busGuardInstalled;

void installBusGuard() {
    g_pageSize = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_previousBusAction);
}

}  // namespace

namespace {

// The call running on this thread, whose outputs' folders writes go through.
thread_local CallOutputs* t_call = nullptr;

const loader::Reach* heldFolder(const std::string& path) {
    return t_call ? t_call->folderFor(path) : nullptr;
}

}  // namespace

RegularFile::RegularFile(const std::u16string& path, int flags) {
    std::string name;
    if (!pathToUtf8(path, &name)) throw StlCryptoException(status::kFileOpen);
    // Kept without blocking: a regular file never waits, and the readers take what read() gives.
    // A file changed in place is opened in the folder judged before its question, never through
    // a final link, and never when it has other names: they may lie anywhere, in a folder
    // libraries load from too.
    const bool writes = (flags & O_ACCMODE) != O_RDONLY;
    // Opened as the user the host serves could open it.
    const loader::ServedIdentity asServed;
    if (asServed.failed()) {
        failureText() = loader::ServedIdentity::failureText();
        throw StlCryptoException(status::kFileOpen);
    }
    const loader::Reach* held = writes ? heldFolder(name) : nullptr;
    if (held && (held->folder.get() < 0 || !held->missing.empty())) throw StlCryptoException(status::kFileOpen);
    struct stat info {};
    const int common = flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    m_fd = held ? core::openWithoutBlockingAt(held->folder.get(), held->name.c_str(), common | O_NOFOLLOW, 0, true, &info)
                : core::openWithoutBlocking(name.c_str(), common, 0, true, &info);
    if (m_fd < 0) {
        const int error = errno;
        // Under sudo the kernel refused the served user: the page hears whose refusal it is.
        if (std::string served = loader::servedUserRefusal((writes ? "open for writing " : "read ") + name, error);
            !served.empty())
            failureText() = served;
        else if (writes)
            failureText() = "cannot open for writing " + name + ": " + std::strerror(error);
        throw StlCryptoException(error == EINVAL || error == EISDIR || error == ELOOP ? status::kNotRegularFile
                                                                                      : status::kFileOpen);
    }
    m_size = static_cast<uint64_t>(info.st_size);
    // Judged on what the open reached, so that no other name of a protected place gets past.
    if (const std::string why = loader::placeRefusalOfOpen(m_fd); !why.empty()) {
        close();
        failureText() = why + ": " + name;
        throw StlCryptoException(status::kLibraryFolder);
    }
    if (writes && info.st_nlink > 1) {
        close();
        failureText() = "a file that has other names (hard links) is never changed in place: " + name;
        throw StlCryptoException(status::kLibraryFolder);
    }
}

RegularFile::~RegularFile() { close(); }

int RegularFile::release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

bool RegularFile::close() {
    int fd = release();
    return fd < 0 || ::close(fd) == 0;
}

std::u16string resolvedPath(const std::u16string& path) {
    std::string name;
    if (!pathToUtf8(path, &name) || name.empty()) return path;
    // The page's links are followed as the user the host serves could follow them: a link in a
    // folder only root may search names nothing the user reaches. When the switch is refused
    // nothing is followed, and the open after it refuses the same way.
    const loader::ServedIdentity asServed;
    if (asServed.failed()) return path;
    if (name[0] != '/') {
        const std::string folder = core::currentFolder();
        if (folder.empty()) return path;
        name = folder + "/" + name;
    }
    std::string resolved = core::realPath(name);
    if (resolved.empty()) {
        // A file yet to be made: its folder resolved, its own name kept.
        std::string normal = core::lexicallyNormalPath(name);
        if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
        size_t slash = normal.rfind('/');
        std::string folder = core::realPath(slash == 0 ? std::string("/") : normal.substr(0, slash));
        if (folder.empty()) resolved = normal;
        else resolved = (folder == "/" ? std::string() : folder) + normal.substr(slash);
    }
    std::u16string out = utf8ToU16Strict(resolved.data(), resolved.size());
    // A resolved name that is not UTF-8 has no UTF-16 form that names it: the page's own path stays.
    std::string back;
    if (!pathToUtf8(out, &back) || back != resolved) return path;
    return out;
}

void readFile(const std::u16string& path, std::string* out, unsigned maxSize, int tooBigCode) {
    FileHandle file(path);
    uint64_t size = sizeOf(file, maxSize, tooBigCode);
    out->resize(static_cast<size_t>(size));
    if (size > 0 && std::fread(&(*out)[0], 1, out->size(), file.get()) != out->size())
        throw StlCryptoException(status::kFileReadShort);
}

void readFileRange(const std::u16string& path, uint8_t* buffer, uint64_t offset, uint64_t length,
                   unsigned maxSize, int tooBigCode) {
    FileHandle file(path);
    if (length == UINT64_MAX) throw StlCryptoException(status::kFileSize);
    if (length > maxSize) throw StlCryptoException(tooBigCode);
    if (offset > static_cast<uint64_t>(INT64_MAX) ||
        fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0)
        throw StlCryptoException(status::kFileSeek);
    if (length > 0 && std::fread(buffer, 1, length, file.get()) != length)
        throw StlCryptoException(status::kFileReadShort);
}

uint64_t checkedFileSize(const std::u16string& path, unsigned maxSize, int tooBigCode) {
    FileHandle file(path);
    return sizeOf(file, maxSize, tooBigCode);
}

void readFileInPieces(const std::u16string& path, unsigned maxSize, int tooBigCode,
                      const std::function<void(const uint8_t*, size_t, bool)>& piece) {
    FileHandle file(path);
    uint64_t size = sizeOf(file, maxSize, tooBigCode);
    std::vector<uint8_t> buffer(size < (1u << 20) ? static_cast<size_t>(size) : (1u << 20));
    uint64_t left = size;
    do {
        size_t n = left < buffer.size() ? static_cast<size_t>(left) : buffer.size();
        if (n > 0 && std::fread(buffer.data(), 1, n, file.get()) != n) throw StlCryptoException(status::kFileReadShort);
        left -= n;
        piece(buffer.data(), n, left == 0);
    } while (left > 0);
}

MappedFile::MappedFile(const std::u16string& path, unsigned maxSize, int tooBigCode) {
    FileHandle file(path);
    m_size = static_cast<size_t>(sizeOf(file, maxSize, tooBigCode));
    if (m_size == 0) return;
    std::call_once(g_busGuardInstalled, installBusGuard);
    GuardedRange* range = nullptr;
    for (GuardedRange& r : g_guarded) {
        bool idle = false;
        if (r.used.compare_exchange_strong(idle, true)) {
            range = &r;
            break;
        }
    }
    // As many files as this are never read at once; an unguarded mapping could end the host.
    if (!range) {
        m_size = 0;
        throw StlCryptoException(status::kFileOpen);
    }
    void* p = mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, fileno(file.get()), 0);
    if (p == MAP_FAILED) {
        range->used.store(false);
        m_size = 0;
        throw StlCryptoException(status::kFileReadShort);
    }
    const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
    range->cut.store(false);
    range->end.store(begin + (m_size + g_pageSize - 1) / g_pageSize * g_pageSize, std::memory_order_release);
    range->begin.store(begin, std::memory_order_release);
    m_guard = range;
    // Read front to back once: read-ahead helps and pages already read may go first.
    madvise(p, m_size, MADV_SEQUENTIAL);
    m_data = static_cast<uint8_t*>(p);
}

MappedFile::~MappedFile() {
    if (!m_data) return;
    GuardedRange* range = static_cast<GuardedRange*>(m_guard);
    range->begin.store(0, std::memory_order_release);
    range->end.store(0, std::memory_order_release);
    munmap(m_data, m_size);
    range->used.store(false, std::memory_order_release);
}

bool MappedFile::cutShort() const {
    return m_guard && static_cast<GuardedRange*>(m_guard)->cut.load(std::memory_order_acquire);
}

CallOutputs::CallOutputs() : m_outer(t_call) { t_call = this; }

CallOutputs::~CallOutputs() { t_call = m_outer; }

const loader::Reach* CallOutputs::folderFor(const std::string& path) const {
    for (const auto& held : m_folders)
        if (held.first == path) return &held.second;
    return nullptr;
}

void holdOutputFolder(const std::string& path, loader::Reach folder) {
    // Outside a call the folder would be judged for nobody, and the write would look the path up
    // again after its question.
    if (!t_call) throw StlCryptoException(status::kFileOpen);
    t_call->m_folders.emplace_back(path, std::move(folder));
}

void writeFile(const void* data, size_t length, const std::u16string& path) {
    std::string name;
    if (!pathToUtf8(path, &name)) throw StlCryptoException(status::kFileOpen);
    // The user agreed to the file before the operation began (the question named it, or the page
    // holds the permission), so a regular file there is replaced. It is written in the folder
    // opened and judged before that question when there was one: the folder named is the one
    // written, whatever was renamed meanwhile.
    const loader::Reach* held = heldFolder(name);
    if (held && (held->folder.get() < 0 || !held->missing.empty())) throw StlCryptoException(status::kFileOpen);
    const core::OutputResult written =
        held ? core::writeOutputFileAt(held->folder.get(), held->name, name, data, length, core::replaceAgreed)
             : core::writeOutputFile(name, data, length, core::replaceAgreed);
    switch (written.outcome) {
    case core::OutputOutcome::Written: return;
    case core::OutputOutcome::LibraryFolder:
        failureText() = written.text;
        throw StlCryptoException(status::kLibraryFolder);
    case core::OutputOutcome::NotRegular: throw StlCryptoException(status::kNotRegularFile);
    case core::OutputOutcome::CannotWrite:
        // The system's reason (a full disk) is the page's to read.
        failureText() = written.text;
        throw StlCryptoException(status::kFileWriteShort);
    default:
        // Whose refusal it was under sudo; else the writer's reason (a read-only file, a folder
        // closed to the user).
        if (std::string served = loader::servedUserRefusal("write " + name, written.error); !served.empty())
            failureText() = served;
        else
            failureText() = written.text;
        throw StlCryptoException(status::kFileOpen);
    }
}

void writeFile(const std::string& data, const std::u16string& path) { writeFile(data.data(), data.size(), path); }

}  // namespace plover
