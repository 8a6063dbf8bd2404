#include "test_support.h"

#include "core/strings.h"
#include "core/strings_holder.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace coretest {

TempDir::TempDir() {
    std::string pattern = "/tmp/hostcore-core-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    boost::system::error_code ec;
    boost::filesystem::remove_all(m_path, ec);
}

std::wstring TempDir::wfile(const std::string& name) const { return core::toWideString(file(name)); }

namespace {
class ProcessTempDir : public ::testing::Environment {
public:
    void SetUp() override { processTempDir(); }
};

void removeProcessTempDir() {
    boost::system::error_code ec;
    boost::filesystem::remove_all(processTempDir(), ec);
}
[[maybe_unused]] auto* const kProcessTempDirEnvironment = ::testing::AddGlobalTestEnvironment(new ProcessTempDir);
}  // namespace

const std::string& processTempDir() {
    // Never destroyed, so the exit handler below can still read it.
    static const std::string* const path = [] {
        std::string pattern = "/tmp/hostcore-core-proc-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        // Run as root under sudo, the hosts take a temporary folder the served user may fill: the
        // tests' own is that user's, as the user's TMPDIR would be.
        const char* sudoUid = std::getenv("SUDO_UID");
        if (::geteuid() == 0 && sudoUid && *sudoUid) {
            const uid_t user = static_cast<uid_t>(std::strtoul(sudoUid, nullptr, 10));
            if (::chown(pattern.c_str(), user, static_cast<gid_t>(-1)) != 0) throw std::runtime_error("chown failed");
        }
        ::setenv("TMPDIR", pattern.c_str(), 1);
        return new std::string(pattern);
    }();
    static const bool cleanupRegistered = (std::atexit(removeProcessTempDir), true);  // also on exit() in death tests
    (void)cleanupRegistered;
    return *path;
}

void useEnglish() { core::CStringsHolder::init("en"); }

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace coretest
