/*
 * Tests FileRef, which fills a name, size, times and an id from a path read by readPageTarget, and
 * reads and writes itself as JSON under a "fileref" key. A missing path still gets a 36-character
 * id, new on every call. SendFileDescr carries the same name, address and size under "FOutDescr".
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>

#include "file_ref.h"
#include "page_target.h"
#include "test_folder.h"

TEST(FileRef, FromPathOfMissingFileAndFolder)
{
    TestFolder dir;
    FileRef missing;
    missing.fromPath(fileobj::readPageTarget(dir / "missing"));
    EXPECT_EQ(missing.name, dir / "missing");
    EXPECT_EQ(missing.size, 0u);
    EXPECT_EQ(missing.modifyTime.year, 0);
    EXPECT_EQ(missing.id.size(), 36u);

    FileRef again;
    again.fromPath(fileobj::readPageTarget(dir / "missing"));
    EXPECT_NE(again.id, missing.id);

    // A folder has a real modification time but its size is reported as 0.
    FileRef folder;
    folder.fromPath(fileobj::readPageTarget(dir.path()));
    EXPECT_EQ(folder.size, 0u);
    EXPECT_GT(folder.modifyTime.year, 2000);
}

TEST(FileRef, MonthsCountFromZero)
{
    TestFolder dir;
    dir.write("f", "12345");
    std::tm tm {};
    tm.tm_year = 2024 - 1900;
    // tm_mon 2 is March; FileRef keeps it as 2, not 3.
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 12;
    // timegm reads the fields as UTC, so the day checked below doesn't shift with the local time
    // zone.
    const std::time_t t = ::timegm(&tm);
    struct utimbuf times {t, t};
    ASSERT_EQ(::utime((dir / "f").c_str(), &times), 0);
    FileRef ref;
    ref.fromPath(fileobj::readPageTarget(dir / "f"));
    EXPECT_EQ(ref.size, 5u);
    EXPECT_EQ(ref.modifyUTime.month, 2);
    EXPECT_EQ(ref.modifyUTime.day, 5);
    EXPECT_EQ(ref.modifyUTime.year, 2024);
    EXPECT_EQ(ref.modifyTime.month, 2);
}

TEST(FileRef, JsonRoundTripAndFullSizes)
{
    FileRef ref;
    Json::Value in;
    in["fileref"]["name"] = "/tmp/a b.txt";
    in["fileref"]["address"] = "srv/loc";
    // (4 << 30) + 10 is 4294967306, more than 32 bits hold.
    in["fileref"]["size"] = Json::UInt64((4ull << 30) + 10);
    in["fileref"]["id"] = "id-1";
    in["fileref"]["modifyTime"]["date"]["year"] = 2020;
    ref.fromJSON(in);
    EXPECT_EQ(ref.size, (4ull << 30) + 10);
    const Json::Value out = ref.toJSON()["fileref"];
    EXPECT_EQ(out["name"].asString(), "/tmp/a b.txt");
    EXPECT_EQ(out["address"].asString(), "srv/loc");
    // Sizes above 4 GiB are reported whole, not by their low 32 bits.
    EXPECT_EQ(out["size"].asUInt64(), (4ull << 30) + 10);
    EXPECT_EQ(out["modifyTime"]["date"]["year"].asInt(), 2020);

    SendFileDescr descr(ref);
    const Json::Value d = descr.toJSON()["FOutDescr"];
    EXPECT_EQ(d["file"].asString(), "/tmp/a b.txt");
    EXPECT_EQ(d["location"].asString(), "srv/loc");
    EXPECT_EQ(d["size"].asUInt64(), (4ull << 30) + 10);
    EXPECT_FALSE(descr.skipped);

    FileRef empty;
    empty.fromJSON(Json::Value(Json::objectValue));
    Json::Value blank;
    blank["fileref"] = Json::Value(Json::objectValue);
    FileRef fromBlank;
    fromBlank.name = "old";
    // An empty "fileref" object resets name to "" and size to 0; old values are not kept.
    fromBlank.fromJSON(blank);
    EXPECT_EQ(fromBlank.name, "");
    EXPECT_EQ(fromBlank.size, 0u);
    FileRef untouched;
    untouched.name = "kept";
    // Without the "fileref" wrapper nothing is read, so the old name stays.
    untouched.fromJSON(in["fileref"]);
    EXPECT_EQ(untouched.name, "kept");
}
