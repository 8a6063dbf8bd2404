#include <gtest/gtest.h>

#include "core/strings_holder.h"
#include "user_permission.h"

using core::UserPermissionManager;

TEST(UserPermission, ParsesRecords)
{
    const struct {
        std::string text;
        std::vector<std::tuple<int, std::string, std::string>> grants;
    } cases[] = {
        {"", {}},
        {"5\b/a\b/b\f", {{5, "/a", "/b"}}},
        {"3\b/d\b\f\f 7x\b/e", {{3, "/d", ""}, {0, "", ""}, {7, "/e", ""}}},
        {"abc\b/p\b/q\bextra", {{0, "/p", "/q"}}},
    };
    for (const auto& c : cases) {
        const auto grants = UserPermissionManager::parseGrants(c.text);
        ASSERT_EQ(grants.size(), c.grants.size()) << c.text;
        for (size_t i = 0; i < grants.size(); ++i) {
            EXPECT_EQ(grants[i]->type, std::get<0>(c.grants[i]));
            EXPECT_EQ(grants[i]->path, std::get<1>(c.grants[i]));
            EXPECT_EQ(grants[i]->extra, std::get<2>(c.grants[i]));
        }
    }
}

TEST(UserPermission, BuildsOneQuestion)
{
    core::CStringsHolder::init("https://srv/app/en");
    const auto grants = UserPermissionManager::parseGrants(
        "3\b/d\b\f3\b/d\b*.txt\f7\b/new\f100\b/f\b9\f1\bsub/../../x\b/home/u/dl\f200");
    EXPECT_EQ(UserPermissionManager::buildPrompt(grants),
              "Allow the following actions?\n - Delete file /d;\n - Delete files /d/*.txt;\nCreate directory /new?\n"
              "\n - Get file /home/u/x from server;\n - Create a temporary file.");
}

TEST(UserPermission, GrantsAreSingleUse)
{
    core::CStringsHolder::init("en");
    auto manager = std::make_shared<UserPermissionManager>();
    manager->addGrants(UserPermissionManager::parseGrants("5\ba\bb\f100\bf\b3\f100\bg\b1\f200\f200"));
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

    manager->addGrants(UserPermissionManager::parseGrants("4\b/x\b*"));
    manager->clear();
    const std::string all = "*";
    EXPECT_FALSE(manager->takeGrant(4, "/x", &all));
}
