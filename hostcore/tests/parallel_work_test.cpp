/*
 * Checks that Base64 text decoded in slices or across threads gives the same bytes and verdict as
 * the one-piece decoder, and that the slice helpers and page pre-faulting behave. `randomBytes`
 * and `encode` build the inputs from a seed, so every run decodes the same texts.
 * `expectSlicesAgree` uses the one-piece result as the reference for 2 to 7 slices. The page test
 * fills a mapping while `PagesFaultedAhead` works on it, then checks that every byte survived.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "byte_text.h"
#include "byte_text_parallel.h"
#include "parallel_work.h"

namespace {

// Seeding with the given value makes each input repeatable, so a failing length reproduces
// exactly.
std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (char& c : out)
        c = static_cast<char>(rng());
    return out;
}

// Standard Base64 with '=' padding. For example, 4 bytes give one full group of 4 characters plus
// 2 characters and "==", 8 in all.
std::string encode(const std::string& bytes)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        // k takes the values 18, 12, 6 and 0, cutting the 24-bit group into four 6-bit alphabet
        // indices, high bits first.
        for (int k = 18; k >= 0; k -= 6)
            out += kAlphabet[n >> k & 63];
    }
    // One or two bytes are left over: two bytes give three characters and one '=', one byte gives
    // two characters and "==".
    if (i < bytes.size()) {
        const uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                           (i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += i + 1 < bytes.size() ? kAlphabet[n >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// The text decoded in one piece and in 2 to 7 slices: bytes and verdict must be the same.
void expectSlicesAgree(const std::string& text, const std::string& what)
{
    std::string whole;
    const bytetext::Decoded one = bytetext::decodeBase64(text.data(), text.size(), whole);
    for (unsigned slices = 2; slices <= 7; ++slices) {
        // Starting from a non-empty string checks that the sliced decoder replaces the output's
        // old contents instead of appending to them.
        std::string sliced = "left over";
        const bytetext::Decoded d = bytetext::decodeBase64InSlices(text.data(), text.size(), sliced, slices);
        EXPECT_EQ(d.refusal, one.refusal) << what << ", " << slices << " slices";
        EXPECT_EQ(d.bytes, one.bytes) << what << ", " << slices << " slices";
        EXPECT_TRUE(sliced == whole) << what << ", " << slices << " slices";
    }
}

}  // namespace

TEST(ByteTextSlices, DecodeAsTheOnePieceDecoderDoes)
{
    // Slices are cut at multiples of four characters: texts of many lengths put the cuts before,
    // on and after every kind of character that matters.
    for (size_t n : {size_t{0}, size_t{3}, size_t{4}, size_t{60}, size_t{61}, size_t{62}, size_t{300}, size_t{3001}, size_t{3002}, size_t{30000}}) {
        const std::string text = encode(randomBytes(n, static_cast<unsigned>(n)));
        expectSlicesAgree(text, "plain, " + std::to_string(n) + " bytes");
        // Texts under 8 characters are skipped because positions such as size - 5 would wrap
        // around below zero.
        if (text.size() < 8)
            continue;
        for (size_t at : {size_t{0}, size_t{1}, text.size() / 2 - 1, text.size() / 2, text.size() / 3 * 2 + 1,
                          text.size() - 5, text.size() - 1}) {
            const std::string where = " at " + std::to_string(at) + " of " + std::to_string(text.size());
            for (const char* insert : {"\r\n", "\n", "\r\n\r\n"}) {
                std::string lined = text;
                lined.insert(at, insert);
                expectSlicesAgree(lined, "line end" + where);
            }
            for (char c : {' ', '!', '=', '\0', '\x80', '\t'}) {
                std::string bad = text;
                bad[at] = c;
                expectSlicesAgree(bad, std::string("character ") + std::to_string(static_cast<unsigned char>(c)) + where);
            }
            expectSlicesAgree(text.substr(0, at), "cut" + where);
        }
    }
    // Lines of 64 the way this system writes byte blocks, and padding in the middle of a text.
    std::string lined;
    const std::string text = encode(randomBytes(9000, 7));
    for (size_t i = 0; i < text.size(); i += 64)
        lined += text.substr(i, 64) + "\r\n";
    expectSlicesAgree(lined, "lines of 64");
    // encode("ab") ends in '=', so the padding sits in the middle of the joined text.
    expectSlicesAgree(encode("ab") + encode(randomBytes(3000, 8)), "padding before the end");
}

TEST(ByteTextSlices, ManyMegabytesOnTheThreadsThereAre)
{
    // 24 MiB is a multiple of 3, so the extra 2 bytes make the text end in one '='.
    const std::string bytes = randomBytes((24u << 20) + 2, 11);
    const std::string text = encode(bytes);
    std::string out;
    const bytetext::Decoded d = bytetext::decodeBase64Parallel(text.data(), text.size(), out);
    ASSERT_TRUE(d);
    EXPECT_EQ(d.bytes, bytes.size());
    EXPECT_TRUE(out == bytes);
    // A foreign character in the last megabyte refuses the whole text, as it does in one piece.
    std::string bad = text;
    // Placed 100 characters before the end, the bad character falls in the last slice, which the
    // refusal must still reach.
    bad[bad.size() - 100] = '*';
    EXPECT_EQ(bytetext::decodeBase64Parallel(bad.data(), bad.size(), out).refusal,
              bytetext::Refusal::foreignCharacter);
    // On refusal the output holds no partial bytes from the slices that decoded.
    EXPECT_TRUE(out.empty());
}

TEST(ParallelWork, SliceCounts)
{
    // Work below one unit, including none, gets one slice. Large work is capped at 4 slices and at
    // the hardware thread count, which is counted as 1 when unknown.
    EXPECT_EQ(parallel::sliceCount(0, 1u << 20), 1u);
    EXPECT_EQ(parallel::sliceCount((1u << 20) - 1, 1u << 20), 1u);
    EXPECT_LE(parallel::sliceCount(1u << 30, 1u << 20), 4u);
    EXPECT_LE(parallel::sliceCount(1u << 30, 1u << 20), std::max(1u, std::thread::hardware_concurrency()));
    // Every slice runs, once.
    std::vector<std::atomic<int>> runs(4);
    parallel::runSlices(4, [&](unsigned k) { ++runs[k]; });
    for (auto& r : runs)
        EXPECT_EQ(r.load(), 1);
}

TEST(ParallelWork, PagesFaultedAheadLeaveWhatIsWrittenMeanwhile)
{
    // A fresh mapping filled while other threads fault its pages in: every byte written stays.
    const size_t size = 48u << 20;
    // Fresh anonymous pages read as zero, which the check below relies on for every byte not
    // written.
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* p = static_cast<unsigned char*>(map);
    {
        parallel::PagesFaultedAhead ahead(p, size, 1);
        // Only every 512th byte is written. The value is truncated to a byte, so a lost write
        // shows as a mismatch.
        for (size_t i = 0; i < size; i += 512)
            p[i] = static_cast<unsigned char>(i / 512 * 7 + 1);
        ahead.wait();
        ahead.wait();  // a second wait is harmless
    }
    size_t wrong = 0;
    for (size_t i = 0; i < size; ++i)
        wrong += p[i] != (i % 512 ? 0 : static_cast<unsigned char>(i / 512 * 7 + 1));
    EXPECT_EQ(wrong, 0u);
    ::munmap(map, size);
}
