#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/filesystem/operations.hpp>

// A private folder removed with the test.
class TestFolder {
public:
    TestFolder()
    {
        char pattern[] = "/tmp/objects-unit-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        m_path = made ? made : "";
    }
    ~TestFolder()
    {
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }
    void write(const std::string& name, const std::string& content = "x") const
    {
        std::ofstream(*this / name) << content;
    }

private:
    std::string m_path;
};
