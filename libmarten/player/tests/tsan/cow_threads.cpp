// Copies of one value handed to several threads and written there must stay independent,
// and the sharing itself must be free of data races (run under ThreadSanitizer).
#include "player/error.h"
#include "player/shared/bitset.h"
#include "player/shared/byte_array.h"
#include "player/shared/string.h"
#include "player/shared/variant.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using player::shared::Bitset;
using player::shared::ByteArray;
using player::shared::String;
using player::shared::Variant;

namespace {

// Failures from all threads are counted in one atomic, and main turns a nonzero count into exit
// status 1.
std::atomic<int> failures{0};

// Records a failure instead of aborting, so every thread finishes and is joined.
void expect(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

constexpr int kThreads = 8;
constexpr int kRounds = 100;

// Starts kThreads threads, passes each its index and joins them all before returning. Locals
// captured by reference therefore outlive every use.
template <class Body>
void inThreads(Body body)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(body, t);
    for (auto& th : threads)
        th.join();
}

void strings()
{
    for (int round = 0; round < kRounds; ++round) {
        // The original is on the heap so that one thread can delete it while the others still hold
        // copies.
        auto* original = new String(std::string(64, 'a'));
        std::atomic<int> started{0};
        inThreads([&](int t) {
            String mine = *original; // copied concurrently from one shared object
            ++started;
            // A spin barrier: every thread has copied before any of them deletes or writes, so all
            // copies exist at once.
            while (started < kThreads)
                std::this_thread::yield();
            if (t == 0) {
                // Drop the original while the others still share it: whoever holds the
                // last reference writes in place.
                delete original;
                original = nullptr;
            }
            mine[0] = static_cast<char16_t>(u'A' + t);
            mine += String(std::to_string(t));
            mine.replace(String("a"), String("b"));
            // Of the 64 'a's, index 0 has become 'A'+t; the other 63 are replaced by 'b', then the
            // digit of t is appended. The digit has no 'a' for replace to change.
            std::u16string expected = std::u16string(1, static_cast<char16_t>(u'A' + t)) + std::u16string(63, u'b') +
                                      String(std::to_string(t)).toU16String();
            expect(mine.toU16String() == expected, "string copy kept its own text");
        });
        // After the join, thread 0's delete has happened, so the pointer is null.
        expect(original == nullptr, "original released");
    }
    // A shared original that outlives the writers stays unchanged.
    const String shared("shared text");
    inThreads([&](int t) {
        for (int i = 0; i < kRounds; ++i) {
            String mine = shared;
            mine.trim();
            // trim leaves "shared text" at length 11, so i % 11 is always a valid index.
            mine[static_cast<int>(i % mine.length())] = static_cast<char16_t>(u'0' + t);
            expect(shared.toU16String() == u"shared text", "shared string unchanged");
        }
    });
}

void byteArrays()
{
    for (int round = 0; round < kRounds; ++round) {
        auto* original = new ByteArray(0x55, 256);
        std::atomic<int> started{0};
        inThreads([&](int t) {
            ByteArray mine = *original;
            ++started;
            while (started < kThreads)
                std::this_thread::yield();
            // Here the last thread drops the original, rather than the first as with strings.
            if (t == kThreads - 1) {
                delete original;
                original = nullptr;
            }
            mine.setAt(static_cast<size_t>(t), static_cast<char>(t));
            mine.append("x", 1);
            // Appending one byte makes 257. Only index t holds t; every other byte of the first
            // 256 must still be 0x55.
            bool ok = mine.size() == 257 && mine[static_cast<size_t>(t)] == t && mine[256] == 'x';
            for (size_t i = 0; i < 256 && ok; ++i)
                ok = i == static_cast<size_t>(t) || mine[i] == 0x55;
            expect(ok, "byte array copy kept its own bytes");
        });
    }
}

void errorsVariantsAndBitsets()
{
    const player::Error error(0, 7, String("message"), String("file"), String("f"), 3);
    const Variant variant(String("variant text"));
    const Bitset bits(size_t(64));
    inThreads([&](int t) {
        for (int i = 0; i < kRounds; ++i) {
            player::Error mine = error;
            // The copy must render file, function, line, the two numbers in brackets and the
            // message in this order.
            expect(mine.toText().toUtf8() == "file:f:3:[0,7] message", "error text");
            // Clearing the copy must leave the shared error's code at 7.
            mine.clear();
            expect(error.code() == 7, "shared error unchanged");

            Variant v = variant;
            expect(v.toStdString() == "variant text", "variant text");
            expect(v == variant, "variant equal");

            Bitset b = bits;
            b.setBit(static_cast<size_t>(t), true);
            // Setting bit t in the copy must not show up in the shared bitset.
            expect(b.testBit(static_cast<size_t>(t)) && !bits.testBit(static_cast<size_t>(t)), "bitset copy");
        }
    });
}

} // namespace

// Runs the three groups in turn and returns 1 if any check failed in any of them.
int main()
{
    strings();
    byteArrays();
    errorsVariantsAndBitsets();
    if (failures) {
        std::fprintf(stderr, "%d failures\n", failures.load());
        return 1;
    }
    std::puts("ok");
    return 0;
}
