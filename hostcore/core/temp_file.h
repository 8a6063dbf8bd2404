#pragma once

#include "core/file.h"
#include "descriptor.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

namespace core {

// Hands out unique spill-file names inside one temporary folder, which it holds open from the
// start: spill files are made and removed there by their own names alone, so no name of a folder
// above them (one the served user may change) is looked up again.
class TempFileHost {
public:
    explicit TempFileHost(const std::wstring& folder);
    // The folder `folder` names, already open (O_PATH) as it was judged: taken as it is.
    TempFileHost(const std::wstring& folder, Descriptor held);
    virtual ~TempFileHost() = default;

    // The next unique name, with the extension appended ("." added when missing).
    virtual std::wstring makeName(const std::wstring& extension);

    const std::wstring& folder() const { return m_folder; }
    // The folder, held open (O_PATH) since the host was made.
    int heldFolder() const { return m_held.get(); }

private:
    void makeTemplate();

    std::wstring m_folder;
    Descriptor m_held;
    std::wstring m_template;
    std::uint32_t m_counter = 0;
};

// The host's temporary folder (loader::hostTempFolder()): the first of TMPDIR, TMP, TEMP and
// TEMPDIR when it names a folder the user the host serves may make entries in, else "/tmp"; always
// ends in "/".
std::wstring defaultTempFolder();

// A file that keeps its content in memory up to memoryLimit bytes and spills to a private file
// in the host's temporary folder (taken once, held open) (created exclusively, mode 0600, removed when closed) beyond that.
FilePtr createTempFile(std::uint64_t memoryLimit, std::uint64_t bufferSize);

// Copies up to count bytes (all ones: to the end) from the source's position; returns the count.
std::uint64_t copyFileContent(IFile& dest, IFile& source, std::uint64_t count);

}  // namespace core
