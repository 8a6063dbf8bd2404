#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace player {

// Current local time formatted by strftime (256-byte limit); empty when nothing fits.
std::string currentTimeString(const std::string& format);

// The calling thread's engine, default-seeded on first use.
std::mt19937_64& threadRandomEngine();

// `length` characters drawn uniformly from `alphabet`; empty for an empty alphabet.
std::string randomStringFrom(uint64_t length, const std::string& alphabet);

// Flag bit 0 selects the decimal digits; without it the result is empty.
std::string randomString(int length, int flags);

// CRC with a zero register, polynomial 0x1021, no trailing zero bytes shifted in.
uint16_t crc16ShiftIn(const void* data, size_t n);

} // namespace player
