/*
 * Tests the HTTP cache's put, get, erase, reference counting and the global caches against a test
 * clock, so that ages come out exact to the second. The fixture points the cache's static clock
 * hook at g_now and puts ::time back afterwards. The get helper takes ownership of the buffer the
 * cache hands out, and checks that a hit comes with data and that a miss leaves the size at zero.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net/http_cache.h"

namespace plover {
namespace {

// This is the only time the cache sees while a test runs; tests age entries by moving it forward.
time_t g_now = 1000000;
time_t fakeClock(time_t*) { return g_now; }

class PloverHttpCache : public ::testing::Test {
protected:
    void SetUp() override {
        // s_clock is static and shared by every cache, which is why TearDown has to restore it for
        // the tests that follow.
        CHttpCache::s_clock = &fakeClock;
        g_now = 1000000;
    }
    void TearDown() override { CHttpCache::s_clock = &::time; }

    static void put(CHttpCache& c, const std::string& key, uint32_t size, unsigned char fill = 'x') {
        std::vector<unsigned char> bytes(size, fill);
        c.put(key.c_str(), bytes.data(), size);
    }
    // The bytes under `key`, or "" on a miss.
    static std::string get(CHttpCache& c, const std::string& key, uint32_t maxAge) {
        unsigned char* data = nullptr;
        // It starts at a nonzero value, so the miss check proves that get writes zero rather than
        // leaving the size as it was.
        uint32_t size = 99;
        bool hit = c.get(key.c_str(), maxAge, &data, &size);
        // The caller owns the returned bytes, and unique_ptr frees them whether or not the
        // expectations below pass.
        std::unique_ptr<unsigned char[]> owned(data);
        EXPECT_EQ(hit, data != nullptr);
        if (!hit) {
            EXPECT_EQ(size, 0u);
            return "";
        }
        return std::string(reinterpret_cast<char*>(data), size);
    }
};

constexpr uint32_t MiB = 1024 * 1024;

TEST_F(PloverHttpCache, SizeLimitsAndRejectedData) {
    CHttpCache c;
    // 0xA00000 is 10 MiB, so a body of exactly that size is kept and a body one byte larger is
    // refused.
    put(c, "max", 0xA00000);
    put(c, "over", 0xA00001);
    put(c, "empty", 0);
    // A null pointer is not stored even when it comes with a nonzero size.
    c.put("null", nullptr, 5);
    EXPECT_EQ(get(c, "max", 0).size(), 0xA00000u);
    EXPECT_EQ(get(c, "over", 0), "");
    EXPECT_EQ(get(c, "empty", 0), "");
    EXPECT_EQ(get(c, "null", 0), "");
    EXPECT_EQ(c.total(), 0xA00000u);
}

TEST_F(PloverHttpCache, AgeIsJudgedOnReadAndStaleItemsGo) {
    CHttpCache c;
    put(c, "k", 3, 'a');
    g_now += 60;
    // At exactly maxAge seconds the item is still a hit; one second later it is a miss.
    EXPECT_EQ(get(c, "k", 60), "aaa");
    g_now += 1;
    EXPECT_EQ(get(c, "k", 60), "");
    EXPECT_EQ(get(c, "k", 0), "");  // removed by the stale read
    EXPECT_EQ(c.total(), 0u);

    put(c, "old", 1);
    // A maxAge of 0 sets no age limit, so the item is still a hit ten years on.
    g_now += 10 * 365 * 86400;
    EXPECT_EQ(get(c, "old", 0), "x");
}

TEST_F(PloverHttpCache, FirstBytesStayUnderAKey) {
    CHttpCache c;
    put(c, "k", 2, 'a');
    // A second put under a key that is already held is ignored, and the total stays at 2.
    put(c, "k", 4, 'b');
    EXPECT_EQ(get(c, "k", 0), "aa");
    EXPECT_EQ(c.total(), 2u);
}

TEST_F(PloverHttpCache, EraseDropsOnlyItsKeySoNewBytesCanTakeItsPlace) {
    CHttpCache c;
    put(c, "a", 10, 'a');
    put(c, "b", 20, 'b');
    c.erase("a");
    // Erasing an unknown key or a null key changes nothing.
    c.erase("missing");
    c.erase(nullptr);
    EXPECT_EQ(get(c, "a", 0), "");
    EXPECT_EQ(get(c, "b", 0), std::string(20, 'b'));
    EXPECT_EQ(c.total(), 20u);
    // A key whose first bytes were dropped takes new ones.
    put(c, "a", 5, 'n');
    EXPECT_EQ(get(c, "a", 0), std::string(5, 'n'));
    EXPECT_EQ(c.total(), 25u);
}

TEST_F(PloverHttpCache, EvictionFollowsRecencyBetweenTheMarks) {
    CHttpCache c;
    // 49 items of 10 MiB: 490 MiB, just under the high mark with one more.
    for (int i = 0; i < 49; ++i) put(c, "i" + std::to_string(i), 10 * MiB);
    put(c, "fits", 10 * MiB);
    // 50 items of 10 MiB are taken with no eviction, for 500 MiB in all.
    EXPECT_EQ(c.total(), 500ull * MiB);
    EXPECT_EQ(c.count(), 50u);

    // Touch the oldest so it becomes the most recently used.
    EXPECT_FALSE(get(c, "i0", 0).empty());
    put(c, "big", 5 * MiB);  // 505 MiB would exceed the mark: evict down to 300 - 5 MiB
    // The eviction stops with the total somewhere between 290 and 300 MiB, counting the 5 MiB item
    // that was just added.
    EXPECT_LE(c.total(), 300ull * MiB);
    EXPECT_GE(c.total(), 290ull * MiB);
    EXPECT_FALSE(get(c, "big", 0).empty());
    EXPECT_FALSE(get(c, "i0", 0).empty());  // survived: recently used
    // Once i0 was read, i1 became the least recently used item.
    EXPECT_TRUE(get(c, "i1", 0).empty());   // the least recently used went first
    EXPECT_FALSE(get(c, "fits", 0).empty());
}

TEST_F(PloverHttpCache, ReleaseOfTheLastUserEmptiesButKeepsTheCacheUsable) {
    CHttpCache c;
    // addRef answers 1 on every call.
    EXPECT_EQ(c.addRef(), 1);
    EXPECT_EQ(c.addRef(), 1);
    put(c, "k", 1);
    c.release();
    EXPECT_EQ(get(c, "k", 0), "x");
    // Only the second release empties the cache, and the cache still accepts puts after that.
    c.release();
    EXPECT_EQ(get(c, "k", 0), "");
    EXPECT_EQ(c.total(), 0u);
    put(c, "k", 2);
    EXPECT_EQ(get(c, "k", 0), "xx");
}

TEST_F(PloverHttpCache, GlobalCachesAreEmptiedAtTheEnd) {
    retainHttpCache();
    put(g_httpCache, "url", 4);
    g_certStatusCache.insert("k", 1);
    // Inserting under a key that already exists keeps the first value, the way std::map::insert
    // does.
    auto again = g_certStatusCache.insert("k", 2);
    EXPECT_FALSE(again.second);
    EXPECT_EQ(again.first->second, 1u);
    releaseGlobalCaches();
    EXPECT_EQ(g_httpCache.count(), 0u);
    EXPECT_TRUE(g_certStatusCache.empty());
}

}  // namespace
}  // namespace plover
