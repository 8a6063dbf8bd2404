/*
 * Tests the library's base64 codecs: the simple string encoder with its lenient decoder, the
 * streaming wide encoder and its line breaks, the narrow text encoder checked character for
 * character against it, the writer-based encoder whose column carries across calls, and the strict
 * byte-array decoder. It also checks the wide string reader and writer. decodeToString turns the
 * byte-array decoder's result into a string plus a success flag.
 */
#include "core/base64.h"

#include "core/file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An empty result from the decoder yields ok false and an empty string; otherwise the bytes are
// copied out whole.
std::string decodeToString(const std::string& text, bool* ok) {
    auto array = core::base64DecodeToByteArray(text);
    *ok = static_cast<bool>(array);
    if (!array) return {};
    return std::string(reinterpret_cast<const char*>(array->data), static_cast<std::size_t>(array->size));
}

TEST(Base64Simple, EncodesPartialGroupsWithPadding) {
    // Input lengths cover every remainder modulo 3, giving two, one or no padding characters, and
    // each case is checked both ways.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::base64EncodeString(c.in), c.out) << c.in;
        EXPECT_EQ(core::base64Decode(c.out), c.in) << c.out;
    }
}

TEST(Base64Simple, DecodeStopsQuietlyAtTheFirstForeignCharacter) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"AQIDBA", std::string("\x01\x02\x03\x04", 4)},  // "==" left off: two characters still give a byte
        {"AQ IDBA", std::string("\x01", 1)},               // stops at the blank
        {"=AQID", ""},
        {"A", ""},                                         // a single left-over character gives nothing
        {"AQI", std::string("\x01\x02", 2)},
        {"AQID\nBA==", std::string("\x01\x02\x03", 3)},    // the simple codec knows no line breaks
        {"Zm9v=Zm9v", "foo"},
    };
    for (const auto& c : cases) EXPECT_EQ(core::base64Decode(c.in), c.out) << c.in;
}

TEST(Base64Stream, LineBreaks) {
    const unsigned char one[] = {0xfb};
    // Line length 2 puts a break after every pair including the last, four characters at length 4
    // stay unbroken, and length 0 gives no breaks.
    EXPECT_EQ(core::base64EncodeWide(one, 1, 2), L"+w\r\n==\r\n");
    const unsigned char two[] = {1, 2};
    EXPECT_EQ(core::base64EncodeWide(two, 2, 4), L"AQI=");
    EXPECT_EQ(core::base64EncodeWide(two, 2, 0), L"AQI=");

    std::string hundred(100, '\x5a');
    std::wstring wrapped = core::base64EncodeWide(hundred.data(), hundred.size(), 76);
    // 100 bytes make 34 groups of 4, so 136 characters, plus one CRLF after the first 76.
    ASSERT_EQ(wrapped.size(), 136u + 2);
    EXPECT_EQ(wrapped.substr(76, 2), L"\r\n");
    EXPECT_EQ(wrapped.find(L'\r', 78), std::wstring::npos);  // the last 60 characters carry no break
    EXPECT_EQ(wrapped.substr(0, 5), L"WlpaW");
}

TEST(Base64Stream, LongInputFlushesInBlocksAndKeepsLinesWhole) {
    std::string data;
    for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 7 + 3);
    std::wstring flat = core::base64EncodeWide(data.data(), data.size(), 0);
    std::wstring lines = core::base64EncodeWide(data.data(), data.size(), 64);
    std::wstring expected;
    // The expected text cuts the unbroken output into 64-character lines joined by CRLF, with no
    // break after the last line.
    for (std::size_t i = 0; i < flat.size(); i += 64) {
        expected += flat.substr(i, 64);
        if (i + 64 < flat.size()) expected += L"\r\n";
    }
    EXPECT_EQ(lines, expected);
    std::string narrow(flat.begin(), flat.end());
    EXPECT_EQ(narrow, core::base64EncodeString(data));

    bool ok = false;
    // The strict decoder also takes the CRLF-broken text back to the original bytes.
    EXPECT_EQ(decodeToString(std::string(lines.begin(), lines.end()), &ok), data);
    EXPECT_TRUE(ok);
}

// The narrow encoder replaces the wide one on the reply path: same characters, same line breaks,
// including those the wide encoder's block-wise hand-over decides (a block ending on a line's end).
TEST(Base64Stream, NarrowTextEqualsWideText) {
    std::string data;
    for (int i = 0; i < 7000; ++i) data += static_cast<char>(i * 131 + 17);
    // Counts and line lengths sit on both sides of 768, 1536, 1024, 2048 and 4096 so that block
    // ends and line ends fall on one another.
    const std::uint64_t counts[] = {0, 1, 2, 3, 4, 767, 768, 769, 770, 1535, 1536, 1537, 3000, 7000};
    const std::uint32_t lines[] = {0, 1, 2, 3, 4, 5, 64, 76, 1023, 1024, 1025, 1028, 2048, 4096, 9336, 9337};
    for (std::uint64_t count : counts) {
        std::vector<std::uint32_t> lengths(std::begin(lines), std::end(lines));
        lengths.push_back(static_cast<std::uint32_t>(count * 2));  // what a file stream's read asks for
        for (std::uint32_t line : lengths) {
            const std::wstring wide = core::base64EncodeWide(data.data(), count, line);
            ASSERT_EQ(core::base64EncodeText(data.data(), count, line), std::string(wide.begin(), wide.end()))
                << count << " bytes, lines of " << line;
        }
    }
}

TEST(Base64Stream, ColumnCarriesAcrossCalls) {
    std::wstring out;
    core::WideStringWriter writer(&out);
    std::uint32_t column = 0;
    const unsigned char three[] = {1, 2, 3};
    // Three bytes give "AQID", leaving column 4; the next call writes "AQ", breaks at 6 and writes
    // "ID", ending at column 2.
    core::base64EncodeToWriter(three, 3, writer, 6, column);
    EXPECT_EQ(column, 4u);
    core::base64EncodeToWriter(three, 3, writer, 6, column);
    EXPECT_EQ(out, L"AQIDAQ\r\nID");
    EXPECT_EQ(column, 2u);
}

// The byte array a file stream writes: the text whole or nothing (the rule's own table is
// hostcore's byte-text test).
TEST(Base64Stream, DecodeToByteArrayTakesTheWholeTextOrNone) {
    const struct {
        std::string in;
        bool ok;
        std::string out;
    } cases[] = {
        {"", true, ""},
        {"AQ\r\nID\nBA\r==", true, std::string("\x01\x02\x03\x04", 4)},
        {"AQ==", true, std::string("\x01", 1)},
        {"AQI=", true, std::string("\x01\x02", 2)},
        {"=AQID", false, ""},
        {"AQID BAUG", false, ""},
        {"AQI D", false, ""},
        {"AQIDB", false, ""},
        {"AQ==AQID", false, ""},
        {"AQID\xD0\x96", false, ""},
        {std::string("AQID\0AQID", 9), false, ""},
    };
    for (const auto& c : cases) {
        bool ok = false;
        std::string got = decodeToString(c.in, &ok);
        EXPECT_EQ(ok, c.ok) << c.in;
        EXPECT_EQ(got, c.out) << c.in;
    }
}

TEST(WideStringStreams, ReaderAndWriter) {
    std::wstring empty;
    core::WideStringReader r0(&empty);
    EXPECT_EQ(r0.get(), -1);
    EXPECT_EQ(r0.peek(), -1);
    // An empty reader reports -1 from get and peek yet not eof; eof only follows a skip past the
    // end.
    EXPECT_FALSE(r0.eof());

    std::wstring text = L"abcdef";
    core::WideStringReader r(&text);
    EXPECT_EQ(r.peek(), 'a');
    EXPECT_EQ(r.get(), 'a');
    wchar_t buf[8] = {};
    EXPECT_EQ(r.read(buf, 3), 3u);
    EXPECT_EQ(std::wstring(buf, 3), L"bcd");
    // From position 4, skip(2) reaches 6 and returns it; the read after that returns 0, skip(1)
    // returns -1, and only then is eof true.
    EXPECT_EQ(r.skip(2), 6);
    EXPECT_FALSE(r.eof());
    EXPECT_EQ(r.read(buf, 3), 0u);
    EXPECT_EQ(r.skip(1), -1);
    EXPECT_TRUE(r.eof());

    std::wstring target = L"xyz";
    core::WideStringWriter w(&target);
    w.put(L'A');
    w.write(L"BCDE", 4);
    w.put(L'F');
    // The writer replaces the earlier "xyz" rather than appending to it.
    EXPECT_EQ(target, L"ABCDEF");
}

}  // namespace
