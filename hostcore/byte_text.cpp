#include "byte_text.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

#ifdef __x86_64__
#include <immintrin.h>
#endif

namespace bytetext {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// What one character is to the decoder: its value, or one of these.
constexpr unsigned char kPad = 64;
constexpr unsigned char kLineBreak = 65;
constexpr unsigned char kForeign = 66;
// A group of four characters at once: each table holds a character's six bits already in place,
// and kBadGroup for anything but the 64 letters, so one test tells whether the group needs the
// careful path.
constexpr std::uint32_t kBadGroup = 0x80000000u;

struct Tables {
    unsigned char value[256];
    std::uint32_t shifted[4][256];
    Tables()
    {
        for (auto& v : value)
            v = kForeign;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
        value['='] = kPad;
        value['\r'] = kLineBreak;
        value['\n'] = kLineBreak;
        for (int k = 0; k < 4; ++k)
            for (int c = 0; c < 256; ++c)
                shifted[k][c] = value[c] < 64 ? static_cast<std::uint32_t>(value[c]) << (18 - 6 * k) : kBadGroup;
    }
};

const Tables& tables()
{
    static const Tables t;
    return t;
}

// A unit as a table index: wide units beyond one byte read as NUL, which is foreign.
template <class Unit>
inline unsigned index(Unit u)
{
    const auto c = static_cast<std::make_unsigned_t<Unit>>(u);
    if constexpr (sizeof(Unit) == 1)
        return c;
    else
        return c < 256 ? static_cast<unsigned>(c) : 0u;
}

#ifdef __x86_64__
bool haveWideDecode()
{
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

// Decodes blocks of 32 characters into 24 bytes each, while every character of a block is one of
// the 64 letters; the characters taken (whole blocks). A block's characters are checked by their
// two halves (a byte's upper and lower four bits, through two tables whose entries share a bit
// only for characters outside the alphabet), turned into their six-bit values by an offset the
// upper half chooses ('/' apart), and packed.
__attribute__((target("avx2"))) std::size_t decodeBlocksWide(const unsigned char* s, std::size_t length,
                                                             unsigned char* out)
{
    const __m256i lutLow = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                            0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                            0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lutHigh = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                             0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                             0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                             -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i slash = _mm256_set1_epi8('/');
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                           10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    std::size_t i = 0;
    std::size_t w = 0;
    for (; i + 32 <= length; i += 32, w += 24) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        const __m256i high = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
        const __m256i low = _mm256_and_si256(v, nibble);
        const __m256i highBits = _mm256_shuffle_epi8(lutHigh, high);
        const __m256i lowBits = _mm256_shuffle_epi8(lutLow, low);
        // Bytes from 0x80 are refused on their own: their upper half alone says nothing of them.
        if (!_mm256_testz_si256(lowBits, highBits) || _mm256_movemask_epi8(v) != 0)
            break;
        const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(_mm256_cmpeq_epi8(v, slash), high));
        const __m256i values = _mm256_add_epi8(v, roll);
        const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
        const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, order), lanes);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), _mm256_castsi256_si128(packed));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + w + 16), _mm256_extracti128_si256(packed, 1));
    }
    return i;
}
#endif

// Where the decoder stands between two pieces of one text.
struct GroupState {
    int p = 0;  // place in the current group of four
    int q = 0;  // '=' seen; the text is complete once a group holding one is
    std::uint32_t group = 0;
};

// Decodes the next `length` units of a text into `out`, going on from `state`: what a piece
// leaves unfinished (a group cut by its end, padding seen) carries into the next. The bytes
// written; a refusal as soon as one is certain. The text's end is checked by the caller.
template <class Unit>
Decoded decodePiece(GroupState& state, const Unit* s, std::size_t length, unsigned char* out)
{
    const Tables& t = tables();
    Decoded result;
    std::size_t written = 0;
    int& p = state.p;
    int& q = state.q;
    std::uint32_t& group = state.group;
    std::size_t i = 0;
    while (i < length) {
        // Whole groups of plain letters, the bulk of any text.
        if (p == 0 && q == 0) {
#ifdef __x86_64__
            if constexpr (sizeof(Unit) == 1) {
                // written + 24 <= (i + 32) / 4 * 3: inside the output's capacity.
                if (length - i >= 64 && haveWideDecode()) {
                    const std::size_t taken =
                        decodeBlocksWide(reinterpret_cast<const unsigned char*>(s) + i, length - i, out + written);
                    i += taken;
                    written += taken / 4 * 3;
                }
            }
#endif
            // Each group is stored as four bytes, the fourth written over by the next group:
            // written + 4 <= length / 4 * 3 + 1 stays inside the output's capacity.
            while (i + 4 <= length) {
                const std::uint32_t g = t.shifted[0][index(s[i])] | t.shifted[1][index(s[i + 1])] |
                                        t.shifted[2][index(s[i + 2])] | t.shifted[3][index(s[i + 3])];
                if (g & kBadGroup)
                    break;
                const std::uint32_t bytes = __builtin_bswap32(g << 8);
                std::memcpy(out + written, &bytes, 4);
                written += 3;
                i += 4;
            }
            if (i == length)
                break;
        }
        // One character at a time: line ends, padding, the end of a group, anything foreign.
        const unsigned char v = t.value[index(s[i++])];
        if (v == kLineBreak)
            continue;
        if (v == kForeign) {
            result.refusal = Refusal::foreignCharacter;
            return result;
        }
        if (v == kPad) {
            // Only the third and fourth places of the last group take it.
            if (p < 2) {
                result.refusal = Refusal::misplacedPadding;
                return result;
            }
            ++q;
        } else if (q > 0) {
            // A letter after padding: the padding was not at the end.
            result.refusal = Refusal::misplacedPadding;
            return result;
        }
        group = (group << 6) | (v == kPad ? 0u : v);
        if (++p == 4) {
            out[written++] = static_cast<unsigned char>(group >> 16);
            if (q < 2)
                out[written++] = static_cast<unsigned char>(group >> 8);
            if (q < 1)
                out[written++] = static_cast<unsigned char>(group);
            group = 0;
            p = 0;
        }
    }
    result.bytes = written;
    return result;
}

template <class Unit>
Decoded decodeUnits(const Unit* s, std::size_t length, unsigned char* out)
{
    GroupState state;
    Decoded result = decodePiece(state, s, length, out);
    if (result && state.p != 0)
        return Decoded{0, Refusal::unfinishedGroup};
    return result;
}

template <class Unit>
Decoded decodeToString(const Unit* text, std::size_t length, std::string& out)
{
    out.resize(decodedCapacity(length));
    const Decoded d = decodeUnits(text, length, reinterpret_cast<unsigned char*>(&out[0]));
    if (d)
        out.resize(d.bytes);
    else
        std::string().swap(out);
    return d;
}

}  // namespace

Decoded decodeBase64InPieces(const char* text, std::size_t length, unsigned char* buffer, std::size_t room,
                             const std::function<void(const unsigned char*, std::size_t)>& take)
{
    // A piece of n characters, after up to three carried from the one before, fills at most
    // decodedCapacity(n + 3) bytes.
    const std::size_t piece = (room - 6) / 3 * 4 - 3;
    // Twice over the text: once to judge it, keeping nothing; then for its bytes.
    for (const bool handing : {false, true}) {
        GroupState state;
        std::size_t total = 0;
        for (std::size_t at = 0; at < length;) {
            const std::size_t n = length - at < piece ? length - at : piece;
            const Decoded d = decodePiece(state, text + at, n, buffer);
            if (!d)
                return d;
            if (handing && d.bytes > 0)
                take(buffer, d.bytes);
            total += d.bytes;
            at += n;
        }
        if (state.p != 0)
            return Decoded{0, Refusal::unfinishedGroup};
        if (handing)
            return Decoded{total, Refusal::none};
    }
    return Decoded{};
}

Decoded decodeBase64(const char* text, std::size_t length, unsigned char* out)
{
    return decodeUnits(text, length, out);
}

Decoded decodeBase64(const char16_t* text, std::size_t length, unsigned char* out)
{
    return decodeUnits(text, length, out);
}

Decoded decodeBase64(const char* text, std::size_t length, std::string& out)
{
    return decodeToString(text, length, out);
}

Decoded decodeBase64(const char16_t* text, std::size_t length, std::string& out)
{
    return decodeToString(text, length, out);
}

}  // namespace bytetext
