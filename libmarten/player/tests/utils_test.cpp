/*
 * Tests small utilities (CRC-16 shift-in, random strings, time formatting, log file names), the
 * Debug sink that appends lines to a file, and the per-thread system error lookup. For the last
 * part, fakeLookup fills a SystemErrorFunctions table, but only while tLoaded is set on the
 * calling thread. The functions it hands over check the arguments they get, overwrite the last
 * error when called, return a malloc'd message and count frees in gFreed. So the tests can see
 * that lastSystemError reads the code before the text and releases the buffer once.
 */
#include "player/debug.h"
#include "player/system_error.h"
#include "player/utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

TEST(Utils, Crc16ShiftIn)
{
    EXPECT_EQ(player::crc16ShiftIn("abc", 3), 0x1EE4);
    // Two trailing zero bytes change the result, so the length is what counts, not a NUL
    // terminator.
    EXPECT_EQ(player::crc16ShiftIn("abc\0\0", 5), 0x9DD6);
    // A single byte gives back its own value, and a null input of length 0 gives 0.
    EXPECT_EQ(player::crc16ShiftIn("\x5A", 1), 0x5A);
    EXPECT_EQ(player::crc16ShiftIn(nullptr, 0), 0);
}

TEST(Utils, RandomStrings)
{
    std::string digits = player::randomString(5, 1);
    ASSERT_EQ(digits.size(), 5u);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
    // Mode 2 yields an empty string, as does a length of 0 in mode 1.
    EXPECT_EQ(player::randomString(5, 2), "");
    EXPECT_EQ(player::randomString(0, 1), "");
    EXPECT_EQ(player::randomStringFrom(4, "z"), "zzzz");
    EXPECT_EQ(player::randomStringFrom(4, ""), "");
    EXPECT_EQ(player::randomStringFrom(0, "abc"), "");

    // Every thread starts from the same default seed.
    std::string first, second;
    // The two threads run one after the other and both are expected to produce the same 32
    // characters.
    std::thread([&] { first = player::randomStringFrom(32, "abcdefghij"); }).join();
    std::thread([&] { second = player::randomStringFrom(32, "abcdefghij"); }).join();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.size(), 32u);
}

TEST(Utils, CurrentTimeString)
{
    EXPECT_EQ(player::currentTimeString(""), "");
    EXPECT_EQ(player::currentTimeString("%Y").size(), 4u);
    // A 300-character format does not fit the result buffer, so the call returns an empty string.
    EXPECT_EQ(player::currentTimeString(std::string(300, 'x')), ""); // does not fit
}

TEST(Utils, LogNames)
{
    EXPECT_EQ(player::defaultLogDirectory(), "/tmp/");
    std::string name = player::makeLogFileName("pre", ".log");
    std::ostringstream expectedStart;
    expectedStart << "pre_x64_t" << static_cast<unsigned long>(pthread_self()) << "_";
    EXPECT_EQ(name.rfind(expectedStart.str(), 0), 0u) << name;
    // After the prefix, architecture tag, thread id and '_' come 14 more characters, then the
    // 4-character suffix.
    EXPECT_EQ(name.size(), expectedStart.str().size() + 14 + 4) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".log");
}

TEST(Debug, SinkAppendsLinesAndDropsWhatItCannotWrite)
{
    char dir[] = "/tmp/player-debug-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/log.txt";
    // No sink is set until setGlobal is called.
    EXPECT_FALSE(static_cast<bool>(player::Debug::sink()));
    player::Debug::setGlobal(static_cast<player::Debug::DetailLevel>(3), player::shared::String(file));
    EXPECT_EQ(player::Debug::level(), 3);
    player::Debug::sink()(player::Debug::Context{}, "one");
    player::Debug::sink()(player::Debug::Context{}, "two");
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // Each call appends its text followed by a newline.
    EXPECT_EQ(text.str(), "one\ntwo\n");

    player::Debug::setGlobal(player::Debug::DetailNone, player::shared::String(std::string(dir) + "/missing/log.txt"));
    player::Debug::sink()(player::Debug::Context{}, "lost"); // no report, no crash
    // The missing directory is not created, and the line is dropped silently.
    EXPECT_NE(access((std::string(dir) + "/missing").c_str(), F_OK), 0);
    std::string cmd = std::string("rm -rf ") + dir;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

namespace {

// A stand-in for a provider library's last-error functions, as the binding hands them over.
thread_local bool tLoaded = false;
thread_local uint32_t tLastError = 0;
// Counts fakeLocalFree calls, so a test can check that the message buffer is freed exactly once.
int gFreed = 0;

uint32_t fakeGetLastError()
{
    return tLastError;
}

uint32_t fakeFormatMessage(uint32_t flags, const void* source, uint32_t id, uint32_t lang, char* buffer, uint32_t size,
                           void* args)
{
    // The caller's flags, language and other arguments must be exactly these values.
    EXPECT_EQ(flags, 0x1300u);
    EXPECT_EQ(source, nullptr);
    EXPECT_EQ(lang, 0x400u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(args, nullptr);
    // Overwrites the last error, as real lookups may: the code must have been read first.
    tLastError = 1;
    // Any id other than this one has no message, so the call returns 0 and hands back no buffer.
    if (id != 0x80090006u)
        return 0;
    static const char text[] = "Bad signature \xC3\xA9.\r\n";
    char* copy = static_cast<char*>(std::malloc(sizeof text));
    std::memcpy(copy, text, sizeof text);
    *reinterpret_cast<char**>(buffer) = copy;
    return static_cast<uint32_t>(sizeof text - 1);
}

void* fakeLocalFree(void* p)
{
    std::free(p);
    ++gFreed;
    return nullptr;
}

bool fakeLookup(player::SystemErrorFunctions& out)
{
    // The table is filled only while tLoaded is set on the calling thread.
    if (!tLoaded)
        return false;
    out.GetLastError = fakeGetLastError;
    out.FormatMessage = fakeFormatMessage;
    out.LocalFree = fakeLocalFree;
    return true;
}

} // namespace

TEST(SystemError, WithoutProviderNothingIsCalled)
{
    player::setSystemErrorFunctionsForThread(nullptr);
    // With no lookup installed, the code is 0 and the text is "[2,0] " with an empty description.
    EXPECT_EQ(player::lastSystemErrorCode(), 0u);
    player::Error e = player::lastSystemError();
    EXPECT_EQ(e.code(), 0);
    EXPECT_EQ(e.toText().toUtf8(), "[2,0] ");

    player::setSystemErrorFunctionsForThread(fakeLookup);
    // A lookup that reports no loaded provider acts as if none were installed.
    tLoaded = false;
    EXPECT_EQ(player::lastSystemErrorCode(), 0u);
    EXPECT_EQ(player::lastSystemError().toText().toUtf8(), "[2,0] ");
    player::setSystemErrorFunctionsForThread(nullptr);
}

TEST(SystemError, CodeAndTextComeFromTheThreadsProvider)
{
    player::setSystemErrorFunctionsForThread(fakeLookup);
    tLoaded = true;
    tLastError = 0x80090006u;
    EXPECT_EQ(player::lastSystemErrorCode(), 0x80090006u);
    gFreed = 0;
    player::Error e = player::lastSystemError();
    EXPECT_EQ(static_cast<uint32_t>(e.code()), 0x80090006u);
    // The text keeps its trailing CR LF, and the bytes are taken as UTF-8.
    EXPECT_EQ(e.description().toUtf8(), "Bad signature \xC3\xA9.\r\n"); // untrimmed
    EXPECT_EQ(e.toText().toUtf8(), "[2,2148073478] Bad signature \xC3\xA9.\r\n");
    // The buffer from fakeFormatMessage is freed once.
    EXPECT_EQ(gFreed, 1);

    // Code 5 has no message, so the error keeps the code and an empty description.
    tLastError = 5;
    e = player::lastSystemError();
    EXPECT_EQ(e.code(), 5);
    EXPECT_TRUE(e.description().isEmpty());

    // Another thread without a loaded provider sees none.
    uint32_t other = 123;
    // In a new thread the thread-local tLoaded is false, so the code read there is 0.
    std::thread([&] { other = player::lastSystemErrorCode(); }).join();
    EXPECT_EQ(other, 0u);
    // The lookup is removed so that later tests on this thread start without one.
    player::setSystemErrorFunctionsForThread(nullptr);
}
