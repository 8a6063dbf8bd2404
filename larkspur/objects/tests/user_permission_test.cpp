/*
 * Tests how UserPermissionManager reads grant records, turns them into one question, and lets each
 * grant be used once. Records are separated by form feeds and fields by backspaces, in the order
 * type, path and extra. The tests run each grant from parseGrants through buildPrompt and
 * addGrants to takeGrant, consumeFileGrant or consumeTempFileGrant. In every step a path is read
 * the way its method reads it: backslashes become slashes, ".." is resolved on the text, and "~"
 * expands to a home folder.
 */
#include <gtest/gtest.h>

#include "core/strings_holder.h"
#include "user_permission.h"
#include "framework_exceptions.h"
#include "served_user.h"

using core::UserPermissionManager;

namespace {

core::UserPermissionList parsed(const std::string& text)
{
    core::UserPermissionList grants;
    // EXPECT_TRUE only records a failure, so a refused text still returns whatever grants the call
    // left in the list.
    EXPECT_TRUE(UserPermissionManager::parseGrants(text, grants)) << text;
    return grants;
}

}  // namespace

TEST(UserPermission, ParsesRecords)
{
    const struct {
        std::string text;
        // Each tuple is type, path and extra; a missing field reads as empty, and fields after the
        // third are ignored.
        std::vector<std::tuple<int, std::string, std::string>> grants;
    } cases[] = {
        {"", {}},
        {"5\b/a\b/b\f", {{5, "/a", "/b"}}},
        {"3\b/d\b\f7\b/e", {{3, "/d", ""}, {7, "/e", ""}}},
        {"0\b/p\b/q\bextra", {{0, "/p", "/q"}}},
        {"100\b/f\b3\f200", {{100, "/f", "3"}, {200, "", ""}}},
    };
    for (const auto& c : cases) {
        const auto grants = parsed(c.text);
        ASSERT_EQ(grants.size(), c.grants.size()) << c.text;
        for (size_t i = 0; i < grants.size(); ++i) {
            EXPECT_EQ(grants[i]->type, std::get<0>(c.grants[i]));
            EXPECT_EQ(grants[i]->path, std::get<1>(c.grants[i]));
            EXPECT_EQ(grants[i]->extra, std::get<2>(c.grants[i]));
        }
    }
}

// A grant the question would not show, or would show as something else than the check reads,
// refuses the whole list; the list handed in keeps what it had.
TEST(UserPermission, RefusesGrantsTheQuestionCannotShow)
{
    // For type 100 the extra must be exactly 1, 2 or 3; a type with a sign, a space, a leading
    // zero, other characters or a value above the int range is refused.
    const char* const lists[] = {
        "100\b/f\b01",  "100\b/f\b 1",  "100\b/f\b+1", "100\b/f\b1x",  "100\b/f\b1 ", "100\b/f\b",
        "100\b/f",      "100\b/f\b9",   "100\b/f\b0",  "100\b/f\b-1",  " 5\b/a\b/b",  "5x\b/a\b/b",
        "05\b/a\b/b",   "abc\b/p",      "\b/p",        "8\b/p",        "2147483648\b/p",
        "3\b/d\b\f\f7\b/e",  // an empty record between two others
        "0\b/ok\f100\b/etc/shadow\b01",
    };
    for (const char* text : lists) {
        // The list starts with one grant, so a size of 1 after the call shows that a refusal adds
        // nothing to it.
        core::UserPermissionList grants = parsed("200");
        EXPECT_FALSE(UserPermissionManager::parseGrants(text, grants)) << text;
        EXPECT_EQ(grants.size(), 1u) << text;
    }
}

TEST(UserPermission, BuildsOneQuestion)
{
    core::CStringsHolder::init("https://srv/app/en");
    // The type 1 path "sub/../../x" is read below its folder "/home/u/dl", which gives /home/u/x,
    // and that is the path the line shows.
    const auto grants = parsed("3\b/d\b\f3\b/d\b*.txt\f7\b/new\f100\b/f\b2\f1\bsub/../../x\b/home/u/dl\f200");
    EXPECT_EQ(UserPermissionManager::buildPrompt(grants),
              "Allow the following actions?\n - Delete file /d;\n - Delete files /d/*.txt;\n - Create directory /new;\n"
              " - Open file /f for writing.\n - Get file /home/u/x from server;\n - Create a temporary file.");
}

TEST(UserPermission, GrantsAreSingleUse)
{
    core::CStringsHolder::init("en");
    auto manager = std::make_shared<UserPermissionManager>();
    manager->addGrants(parsed("5\b/a\b/b\f100\b/f\b3\f100\b/g\b1\f200\f200"));
    const auto at = [](const char* text) { return fileobj::readPageTarget(text); };
    const std::string d = "/d";
    // The extra "/b" is part of the grant, so a different destination does not take it and leaves
    // it in place for the next call.
    EXPECT_FALSE(manager->takeGrant(5, at("/a"), &d));
    const std::string b = "/b";
    EXPECT_TRUE(manager->takeGrant(5, at("/a"), &b));
    EXPECT_FALSE(manager->takeGrant(5, at("/a"), &b));

    // A read-and-write grant covers reading once; a read grant does not cover writing.
    EXPECT_TRUE(manager->checkFileOpen(at("/f"), 1, true));
    // The check just above used up the read-and-write grant on /f, so nothing is left for this
    // call.
    EXPECT_FALSE(manager->consumeFileGrant(at("/f"), 3));
    EXPECT_FALSE(manager->consumeFileGrant(at("/g"), 2));
    EXPECT_TRUE(manager->consumeFileGrant(at("/g"), 1));

    // The text added two type 200 grants, so exactly two calls succeed.
    EXPECT_TRUE(manager->consumeTempFileGrant());
    EXPECT_TRUE(manager->consumeTempFileGrant());
    EXPECT_FALSE(manager->consumeTempFileGrant());

    manager->addGrants(parsed("4\b/x\b*"));
    // clear() drops grants that have not been used, including ones added just before it.
    manager->clear();
    const std::string all = "*";
    EXPECT_FALSE(manager->takeGrant(4, at("/x"), &all));
}

TEST(UserPermission, AGrantHoldsTheTargetItsMethodActsOn)
{
    // Each grant's path is read as its method reads it: the line shows that target, and the
    // method's target (not the page's spelling) is what takes the grant.
    core::CStringsHolder::init("https://srv/app/en");
    ::setenv("HOME", "/home/u", 1);
    // Under sudo "~" is the served user's home from the account database, whatever HOME says.
    const loader::ServedAccount served = loader::servedAccount();
    if (served.sudo && served.home.empty()) GTEST_SKIP() << "the served user has no home in the account database";
    const std::string home = served.sudo ? served.home : "/home/u";
    // The parent of home, for "~/..": "/home/u" gives "/home", and a home directly under the root
    // such as "/root" gives an empty string, so the target becomes "/etc/x".
    const std::string above = home.rfind('/') == 0 ? std::string() : home.substr(0, home.rfind('/'));
    const auto at = [](const char* text) { return fileobj::readPageTarget(text); };
    const struct {
        std::string record, line;
        int type;
        std::string target, extra;
    } cases[] = {
        {"5\b/w/Public\\..\\.bashrc\b~/copy", " - Copy file /w/.bashrc to " + home + "/copy;", 5, "/w/.bashrc",
         home + "/copy"},
        {"6\b//bin/../x\b/w/y/.", " - Move/rename file /x to /w/y;", 6, "/x", "/w/y"},
        {"3\b/w/Downloads/old-cache\\..\\..\\precious\b", " - Delete file /w/precious;", 3, "/w/precious", ""},
        {"4\b/w/Public\\..\\.ssh\b*", " - Search for files /w/.ssh/*;", 4, "/w/.ssh", "*"},
        {"7\b/w\\dir\\..\\.hidden", " - Create directory /w/.hidden;", 7, "/w/.hidden", ""},
        {"1\bsub\\..\\..\\.bashrc\b/w/Downloads", " - Get file /w/.bashrc from server;", 1, "/w/.bashrc",
         "/w/Downloads"},
        {"0\b~/../etc/x", " - Send file " + above + "/etc/x to server;", 0, above + "/etc/x", ""},
        {"100\b/w/a/../f\b1", " - Open file /w/f for reading.", 100, "/w/f", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        const auto grants = parsed(c.record);
        ASSERT_EQ(grants.size(), 1u);
        std::vector<std::string> lines;
        UserPermissionManager::buildPrompt(grants, &lines);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.line);
        auto manager = std::make_shared<UserPermissionManager>();
        manager->addGrants(grants);
        if (c.type == 100) {
            EXPECT_TRUE(manager->consumeFileGrant(at(c.target.c_str()), 1));
        } else {
            // Types 7 and 0 carry no extra in their records, so they are taken with no extra to
            // compare.
            const std::string* extra = c.type == 7 || c.type == 0 ? nullptr : &c.extra;
            EXPECT_TRUE(manager->takeGrant(c.type, at(c.target.c_str()), extra));
        }
    }
    // A grant naming no folder to be in, or nothing at all, refuses the whole request.
    for (const char* record : {"3\b\b", "3\b.\b", "3\bold-cache/..\b*", "4\b\b*", "5\b/a\brel", "1\bx",
                               "7\b~nosuchuser-t77/x"}) {
        SCOPED_TRACE(record);
        core::UserPermissionList grants;
        // These records make parseGrants throw rather than return false: an empty path, a relative
        // path with no folder to lie in, a relative destination, or a "~user" with no home.
        EXPECT_THROW(UserPermissionManager::parseGrants(record, grants), fileext_exception);
    }
}
