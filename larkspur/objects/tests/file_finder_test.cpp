#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "file_finder.h"
#include "framework_exceptions.h"
#include "test_folder.h"

namespace {

std::set<std::string> collect(const std::string& folder, const std::string& pattern, bool recursive)
{
    std::list<std::string> out;
    collectFiles(folder, pattern, recursive, out);
    return {out.begin(), out.end()};
}

// top.txt, other.log, sub/in.txt, sub/deeper/more.txt
class FinderTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::mkdir((dir / "sub").c_str(), 0700);
        ::mkdir((dir / "sub/deeper").c_str(), 0700);
        dir.write("top.txt");
        dir.write("other.log");
        dir.write("sub/in.txt");
        dir.write("sub/deeper/more.txt");
    }
    TestFolder dir;
};

}  // namespace

TEST_F(FinderTree, CollectsByPatternAndRecursion)
{
    EXPECT_EQ(collect(dir.path(), "", true),
              (std::set<std::string>{dir / "top.txt", dir / "other.log", dir / "sub"}));
    EXPECT_EQ(collect(dir.path(), "*.txt", false), (std::set<std::string>{dir / "top.txt"}));
    EXPECT_EQ(collect(dir.path(), "*.txt", true),
              (std::set<std::string>{dir / "top.txt", dir / "sub/in.txt", dir / "sub/deeper/more.txt"}));
    EXPECT_TRUE(collect(dir.path(), "sub/*", true).empty());
    EXPECT_EQ(collect(dir / "top.txt", "*.log", false), (std::set<std::string>{dir / "top.txt"}));
    EXPECT_TRUE(collect(dir / "missing", "", false).empty());
}

TEST_F(FinderTree, DanglingLinksDoNotEndAListing)
{
    // Many names so that some come after each dangling link in the folder's order.
    for (int i = 0; i < 20; ++i) {
        dir.write("f" + std::to_string(i) + ".txt");
        ::symlink((dir / "nowhere").c_str(), (dir / ("d" + std::to_string(i) + ".txt")).c_str());
    }
    const auto found = collect(dir.path(), "*.txt", false);
    EXPECT_EQ(found.size(), 21u);
    for (const auto& p : found)
        EXPECT_EQ(p.find("/d"), std::string::npos) << p;
}

TEST_F(FinderTree, LinksToFoldersAreListedButNotEntered)
{
    ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "sub/loop").c_str()), 0);
    const auto found = collect(dir.path(), "*.txt", true);
    EXPECT_EQ(found.size(), 3u);
    EXPECT_TRUE(collect(dir / "sub", "*", false).count(dir / "sub/loop"));
}

TEST_F(FinderTree, StandsOnAFileAndWalksAFolder)
{
    FileFinder file;
    ASSERT_TRUE(file.open(dir / "top.txt", ""));
    EXPECT_EQ(file.name(), "top.txt");
    EXPECT_EQ(file.fullPath(), dir / "top.txt");
    EXPECT_TRUE(file.isFile());
    EXPECT_EQ(file.sizeText(), "1");
    EXPECT_FALSE(file.next());
    EXPECT_TRUE(file.isOpened());

    FileFinder folder;
    ASSERT_TRUE(folder.open(dir.path() + "/", ""));
    std::set<std::string> names;
    do {
        names.insert(folder.name());
        EXPECT_EQ(folder.fullPath(), dir / folder.name());
    } while (folder.next());
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "top.txt", "other.log", "sub"}));
    EXPECT_FALSE(folder.isOpened());
    try {
        folder.isFile();
        ADD_FAILURE() << "closed finder answered";
    } catch (const fileext_exception& e) {
        EXPECT_STREQ(e.what(), "File find is not opened");
        EXPECT_EQ(e.code(), 0);
    }
}

TEST_F(FinderTree, RelativeAndBackslashPaths)
{
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    FileFinder finder;
    EXPECT_TRUE(finder.open("sub\\in.txt", ""));
    EXPECT_EQ(finder.fullPath(), dir / "sub/in.txt");
    EXPECT_FALSE(finder.open("C:\\data\\x.txt", ""));
    FileFinder here;
    EXPECT_TRUE(here.open("", ""));
    ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(FinderTree, ReadOnlyAndTimes)
{
    FileFinder finder;
    ASSERT_TRUE(finder.open(dir / "top.txt", ""));
    ::chmod((dir / "top.txt").c_str(), 0644);
    finder.open(dir / "top.txt", "");
    finder.setReadOnly(true);
    struct stat st;
    ASSERT_EQ(::stat((dir / "top.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_FALSE(finder.isReadOnly());  // the snapshot is kept until the entry is read again
    finder.setModifiedTime(1500);
    EXPECT_EQ(finder.modifiedTime(), 1500);
}

TEST_F(FinderTree, HiddenIsNeitherReportedNorChanged)
{
    // A dot file is no hidden file here, and asking to hide or show one changes nothing on disk.
    dir.write(".dotted");
    FileFinder finder;
    EXPECT_FALSE(finder.isHidden());  // answered on a closed finder too
    finder.setHidden(true);
    for (const char* name : {".dotted", "top.txt"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(finder.open(dir / name, ""));
        struct stat before;
        ASSERT_EQ(::stat((dir / name).c_str(), &before), 0);
        EXPECT_FALSE(finder.isHidden());
        finder.setHidden(true);
        EXPECT_FALSE(finder.isHidden());
        finder.setHidden(false);
        struct stat after;
        ASSERT_EQ(::stat((dir / name).c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(finder.name(), name);
    }
}
