#include <gtest/gtest.h>

#include "core/strings_holder.h"
#include "user_permission.h"

using core::UserPermissionManager;

namespace {

core::UserPermissionList parsed(const std::string& text)
{
    core::UserPermissionList grants;
    EXPECT_TRUE(UserPermissionManager::parseGrants(text, grants)) << text;
    return grants;
}

}  // namespace

TEST(UserPermission, ParsesRecords)
{
    const struct {
        std::string text;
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
    const char* const lists[] = {
        "100\b/f\b01",  "100\b/f\b 1",  "100\b/f\b+1", "100\b/f\b1x",  "100\b/f\b1 ", "100\b/f\b",
        "100\b/f",      "100\b/f\b9",   "100\b/f\b0",  "100\b/f\b-1",  " 5\b/a\b/b",  "5x\b/a\b/b",
        "05\b/a\b/b",   "abc\b/p",      "\b/p",        "8\b/p",        "2147483648\b/p",
        "3\b/d\b\f\f7\b/e",  // an empty record between two others
        "0\b/ok\f100\b/etc/shadow\b01",
    };
    for (const char* text : lists) {
        core::UserPermissionList grants = parsed("200");
        EXPECT_FALSE(UserPermissionManager::parseGrants(text, grants)) << text;
        EXPECT_EQ(grants.size(), 1u) << text;
    }
}

TEST(UserPermission, BuildsOneQuestion)
{
    core::CStringsHolder::init("https://srv/app/en");
    const auto grants = parsed("3\b/d\b\f3\b/d\b*.txt\f7\b/new\f100\b/f\b2\f1\bsub/../../x\b/home/u/dl\f200");
    EXPECT_EQ(UserPermissionManager::buildPrompt(grants),
              "Allow the following actions?\n - Delete file /d;\n - Delete files /d/*.txt;\nCreate directory /new?\n"
              " - Open file /f for writing.\n - Get file /home/u/x from server;\n - Create a temporary file.");
}

TEST(UserPermission, GrantsAreSingleUse)
{
    core::CStringsHolder::init("en");
    auto manager = std::make_shared<UserPermissionManager>();
    manager->addGrants(parsed("5\ba\bb\f100\bf\b3\f100\bg\b1\f200\f200"));
    const std::string d = "d";
    EXPECT_FALSE(manager->takeGrant(5, "a", &d));
    const std::string b = "b";
    EXPECT_TRUE(manager->takeGrant(5, "a", &b));
    EXPECT_FALSE(manager->takeGrant(5, "a", &b));

    // A read-and-write grant covers reading once; a read grant does not cover writing.
    EXPECT_TRUE(manager->checkFileOpen("f", 1, true));
    EXPECT_FALSE(manager->consumeFileGrant("f", 3));
    EXPECT_FALSE(manager->consumeFileGrant("g", 2));
    EXPECT_TRUE(manager->consumeFileGrant("g", 1));

    EXPECT_TRUE(manager->consumeTempFileGrant());
    EXPECT_TRUE(manager->consumeTempFileGrant());
    EXPECT_FALSE(manager->consumeTempFileGrant());

    manager->addGrants(parsed("4\b/x\b*"));
    manager->clear();
    const std::string all = "*";
    EXPECT_FALSE(manager->takeGrant(4, "/x", &all));
}
