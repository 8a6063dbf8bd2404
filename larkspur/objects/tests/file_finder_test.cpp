#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "descriptor.h"
#include "file_finder.h"
#include "folder_tree.h"
#include "page_target.h"
#include "framework_exceptions.h"
#include "test_folder.h"

namespace {

fileobj::PageTarget at(const std::string& path)
{
    return fileobj::readPageTarget(path);
}

// What findFiles lists: the folder opened once, then listed through it; a file stands for itself.
std::set<std::string> collect(const std::string& folder, const std::string& pattern, bool recursive)
{
    const fileobj::PageTarget target = at(folder);
    const fileobj::TargetPlace place = fileobj::openTargetPlace(target);
    const core::Descriptor open = fileobj::openListedFolder(place, target);
    std::list<std::string> out;
    if (open.get() >= 0)
        fileobj::listFolder(open.get(), target.path(), pattern, recursive, out);
    else if (place.exists)
        out.push_back(target.path());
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
    ASSERT_TRUE(file.open(at(dir / "top.txt")));
    EXPECT_EQ(file.name(), "top.txt");
    EXPECT_EQ(file.fullPath(), dir / "top.txt");
    EXPECT_TRUE(file.isFile());
    EXPECT_EQ(file.sizeText(), "1");
    EXPECT_FALSE(file.next());
    EXPECT_TRUE(file.isOpened());

    // A folder: first the folder itself, then its entries, never "." or "..".
    FileFinder folder;
    ASSERT_TRUE(folder.open(at(dir.path() + "/")));
    EXPECT_EQ(folder.name(), ".");
    EXPECT_EQ(folder.fullPath(), dir.path());
    EXPECT_TRUE(folder.isDirectory());
    std::set<std::string> names;
    while (folder.next()) {
        names.insert(folder.name());
        EXPECT_EQ(folder.fullPath(), dir / folder.name());
    }
    EXPECT_EQ(names, (std::set<std::string>{"top.txt", "other.log", "sub"}));
    EXPECT_FALSE(folder.isOpened());
    // An empty folder is there all the same.
    ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0700), 0);
    ASSERT_TRUE(folder.open(at(dir / "empty")));
    EXPECT_TRUE(folder.isDirectory());
    EXPECT_FALSE(folder.next());
    try {
        folder.isFile();
        ADD_FAILURE() << "closed finder answered";
    } catch (const fileext_exception& e) {
        EXPECT_STREQ(e.what(), "File find is not opened");
        EXPECT_EQ(e.code(), 0);
    }
}

TEST_F(FinderTree, ActsThroughWhatWasOpenedBeforeTheQuestion)
{
    // The folder swapped for a link to another tree after it was opened: listing and deleting go
    // on in the folder that was opened, and nothing of the link's tree is touched.
    TestFolder elsewhere;
    elsewhere.write("thesis.txt");
    const fileobj::PageTarget target = at(dir / "sub");
    const fileobj::TargetPlace place = fileobj::openTargetPlace(target);
    const core::Descriptor folder = fileobj::openTargetFolder(place);
    ASSERT_GE(folder.get(), 0);
    const loader::WriteGuard judge = loader::WriteGuard::current();
    ASSERT_EQ(::rename((dir / "sub").c_str(), (dir / "moved").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir / "sub").c_str()), 0);
    std::list<std::string> listed;
    fileobj::listFolder(folder.get(), target.path(), "*.txt", false, listed);
    EXPECT_EQ(listed, (std::list<std::string>{dir / "sub/in.txt"}));
    EXPECT_EQ(fileobj::removeInFolder(judge, folder.get(), "*.txt", target.path()), "");
    EXPECT_FALSE(::access((dir / "moved/in.txt").c_str(), F_OK) == 0);
    EXPECT_TRUE(::access((elsewhere / "thesis.txt").c_str(), F_OK) == 0);
    // The whole folder is no longer under its name: removing the place refuses, the link stays.
    EXPECT_NE(fileobj::removePlace(judge, place, folder.get(), target.path()), "");
    EXPECT_TRUE(::access((elsewhere / "thesis.txt").c_str(), F_OK) == 0);

    // A link named with a trailing '/' is the link: removed as itself, its target untouched.
    const fileobj::TargetPlace link = fileobj::openTargetPlace(at(dir / "sub/"));
    EXPECT_TRUE(link.isLink());
    EXPECT_EQ(fileobj::removePlace(judge, link, -1, "sub/"), "");
    EXPECT_FALSE(::access((dir / "sub").c_str(), F_OK) == 0);
    EXPECT_TRUE(::access((elsewhere / "thesis.txt").c_str(), F_OK) == 0);
}

// A folder of many entries is listed and emptied whole. What each entry costs is counted in system
// calls against the real host (the act-cost checks), not timed here.
TEST(FinderMany, TenThousandEntriesAreListedAndRemoved)
{
    TestFolder many;
    for (int i = 0; i < 10000; ++i)
        many.write("f" + std::to_string(i));
    const fileobj::PageTarget target = at(many.path());
    const fileobj::TargetPlace place = fileobj::openTargetPlace(target);
    const core::Descriptor folder = fileobj::openTargetFolder(place);
    ASSERT_GE(folder.get(), 0);
    std::list<std::string> listed;
    fileobj::listFolder(folder.get(), target.path(), "*", true, listed);
    EXPECT_EQ(listed.size(), 10000u);
    EXPECT_EQ(fileobj::removeInFolder(loader::WriteGuard::current(), folder.get(), "f*", target.path()), "");
    listed.clear();
    fileobj::listFolder(folder.get(), target.path(), "", false, listed);
    EXPECT_TRUE(listed.empty());
}

TEST_F(FinderTree, ReadOnlyAndTimes)
{
    FileFinder finder;
    ASSERT_TRUE(finder.open(at(dir / "top.txt")));
    ::chmod((dir / "top.txt").c_str(), 0644);
    finder.open(at(dir / "top.txt"));
    // Changed through the entry held open, as the FileStat object holds it across its question.
    const core::Descriptor entry(::open((dir / "top.txt").c_str(), O_PATH | O_CLOEXEC));
    ASSERT_GE(entry.get(), 0);
    finder.setReadOnly(entry.get(), true);
    struct stat st;
    ASSERT_EQ(::stat((dir / "top.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_FALSE(finder.isReadOnly());  // the snapshot is kept until the entry is read again
    finder.setModifiedTime(entry.get(), 1500);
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
        ASSERT_TRUE(finder.open(at(dir / name)));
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
