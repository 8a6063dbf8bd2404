/*
 * Helpers for a formatted local-time string, random strings and a 16-bit CRC. randomString turns
 * its flags into an alphabet and passes it to randomStringFrom, which draws every letter from the
 * calling thread's own engine in threadRandomEngine.
 */
#include "player/utils.h"

#include <ctime>
#include <limits>

namespace player {

std::string currentTimeString(const std::string& format)
{
    char buffer[256];
    std::time_t now = std::time(nullptr);
    std::tm* local = std::localtime(&now);
    if (!local)
        return std::string();
    size_t n = std::strftime(buffer, sizeof buffer, format.c_str(), local);
    // strftime returns 0 both when the result does not fit in 256 bytes and when it is empty, and
    // either way the result is an empty string.
    return n == 0 ? std::string() : std::string(buffer, n);
}

std::mt19937_64& threadRandomEngine()
{
    // Each thread gets its own engine, default-constructed on first use in that thread, so callers
    // need no locking.
    thread_local std::mt19937_64 engine;
    return engine;
}

std::string randomStringFrom(uint64_t length, const std::string& alphabet)
{
    if (alphabet.empty())
        return std::string();
    const uint64_t n = alphabet.size();
    // Rejection sampling keeps every letter equally likely. With n = 10, scaling is
    // 1844674407370955161 and limit is 18446744073709551610, so only the top 6 engine values are
    // redrawn and value / scaling always lands in 0..9.
    const uint64_t scaling = std::numeric_limits<uint64_t>::max() / n;
    const uint64_t limit = n * scaling;
    std::mt19937_64& engine = threadRandomEngine();
    std::string out;
    out.reserve(length);
    for (uint64_t k = 0; k < length; ++k) {
        uint64_t value;
        do {
            value = engine();
        } while (value >= limit);
        out += alphabet[value / scaling];
    }
    return out;
}

std::string randomString(int length, int flags)
{
    std::string alphabet;
    // Only bit 0 of flags adds letters. Without it the alphabet stays empty and randomStringFrom
    // returns an empty string.
    if (flags & 1)
        alphabet = "0123456789";
    if (length <= 0)
        return std::string();
    return randomStringFrom(static_cast<uint64_t>(length), alphabet);
}

uint16_t crc16ShiftIn(const void* data, size_t n)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // The register starts at 0 and takes in each byte high bit first. Whenever a 1 falls out of
    // the top, 0x1021 is XORed in, and no final XOR follows.
    uint16_t reg = 0;
    for (size_t i = 0; i < n; ++i) {
        for (int b = 7; b >= 0; --b) {
            bool top = (reg & 0x8000) != 0;
            reg = static_cast<uint16_t>((reg << 1) | ((p[i] >> b) & 1));
            if (top)
                reg ^= 0x1021;
        }
    }
    return reg;
}

} // namespace player
