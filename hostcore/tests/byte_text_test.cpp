#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "byte_text.h"

using bytetext::Refusal;

namespace {

const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The rule written plainly, apart from the decoder: CR and LF dropped; what is left is letters
// in whole groups of four, the last of which may end in "=" or "==". `ok` false on refusal.
std::string referenceDecode(const std::string& text, bool* ok)
{
    std::string s;
    for (char c : text)
        if (c != '\r' && c != '\n')
            s += c;
    *ok = false;
    size_t pad = 0;
    while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=')
        ++pad;
    if (s.size() % 4 != 0 || (pad > 0 && s.size() % 4 == 0 && (s.size() - pad) % 4 < 2))
        return {};
    for (size_t i = 0; i < s.size() - pad; ++i)
        if (kAlphabet.find(s[i]) == std::string::npos)
            return {};
    std::string out;
    for (size_t i = 0; i < s.size(); i += 4) {
        uint32_t n = 0;
        for (size_t k = 0; k < 4; ++k)
            n = n << 6 | (s[i + k] == '=' ? 0u : static_cast<uint32_t>(kAlphabet.find(s[i + k])));
        out += static_cast<char>(n >> 16);
        if (s[i + 2] != '=')
            out += static_cast<char>(n >> 8);
        if (s[i + 3] != '=')
            out += static_cast<char>(n);
    }
    *ok = true;
    return out;
}

std::u16string widen(const std::string& text)
{
    std::u16string out;
    for (unsigned char c : text)
        out += static_cast<char16_t>(c);
    return out;
}

// Decodes the text as bytes, as UTF-16 units, and as UTF-16 units into a block of its own, which
// must agree.
bytetext::Decoded decodeAll(const std::string& text, std::string& out)
{
    const bytetext::Decoded d = bytetext::decodeBase64(text.data(), text.size(), out);
    std::string units;
    const std::u16string u = widen(text);
    const bytetext::Decoded du = bytetext::decodeBase64(u.data(), u.size(), units);
    EXPECT_EQ(du.refusal, d.refusal);
    EXPECT_EQ(units, out);
    std::string block(bytetext::decodedCapacity(u.size()), '\0');
    const bytetext::Decoded dw =
        bytetext::decodeBase64(u.data(), u.size(), reinterpret_cast<unsigned char*>(&block[0]));
    EXPECT_EQ(dw.refusal, d.refusal);
    if (dw) {
        EXPECT_EQ(block.substr(0, dw.bytes), out);
    }
    return d;
}

}  // namespace

TEST(ByteText, DecodesWholeTextsAndRefusesTheRest)
{
    const std::string abc = "YWJj", def = "ZGVm";
    struct Case {
        std::string text;
        Refusal refusal;
        std::string bytes;
    };
    const Case cases[] = {
        {"", Refusal::none, ""},
        {"\r\n", Refusal::none, ""},
        {abc + def, Refusal::none, "abcdef"},
        {"YQ==", Refusal::none, "a"},
        {"YWI=", Refusal::none, "ab"},
        {"Y\r\nW\nJj\r", Refusal::none, "abc"},
        {"YQ=\r\n=", Refusal::none, "a"},
        {"YR==", Refusal::none, "a"},  // bits past the data are not judged
        // Separators at a group boundary and inside a group.
        {abc + " " + def, Refusal::foreignCharacter, ""},
        {"YW Jj", Refusal::foreignCharacter, ""},
        {abc + "\t" + def, Refusal::foreignCharacter, ""},
        {abc + std::string(1, '\0') + def, Refusal::foreignCharacter, ""},
        {abc + "\xC2\xA0" + def, Refusal::foreignCharacter, ""},
        {abc + "!" + def, Refusal::foreignCharacter, ""},
        {abc + "*" + def, Refusal::foreignCharacter, ""},
        {abc + "-_", Refusal::foreignCharacter, ""},  // the URL alphabet is not this one
        {abc + "=" + def, Refusal::misplacedPadding, ""},
        {abc + "==" + def, Refusal::misplacedPadding, ""},
        {"YQ==" + def, Refusal::misplacedPadding, ""},
        {"YW=j", Refusal::misplacedPadding, ""},
        {"Y===", Refusal::misplacedPadding, ""},
        {"=", Refusal::misplacedPadding, ""},
        {abc + "=", Refusal::misplacedPadding, ""},
        {abc + "==", Refusal::misplacedPadding, ""},
        {"YQ===", Refusal::misplacedPadding, ""},
        // A trailing character and unpadded ends.
        {abc + "!", Refusal::foreignCharacter, ""},
        {abc + "Z", Refusal::unfinishedGroup, ""},
        {"YQ", Refusal::unfinishedGroup, ""},
        {"YQ=", Refusal::unfinishedGroup, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        bool ok = false;
        const std::string expected = referenceDecode(c.text, &ok);
        EXPECT_EQ(ok, c.refusal == Refusal::none);
        EXPECT_EQ(expected, c.bytes);
        std::string out = "left over";
        const bytetext::Decoded d = decodeAll(c.text, out);
        EXPECT_EQ(d.refusal, c.refusal);
        EXPECT_EQ(out, c.bytes);
    }
}

// Wide units are judged whole: one whose low byte is a letter is still foreign.
TEST(ByteText, WideUnitsBeyondOneByteAreForeign)
{
    for (char16_t unit : {char16_t(0x00A0), char16_t(0x0141), char16_t(0x4159), char16_t(0xFF21)}) {
        std::u16string text = u"YWJj";
        text.insert(text.begin() + 2, unit);
        text += u"ZGVm";
        std::string out;
        EXPECT_EQ(bytetext::decodeBase64(text.data(), text.size(), out).refusal, Refusal::foreignCharacter) << unit;
        EXPECT_TRUE(out.empty());
    }
}

// Texts built from the characters that steer the decoder (letters, padding, line breaks, foreign
// bytes) in every position of a group, long enough for the fast paths to be taken, left and
// re-entered.
static std::vector<std::string> generatedTexts(unsigned seed, int count)
{
    std::mt19937 random(seed);
    const std::string pieces[] = {"QUJD", "QUJDRUZH", "=", "==", "\r\n", "\n", "!", "\xD0\xB6", "A", "AB", "+/9z", " "};
    std::vector<std::string> texts = {std::string(4096, 'A'), std::string(4096, 'A') + "QQ==",
                                      std::string(4096, 'A') + "QQ==QUJD", std::string(4095, 'A') + "="};
    for (int n = 0; n < count; ++n) {
        std::string text;
        const int parts = static_cast<int>(random() % 40);
        for (int i = 0; i < parts; ++i) {
            // Mostly whole groups, so that many texts decode.
            const size_t pick = random() % 4 == 0 ? random() % std::size(pieces) : random() % 2;
            text += pieces[pick];
        }
        texts.push_back(text);
    }
    return texts;
}

TEST(ByteText, AgreesWithThePlainRuleOnGeneratedTexts)
{
    const std::vector<std::string> texts = generatedTexts(18, 3000);
    size_t accepted = 0;
    for (const std::string& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text.substr(0, 120)));
        bool ok = false;
        const std::string expected = referenceDecode(text, &ok);
        std::string out;
        const bytetext::Decoded d = decodeAll(text, out);
        ASSERT_EQ(static_cast<bool>(d), ok);
        ASSERT_EQ(out, expected);
        accepted += ok;
    }
    EXPECT_GT(accepted, texts.size() / 10);
}

// Long runs of letters are decoded a block of 32 characters at a time: every byte value at every
// position of such blocks must be judged as the plain rule has it.
TEST(ByteText, EveryByteInEveryPositionOfABlock)
{
    std::string base;
    for (size_t i = 0; i < 100; ++i)
        base += kAlphabet[(i * 37) % 64];
    for (size_t length : {64, 96, 100}) {
        for (size_t at = 0; at < length; ++at) {
            for (int c = 0; c < 256; ++c) {
                std::string text = base.substr(0, length);
                text[at] = static_cast<char>(c);
                bool ok = false;
                const std::string expected = referenceDecode(text, &ok);
                std::string out;
                const bytetext::Decoded d = bytetext::decodeBase64(text.data(), text.size(), out);
                ASSERT_EQ(static_cast<bool>(d), ok) << length << " at " << at << " byte " << c;
                ASSERT_EQ(out, expected) << length << " at " << at << " byte " << c;
            }
        }
    }
}

// Decoding over the text itself (the output starting at the text) gives the bytes a separate
// output gets: the add-in host decodes long byte blocks inside the frame they came in.
TEST(ByteText, DecodesInPlace)
{
    std::string text;
    for (size_t i = 0; i < 100000; ++i) {
        text += kAlphabet[(i * 131 + i / 7) % 64];
        if (i % 64 == 63)
            text += "\r\n";
    }
    text += "QQ==";
    std::string separate;
    ASSERT_TRUE(bytetext::decodeBase64(text.data(), text.size(), separate));
    std::string block = text + std::string(3, '\0');
    const bytetext::Decoded d =
        bytetext::decodeBase64(block.data(), text.size(), reinterpret_cast<unsigned char*>(&block[0]));
    ASSERT_TRUE(d);
    EXPECT_EQ(block.substr(0, d.bytes), separate);
}

// Decoded through a small buffer a piece at a time: the verdict and bytes of decoding the text
// whole, groups and line ends cut by the pieces' ends anywhere, nothing written past the buffer,
// and nothing handed over from a text refused, however late in it the fault stands.
TEST(ByteText, DecodesInPiecesThroughASmallBuffer)
{
    std::vector<std::string> texts = generatedTexts(90, 1500);
    std::string lined;
    for (size_t i = 0; i < 20000; ++i) {
        lined += kAlphabet[(i * 131 + i / 7) % 64];
        if (i % 76 == 75)
            lined += i % 152 == 151 ? "\r\n" : "\n";
    }
    texts.push_back(lined + "QQ==");
    texts.push_back(lined + "QUI=\r\n");
    for (const char* end : {"Q", "QQ=", "QQ==QUJD", "!QUJD", " ", "QUJD=", "Q\r\nQ"})
        texts.push_back(lined + end);
    for (size_t room : {bytetext::kLeastPieceRoom, size_t(67), size_t(100), size_t(4096)}) {
        for (const std::string& text : texts) {
            SCOPED_TRACE(testing::Message() << "room " << room << " " << testing::PrintToString(text.substr(0, 80))
                                            << " (" << text.size() << " characters)");
            std::string whole;
            const bytetext::Decoded expected = bytetext::decodeBase64(text.data(), text.size(), whole);
            std::string buffer(room + 16, '\x5A');
            std::string handed;
            const bytetext::Decoded d = bytetext::decodeBase64InPieces(
                text.data(), text.size(), reinterpret_cast<unsigned char*>(&buffer[0]), room,
                [&](const unsigned char* bytes, size_t count) {
                    ASSERT_LE(count, room);
                    handed.append(reinterpret_cast<const char*>(bytes), count);
                });
            ASSERT_EQ(d.refusal, expected.refusal);
            ASSERT_EQ(buffer.substr(room), std::string(16, '\x5A'));
            if (d) {
                ASSERT_EQ(d.bytes, whole.size());
                ASSERT_EQ(handed, whole);
            } else {
                ASSERT_EQ(handed, "");
            }
        }
    }
}
