/*
 * Implements a temporary file that keeps its content in a MemoryFile until a write would pass
 * memoryLimit, then copies that content into a freshly created disk file and goes on there;
 * TempFileHost supplies the disk file names. createTempFile builds one process-wide host on first
 * use from loader::hostTempFolder(), keeping that folder's open descriptor, and each TempFile
 * takes the next name from it. A name lying directly in the host's folder is created and unlinked
 * relative to the held descriptor by its leaf name; any other name is resolved as a full path.
 * m_current always points at the live backing file, and close or destruction truncates and removes
 * the disk file.
 */
#include "core/temp_file.h"

#include "core/buffered_file.h"
#include "core/exception.h"
#include "core/memory_file.h"
#include "core/paths.h"
#include "core/strings.h"
#include "served_user.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace core {

namespace {

class TempFile final : public IFile {
public:
    TempFile(boost::shared_ptr<TempFileHost> host, std::wstring name, std::uint64_t memoryLimit,
             std::uint64_t bufferSize)
        : m_host(std::move(host)), m_name(std::move(name)), m_memoryLimit(memoryLimit), m_bufferSize(bufferSize) {
        // A name in the host's folder is made and removed there by its own name alone.
        const std::string native = toMultibyte(m_name);
        const std::string folder = toMultibyte(m_host->folder());
        // Example: folder "/tmp/" and name "/tmp/qz_ab12cd34_1f.tmp" give the held descriptor plus
        // leaf "qz_ab12cd34_1f.tmp". A name with a further '/' after the folder, a folder without
        // a trailing '/', or a host without a valid descriptor keeps AT_FDCWD and the whole path.
        if (m_host->heldFolder() >= 0 && !folder.empty() && folder.back() == '/' && native.size() > folder.size() && native.compare(0, folder.size(), folder) == 0 &&
            native.find('/', folder.size()) == std::string::npos) {
            m_folder = m_host->heldFolder();
            m_leaf = native.substr(folder.size());
        } else {
            m_leaf = native;
        }
    }

    // A file dropped without close still loses its disk file; errors are swallowed because a
    // destructor must not throw.
    ~TempFile() override {
        if (!m_closed) {
            try {
                discardDisk();
            } catch (...) {
            }
        }
    }

    std::wstring name() override { return m_name; }

    std::uint64_t read(void* data, std::uint64_t length) override {
        return m_current ? m_current->read(data, length) : 0;
    }

    std::uint64_t write(const void* data, std::uint64_t length) override {
        // The first write picks the backing: one larger than memoryLimit goes straight to disk,
        // anything else starts in memory.
        if (!m_current) {
            if (length > m_memoryLimit)
                openDisk();
            else
                openMemory();
        }
        // Example: limit 100, position 90, write of 20 gives 110 > 100, so the 90 bytes move to
        // disk first and the write lands there at offset 90.
        if (m_current == m_memory) {
            std::uint64_t position = m_memory->seek(0, kSeekCurrent);
            if (position + length > m_memoryLimit) spill(position);
        }
        return m_current->write(data, length);
    }

    void flush() override {
        if (m_current) m_current->flush();
    }

    std::uint64_t seek(std::int64_t offset, int origin) override {
        // A seek before any write also has to create a backing; a zero limit means nothing may
        // stay in memory, so the disk file is opened at once.
        if (!m_current) {
            if (m_memoryLimit != 0)
                openMemory();
            else
                openDisk();
        }
        return m_current->seek(offset, origin);
    }

    std::uint64_t setEnd() override { return m_current ? m_current->setEnd() : 0; }

    void close() override {
        if (m_closed) return;
        // Set before any work, so a second close and the destructor do nothing further even if
        // this one throws.
        m_closed = true;
        if (m_disk) {
            discardDisk();
        } else if (m_current) {
            m_current->close();
        }
    }

private:
    void openMemory() {
        m_memory = FilePtr(new MemoryFile(0));
        m_current = m_memory;
    }

    // A fresh private file: created exclusively so that nothing planted under the name is
    // followed or reused, and readable by its owner only. Under sudo it is handed to the user as
    // the file that was made: by its name, a link the user put there meanwhile would be followed.
    FilePtr makeDiskFile() {
        // The host's own file, wherever a page's request makes it spill.
        const loader::HostIdentity asHost;
        // Resolved against m_folder, which is either the held folder descriptor or AT_FDCWD, so
        // m_leaf is either a bare name or a full path.
        int fd = ::openat(m_folder, m_leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) throwFileError(m_name, errno);
        // Any failure after creation closes the descriptor and unlinks the new entry before
        // rethrowing, so no half-made file remains under the name.
        try {
            applySudoOwner(fd, m_name);
            if (!lockFile(fd, 0x1a)) throw FileException(m_name, kGenericFailure);
        } catch (...) {
            ::close(fd);
            ::unlinkat(m_folder, m_leaf.c_str(), 0);
            throw;
        }
        FilePtr file(new File(fd, m_name, 0x1a));
        // A zero buffer size hands back the raw File without a BufferedFile in front.
        if (m_bufferSize == 0) return file;
        return FilePtr(new BufferedFile(file, m_bufferSize));
    }

    void openDisk() {
        m_disk = makeDiskFile();
        m_current = m_disk;
    }

    // Copies the whole memory content from its start, then puts the disk position back where the
    // caller stood so the pending write continues at the same offset. On failure the memory
    // position is restored, the new file is closed and removed, and memory stays current; the
    // memory file is released only once the disk copy succeeded.
    void spill(std::uint64_t position) {
        FilePtr disk = makeDiskFile();
        try {
            m_memory->seek(0, kSeekBegin);
            copyFileContent(*disk, *m_memory, ~std::uint64_t(0));
            disk->seek(static_cast<std::int64_t>(position), kSeekBegin);
        } catch (...) {
            m_memory->seek(static_cast<std::int64_t>(position), kSeekBegin);
            try {
                disk->close();
            } catch (...) {
            }
            const loader::HostIdentity asHost;
            ::unlinkat(m_folder, m_leaf.c_str(), 0);
            throw;
        }
        m_disk = disk;
        m_current = m_disk;
        m_memory.reset();
    }

    // Cuts the spill file, closes it and removes it from the folder.
    void discardDisk() {
        // Each step's failure is ignored so that the unlink is still attempted; without a disk
        // file there is nothing to remove.
        if (!m_disk) return;
        try {
            m_disk->seek(0, kSeekBegin);
            m_disk->setEnd();
        } catch (...) {
        }
        try {
            m_disk->close();
        } catch (...) {
        }
        const loader::HostIdentity asHost;
        ::unlinkat(m_folder, m_leaf.c_str(), 0);
    }

    boost::shared_ptr<TempFileHost> m_host;  // holds the folder open
    // Left as AT_FDCWD when the name does not sit directly in the host's folder.
    int m_folder = AT_FDCWD;
    std::string m_leaf;  // the name in m_folder
    std::wstring m_name;
    std::uint64_t m_memoryLimit;
    std::uint64_t m_bufferSize;
    FilePtr m_memory;
    FilePtr m_disk;
    // Null until the first write or seek, then m_memory or m_disk; read, flush and setEnd return 0
    // or do nothing while it is null.
    FilePtr m_current;
    bool m_closed = false;
};

// A function-local static, empty until createTempFile fills it, then shared by every later temp
// file.
boost::shared_ptr<TempFileHost>& globalTempFileHost() {
    static boost::shared_ptr<TempFileHost> host;
    return host;
}

// Eight characters, each drawn from std::random_device over the 36 lowercase letters and digits.
std::wstring randomTag() {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::wstring tag;
    for (int i = 0; i < 8; ++i) tag += static_cast<wchar_t>(kChars[device() % 36]);
    return tag;
}

}  // namespace

TempFileHost::TempFileHost(const std::wstring& folder) : m_folder(folder) {
    // A folder already ending in either separator is kept; otherwise '/' is appended, so names can
    // be made by plain concatenation.
    if (m_folder.empty() || (m_folder.back() != L'/' && m_folder.back() != L'\\')) m_folder += L'/';
    createDirectories(m_folder);
    m_held.reset(::open(toMultibyte(m_folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (m_held.get() < 0) throwFileError(m_folder, errno);
    makeTemplate();
}

TempFileHost::TempFileHost(const std::wstring& folder, Descriptor held) : m_folder(folder), m_held(std::move(held)) {
    if (m_folder.empty() || (m_folder.back() != L'/' && m_folder.back() != L'\\')) m_folder += L'/';
    // A negative descriptor is refused with EBADF.
    if (m_held.get() < 0) throwFileError(m_folder, EBADF);
    makeTemplate();
}

void TempFileHost::makeTemplate() {
    // One unique base per run; names differ in the counter after it.
    std::wstring base;
    // Up to 100 random tags are tried until "qz_<tag>" names nothing in the folder.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring candidate = m_folder + L"qz_" + randomTag();
        if (!pathExists(candidate)) {
            base = candidate;
            break;
        }
    }
    m_template = base + L"_%x";
}

// The template minus its final "%x" plus the counter in lowercase hex. Example: counter 26 gives
// 26 & 15 = 10 → 'a', then 1 → '1' inserted in front, so "…_1a"; extension "tmp" becomes ".tmp"
// and ".tmp" is appended as is.
std::wstring TempFileHost::makeName(const std::wstring& extension) {
    static const wchar_t kHex[] = L"0123456789abcdef";
    std::wstring digits;
    std::uint32_t value = m_counter;
    do {
        digits.insert(digits.begin(), kHex[value & 15]);
        value >>= 4;
    } while (value != 0);
    ++m_counter;
    std::wstring name = m_template.substr(0, m_template.size() - 2) + digits;
    if (!extension.empty()) {
        if (extension[0] != L'.') name += L'.';
        name += extension;
    }
    return name;
}

std::wstring defaultTempFolder() {
    std::wstring folder;
    try {
        multibyteToWide(loader::hostTempFolder().path, folder);
    } catch (const Exception&) {
        folder = L"/tmp/";
    }
    return folder;
}

FilePtr createTempFile(std::uint64_t memoryLimit, std::uint64_t bufferSize) {
    auto& host = globalTempFileHost();
    // Only the first call chooses the folder; later calls reuse the same host, so names from one
    // counter never collide.
    if (!host) {
        // Chosen and held once: a setting of the user's that names a folder is judged as the user.
        loader::HostTempFolder folder = loader::hostTempFolder();
        std::wstring name;
        try {
            multibyteToWide(folder.path, name);
        } catch (const Exception&) {
            folder.path = "/tmp/";
            folder.held.reset(::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC));
            name = L"/tmp/";
        }
        host = boost::make_shared<TempFileHost>(name, std::move(folder.held));
    }
    return FilePtr(new TempFile(host, host->makeName(L".tmp"), memoryLimit, bufferSize));
}

std::uint64_t copyFileContent(IFile& dest, IFile& source, std::uint64_t count) {
    constexpr std::uint64_t kStep = 16384;
    std::vector<char> buffer(kStep);
    std::uint64_t copied = 0;
    // Copies in 16 KiB steps and stops at count or at a read of 0. Example: count 40000 reads
    // 16384, 16384, then 7232.
    while (copied < count) {
        std::uint64_t n = source.read(buffer.data(), std::min(kStep, count - copied));
        if (n == 0) break;
        dest.write(buffer.data(), n);  // whole, or it throws
        copied += n;
    }
    return copied;
}

}  // namespace core
