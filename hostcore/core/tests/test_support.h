#pragma once

#include <string>

namespace coretest {

// A private folder under the system temp folder, removed with its content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    std::wstring wfile(const std::string& name) const;

private:
    std::string m_path;
};

// The temporary folder of this test process (TMPDIR points at it from start-up). The library's
// temporary-file host fixes its folder on first use, so tests never move TMPDIR for it.
const std::string& processTempDir();

// Loads the English texts, which every FileException message needs.
void useEnglish();

std::string readAll(const std::string& path);
void writeAll(const std::string& path, const std::string& content);

}  // namespace coretest
