// Runs in a mount namespace of its own with a tmpfs over the user's home folder, so that the
// profile in its real place can be created, read and broken without touching the real one.
#include "certificates.h"
#include "data_store.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>

namespace {

// The current user's home folder from the password database; under the tmpfs main puts there, it
// starts empty.
std::string home()
{
    return ::getpwuid(::getuid())->pw_dir;
}

// Where DataStore keeps the profile; FirstUseCreatesFolderAndEmptyFile checks that store.path()
// agrees.
std::string profilePath()
{
    return home() + "/.Velmora/tandrilwebext/web_extension.cfg";
}

void writeProfile(const std::string& text)
{
    // Constructing a DataStore creates the folder, so the file can then be written straight into
    // it.
    DataStore make;  // creates the folder
    std::ofstream(profilePath(), std::ios::binary) << text;
}

// Names in the profile folder, leaving out those that start with a dot, sorted so that temporary
// or set-aside files show up in a fixed order.
std::vector<std::string> folderEntries()
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir((home() + "/.Velmora/tandrilwebext").c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class Profile : public ::testing::Test {
protected:
    // Each test starts without ~/.Velmora; the home path goes in as $0, so the shell does not
    // split or expand it.
    void SetUp() override { nettest::run({"/bin/sh", "-c", "rm -rf \"$0\"/.Velmora", home()}); }
};

TEST_F(Profile, FirstUseCreatesFolderAndEmptyFile)
{
    struct stat st {};
    // The folder must not exist yet, so the test sees DataStore create it.
    ASSERT_NE(::stat((home() + "/.Velmora").c_str(), &st), 0);
    DataStore store;
    EXPECT_EQ(store.path(), profilePath());
    ASSERT_EQ(::stat((home() + "/.Velmora/tandrilwebext").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    ProfileRecord r;
    r.wsn = "kept";
    EXPECT_FALSE(store.find("srv", r));
    EXPECT_EQ(r.wsn, "kept") << "an empty profile leaves the record alone";
    // Creating the store leaves an empty file, not an empty JSON array.
    EXPECT_EQ(nettest::readFile(profilePath()), "");
}

TEST_F(Profile, RoundTripWritesCompactSortedRecords)
{
    {
        DataStore store;
        ProfileRecord r;
        store.find("Srv.Example", r);
        r.wsn = "alice";
        r.cert = "42";
        store.set("Srv.Example", r);
    }
    // Records are written compactly with their keys sorted, followed by one newline.
    EXPECT_EQ(nettest::readFile(profilePath()), "[{\"cert\":\"42\",\"server\":\"Srv.Example\",\"wsn\":\"alice\"}]\n");
    {
        DataStore store;
        ProfileRecord r;
        ASSERT_TRUE(store.find("Srv.Example", r));
        EXPECT_EQ(r.server, "Srv.Example");
        EXPECT_EQ(r.wsn, "alice");
        EXPECT_EQ(r.wspn, "");
        EXPECT_EQ(r.cert, "42");
        r.wsn.clear();
        r.wspn = "proxyuser";
        store.set("Srv.Example", r);  // replaces; the emptied field disappears
    }
    EXPECT_EQ(nettest::readFile(profilePath()),
              "[{\"cert\":\"42\",\"server\":\"Srv.Example\",\"wspn\":\"proxyuser\"}]\n");
    {
        DataStore store;
        ProfileRecord r;
        // Case matters in server names, so this record is added as a second entry.
        EXPECT_FALSE(store.find("srv.example", r)) << "host names differing in case are different servers";
        EXPECT_EQ(r.server, "");
        r.wsn = "bob";
        store.set("srv.example", r);
    }
    EXPECT_EQ(nettest::readFile(profilePath()),
              "[{\"cert\":\"42\",\"server\":\"Srv.Example\",\"wspn\":\"proxyuser\"},"
              "{\"server\":\"srv.example\",\"wsn\":\"bob\"}]\n");
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"web_extension.cfg"}) << "no temporary file is left";
}

TEST_F(Profile, LookupRules)
{
    // Covers a comment line, a numeric server, a record with no server, two records for a, and an
    // unknown member.
    writeProfile(
        "// comments are allowed\n"
        "[{\"server\":1,\"wsn\":\"number\"},"
        " {\"wsn\":\"no server\"},"
        " {\"server\":\"a\",\"wsn\":\"first\"},"
        " {\"server\":\"a\",\"wsn\":\"second\"},"
        " {\"server\":\"b\",\"wsn\":\"bee\",\"extra\":true}]");
    DataStore store;
    ProfileRecord r;
    EXPECT_FALSE(store.find("1", r)) << "a server that is not a string never matches";
    ASSERT_TRUE(store.find("a", r));
    EXPECT_EQ(r.wsn, "first");
    // A later lookup on the same object finds its own server, never the previous answer.
    ASSERT_TRUE(store.find("b", r));
    EXPECT_EQ(r.wsn, "bee");
    EXPECT_FALSE(store.find("c", r));
    // Unlike an empty profile, which left the record alone, a miss here clears the wsn found for
    // b.
    EXPECT_EQ(r.wsn, "");

    // Setting an absent server after a miss appends; it never overwrites the record found before.
    r.wsn = "sea";
    store.set("c", r);
    DataStore again;
    ProfileRecord check;
    ASSERT_TRUE(again.find("b", check));
    EXPECT_EQ(check.wsn, "bee");
    ASSERT_TRUE(again.find("c", check));
    EXPECT_EQ(check.wsn, "sea");

    // The first of two records of one server is the one replaced; the other stays.
    ASSERT_TRUE(again.find("a", check));
    check.wsn = "replaced";
    again.set("a", check);
    const std::string text = nettest::readFile(profilePath());
    EXPECT_NE(text.find("\"wsn\":\"replaced\""), std::string::npos);
    EXPECT_NE(text.find("\"wsn\":\"second\""), std::string::npos);
    EXPECT_EQ(text.find("\"wsn\":\"first\""), std::string::npos);
    EXPECT_NE(text.find("\"extra\":true"), std::string::npos) << "unknown members survive a rewrite";
}

TEST_F(Profile, RemoveDropsOnlyThatServer)
{
    writeProfile("[{\"server\":\"a\"},{\"server\":\"b\",\"wsn\":\"x\"}]");
    const std::string before = nettest::readFile(profilePath());
    DataStore().remove("zzz");
    EXPECT_EQ(nettest::readFile(profilePath()), before) << "removing an absent server leaves the file untouched";
    DataStore().remove("a");
    EXPECT_EQ(nettest::readFile(profilePath()), "[{\"server\":\"b\",\"wsn\":\"x\"}]\n");
}

TEST_F(Profile, UnreadableProfileIsKeptAside)
{
    // Not JSON, an object instead of an array, and a bare number: each is set aside under a
    // web_extension.cfg.unreadable- name while a fresh profile is written.
    for (const char* broken : {"{not json", "{\"server\":\"a\"}", "42"}) {
        SCOPED_TRACE(broken);
        // SetUp runs again by hand so each case starts with no folder at all.
        SetUp();
        writeProfile(broken);
        DataStore store;
        ProfileRecord r;
        EXPECT_FALSE(store.find("a", r));
        r.wsn = "new";
        store.set("a", r);
        EXPECT_EQ(nettest::readFile(profilePath()), "[{\"server\":\"a\",\"wsn\":\"new\"}]\n");
        const auto entries = folderEntries();
        ASSERT_EQ(entries.size(), 2u);
        // After sorting, the set-aside file comes second, because web_extension.cfg is a prefix of
        // its name.
        EXPECT_EQ(entries[1].rfind("web_extension.cfg.unreadable-", 0), 0u);
        EXPECT_EQ(nettest::readFile(home() + "/.Velmora/tandrilwebext/" + entries[1]), broken);
    }
}

TEST_F(Profile, CertificateIdLivesInTheServerRecord)
{
    unsigned long id = 7;
    // A miss reports false and leaves id at its earlier value.
    EXPECT_FALSE(ProfileCertIdCallback(std::string("srv")).getCertId(id));
    EXPECT_EQ(id, 7u);
    // 4294967295 is the largest 32-bit unsigned value; it is stored as a decimal string under
    // cert, and the wide-string constructor names the same server.
    ProfileCertIdCallback(std::wstring(L"srv")).setCertId(4294967295ul);
    EXPECT_EQ(nettest::readFile(profilePath()), "[{\"cert\":\"4294967295\",\"server\":\"srv\"}]\n");
    EXPECT_TRUE(ProfileCertIdCallback(std::string("srv")).getCertId(id));
    EXPECT_EQ(id, 4294967295ul);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    nettest::enterPrivateMountsOrSkip();
    // The tests must never touch the real profile, so a failed tmpfs mount ends the run with 1.
    if (!nettest::mountTmpfs(home())) {
        std::fprintf(stderr, "cannot put a tmpfs over the home folder\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
