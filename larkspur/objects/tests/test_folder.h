#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "judges/tests/served_fixture.h"

// A private folder removed with the test; it and what write() makes in it are the served user's.
class TestFolder {
public:
    TestFolder()
    {
        char pattern[] = "/tmp/objects-unit-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        m_path = made ? made : "";
        test_support::giveToServedUser(m_path);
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
        test_support::giveToServedUser(*this / name);
    }
    // Gives what the test made in it by other means to the served user.
    void give() const { test_support::giveToServedUser(m_path); }

private:
    std::string m_path;
};
