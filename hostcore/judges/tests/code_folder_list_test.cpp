/*
 * Checks that loader::list::globbed expands include patterns to the same paths, in the same order,
 * as the C library's glob(3). It builds a scratch folder of files chosen for leading dots,
 * character classes and negation, escapes, subfolders and a literal star, then compares both
 * expansions for each pattern.
 */
#include "code_folder_list.h"

#include <gtest/gtest.h>
#include <glob.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> ours(const std::string& pattern) {
    std::vector<std::string> out;
    for (const bare::Text& path : loader::list::globbed(bare::Text(pattern.c_str()))) out.emplace_back(path.c_str());
    return out;
}

// What the C library's glob(3) finds: the list's include lines must read as ldconfig reads them.
std::vector<std::string> libcGlob(const std::string& pattern) {
    std::vector<std::string> out;
    glob_t found{};
    // glob answers nonzero when nothing matches, so a pattern without a match must give an empty
    // list from ours too; with flags 0 the paths come sorted, so the order is part of the
    // comparison.
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0)
        for (size_t i = 0; i < found.gl_pathc; ++i) out.emplace_back(found.gl_pathv[i]);
    ::globfree(&found);
    return out;
}

TEST(CodeFolderList, IncludePatternsMatchAsGlobDoes) {
    char made[] = "/tmp/code-folder-glob-XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    const std::string dir = made;
    for (const char* name : {"a.conf", "b.conf", ".hidden.conf", "c.txt", "x-1.conf", "[b].conf", "sub/d.conf",
                             "sub/.e.conf", "other/f.conf", "star*.conf"}) {
        fs::create_directories(fs::path(dir + "/" + name).parent_path());
        std::ofstream(dir + "/" + name) << "/x\n";
    }
    // Among these are an unclosed bracket, escaped stars and a folder that does not exist, which
    // are cases where two matchers most easily part.
    for (const char* pattern : {"/*.conf", "/.*.conf", "/?.conf", "/[ab].conf", "/[!a].conf", "/[^a-b].conf",
                                "/x-[0-9].conf", "/*/d.conf", "/*/*.conf", "/a.conf", "/none.conf", "/\\*.conf",
                                "/star\\*.conf", "/[b.conf", "/s*/*", "/*", "/nothing/*.conf"}) {
        SCOPED_TRACE(pattern);
        EXPECT_EQ(ours(dir + pattern), libcGlob(dir + pattern));
    }
    fs::remove_all(dir);
}

}  // namespace
