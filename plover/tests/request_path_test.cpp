// The way of a long base64 argument from the message's text to the library's bytes, and of the
// library's bytes into the reply, counted in bytes allocated: a document of many megabytes must
// cross it without a UTF-16 form, a copy of the message or an output grown byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>

#include <string>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include "host/args.h"
#include "util/text.h"
#include "message_text.h"
#include "objects/object_frame.h"
#include "util/request_memory.h"
#include "util/codec.h"

namespace {

// Bytes handed out by operator new while counting is on (this binary's own allocator hook).
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_allocated{0};
std::atomic<size_t> g_largest{0};

}  // namespace

void* operator new(std::size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocated += n;
        size_t largest = g_largest.load();
        while (n > largest && !g_largest.compare_exchange_weak(largest, n)) {
        }
    }
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The replaced pair allocates with malloc, so free is its matching release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace plover {
namespace {

struct Counted {
    size_t total;
    size_t largest;
};

template <class F>
Counted counting(F&& f) {
    g_allocated = 0;
    g_largest = 0;
    g_counting = true;
    f();
    g_counting = false;
    return {g_allocated.load(), g_largest.load()};
}

std::string pseudoRandomBytes(size_t n) {
    std::string out(n, '\0');
    uint32_t x = 2463534242u;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// A call message carrying `text` as its first parameter, as a page sends it.
std::string callWith(const std::string& text) {
    Json::Value params(Json::arrayValue);
    params.append(text);
    params.append(1);
    Json::Value message(Json::objectValue);
    message["type"] = 2;
    message["cls_id"] = 1;
    message["method"] = "signBB";
    message["params"] = params;
    return msgtext::write(message, msgtext::Layout::Compact);
}

TEST(RequestPath, LongArgumentIsDecodedFromTheFrameInOneBlock) {
    const std::string data = pseudoRandomBytes(3 << 20);
    // Both forms the page sends: one line, and the library's own lines with CR LF.
    std::string lined;
    base64EncodeLined(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &lined);
    std::string oneLine = lined;
    oneLine.erase(std::remove(oneLine.begin(), oneLine.end(), '\r'), oneLine.end());
    oneLine.erase(std::remove(oneLine.begin(), oneLine.end(), '\n'), oneLine.end());
    for (const std::string* text : {&oneLine, &lined}) {
        std::string frame = callWith(*text);
        msgtext::PlainStrings plain;
        Json::Value message;
        // The argument stays in the frame: parsing allocates a small fraction of it.
        Counted parsing = counting([&] { ASSERT_TRUE(msgtext::parseInPlace(frame, message)); });
        EXPECT_LT(parsing.total, frame.size() / 16);
        const Json::Value& params = message["params"];
        const char* begin = params[0].asCString();
        EXPECT_TRUE(begin >= frame.data() && begin < frame.data() + frame.size());

        objargs::ArgBytes arg;
        // One block of three bytes per four characters: no UTF-16 form, no growth byte by byte.
        Counted reading = counting([&] { arg = objargs::bytes(params, 0); });
        EXPECT_LE(reading.largest, text->size() / 4 * 3 + 3 + 1);  // and the string's zero
        EXPECT_LE(reading.total, reading.largest + 4096);
        ASSERT_TRUE(arg.present);
        DecodedBase64 decoded = arg.take();
        EXPECT_TRUE(decoded.ok);
        EXPECT_EQ(decoded.bytes, data);
    }
}

TEST(RequestPath, TextWithBytesAboveAsciiIsRefusedInBothReadings) {
    // Each text as its frame carries it (UTF-8, possibly malformed): a byte above 0x7F is no base64,
    // whether the argument is decoded in one pass (ArgBytes) or read as units first (ArgData); a
    // malformed byte does not vanish and let the rest decode.
    const struct {
        std::string text;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"QUJD", true, "ABC"},
        {"QUJD\\r\\nRA==", true, "ABCD"},  // line ends skipped
        {"QUJD\xC3\xA9", false, ""},        // a character after whole quanta
        {"QU\xC3\xA9JD", false, ""},        // ... and inside a quantum
        {"QUJD\xE0QUJD", false, ""},         // a cut sequence
        {"QUJ\xFF" "D", false, ""},          // a stray byte
        {"QUI=\xFF\xFE", false, ""},        // after padding
        {"QUJD!\xFFRA==", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Built by hand: a JSON writer would have replaced the malformed bytes.
        std::string frame = "{\"type\":2,\"method\":\"signBB\",\"params\":[\"" + c.text + "\",1]}";
        msgtext::PlainStrings plain;
        Json::Value message;
        ASSERT_TRUE(msgtext::parseInPlace(frame, message));
        objargs::ArgBytes arg = objargs::bytes(message["params"], 0);
        ASSERT_TRUE(arg.present);
        DecodedBase64 decoded = arg.take();
        EXPECT_EQ(decoded.ok, c.ok);
        EXPECT_EQ(decoded.bytes, c.bytes);
        objargs::ArgData units = objargs::data(message["params"], 0);
        std::string fromUnits;
        EXPECT_EQ(base64DecodeU16(units.get().data(), units.get().size(), &fromUnits), c.ok);
        EXPECT_EQ(fromUnits, c.bytes);
    }
}

TEST(RequestPath, ResultTextIsWrittenOnceAndReferredToByTheReply) {
    const std::string data = pseudoRandomBytes(2 << 20);
    const size_t textSize = base64LinedLength(data.size());
    ReplyTexts scope;
    Json::Value result;
    std::string bytes = data;
    Counted encoding = counting([&] { result = base64Result(std::move(bytes)); });
    // The text once (plus the scope's note of it); the value holds no copy.
    EXPECT_LE(encoding.total, textSize + 1 + 4096);
    std::u16string reference;
    base64EncodeU16(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &reference, 64);
    EXPECT_EQ(result.asString(), std::string(reference.begin(), reference.end()));

    // Writing the reply refers to the text instead of copying it into the message's own bytes.
    Json::Value reply(Json::objectValue);
    reply["retVal"] = result;
    msgtext::Text text;
    Counted writing = counting([&] { msgtext::writeText(text, reply, msgtext::Layout::Compact); });
    EXPECT_LT(writing.total, textSize / 8);
    EXPECT_EQ(text.flat(), msgtext::write(reply, msgtext::Layout::Compact));
}

// Resident bytes of this process.
size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Minor page faults of this process so far: each is a fresh page of memory touched.
long minorFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// A block of `size` bytes with every page written, through a volatile view: stores into a block
// about to be freed could be dropped.
char* touchedBlock(size_t size) {
    char* block = static_cast<char*>(std::malloc(size));
    if (block) {
        volatile char* pages = block;
        for (size_t at = 0; at < size; at += 4096) pages[at] = 1;
    }
    return block;
}

TEST(RequestPath, FreedHeapMemoryIsKeptForTheNextRequestUpToABound) {
    // The host's heap settings: the message writer's, then the request's own.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    keepRequestMemory();
    // The decoded bytes of a 50 MiB document: above the largest mmap threshold.
    constexpr size_t kBlock = 50u << 20;
    char* block = touchedBlock(kBlock);
    ASSERT_NE(block, nullptr);
    const size_t touched = residentBytes();
    std::free(block);
    // Freed, the block still counts (the allocator keeps it), and stays for the next request
    // while requests are below the bound...
    EXPECT_GT(residentBytes() + kBlock / 2, touched);
    noteRequestSize(size_t{70} << 20);
    releaseFreedMemory();
    EXPECT_GT(residentBytes() + kBlock / 2, touched);
    // ...which takes its pages again without faulting fresh ones (mapped afresh, it would take
    // 12,800).
    const long before = minorFaults();
    block = touchedBlock(kBlock);
    ASSERT_NE(block, nullptr);
    EXPECT_LT(minorFaults() - before, 100);
    std::free(block);
    // A request above the bound gives what it freed back.
    noteRequestSize(size_t{200} << 20);
    releaseFreedMemory();
    EXPECT_LT(residentBytes() + kBlock / 2, touched);
    noteRequestSize(0);
    mallopt(M_MMAP_MAX, 65536);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

TEST(RequestPath, KeptTextsAndOwnedCopies) {
    const std::string longText(100000, 'q');
    // Without a scope, or for a short text, the value holds its own copy.
    Json::Value plain = keptString(std::string(longText));
    Json::Value shortOne;
    {
        ReplyTexts scope;
        shortOne = keptString(std::string("short"));
        std::string withZero = longText;
        withZero[5] = '\0';
        Json::Value zero = keptString(std::string(withZero));
        const char* b = nullptr;
        const char* e = nullptr;
        zero.getString(&b, &e);
        EXPECT_EQ(std::string(b, e), withZero);
        Json::Value kept = keptString(std::string(longText));
        EXPECT_EQ(kept.asString(), longText);
        // What an object stores from a message holds its own strings.
        Json::Value stored = ownedCopy(kept);
        Json::Value nested(Json::objectValue);
        nested["a"][0] = kept;
        Json::Value storedNested = ownedCopy(nested);
        EXPECT_NE(stored.asCString(), kept.asCString());
        EXPECT_NE(storedNested["a"][0].asCString(), kept.asCString());
        plain = stored;
        nested = storedNested;
        EXPECT_EQ(nested["a"][0].asString(), longText);
    }
    EXPECT_EQ(plain.asString(), longText);
    EXPECT_EQ(shortOne.asString(), "short");
}

}  // namespace
}  // namespace plover
