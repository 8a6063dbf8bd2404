/*
 * Checks lexical path normalisation against a table of inputs and outputs, and checks `realPath`
 * and `currentFolder` against the real file system.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "path_text.h"

TEST(PathText, LexicallyNormalPaths)
{
    const struct {
        const char* path;
        const char* normal;
    } cases[] = {
        {"/", "/"},
        {"/..", "/"},
        {"/a/../..//b", "/b"},
        {"//a//./b/", "/a/b/"},
        {"/a/b/.", "/a/b/"},
        {"/a/b/..", "/a/"},
        {"/a/b/c/../../d", "/a/d"},
        {"a/./b", "a/b"},
        {"../a/../../b", "../../b"},
        {"a/..", "."},
        {".", "."},
        {"", "."},
        {"/тест/./файл", "/тест/файл"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::lexicallyNormalPath(c.path), c.normal) << c.path;
}

TEST(PathText, RealPathAndCurrentFolder)
{
    const std::string here = core::currentFolder();
    ASSERT_FALSE(here.empty());
    EXPECT_EQ(core::realPath("."), core::realPath(here));
    EXPECT_EQ(core::realPath("/"), "/");
    // A path that does not exist resolves to an empty string rather than to a normalised text.
    EXPECT_EQ(core::realPath("/no/such/folder/anywhere"), "");
}
