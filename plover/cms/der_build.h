#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plover::derb {

// Small DER writers for the CMS attribute values the library builds itself.
std::string tlv(uint8_t tag, const std::string& content);
std::string sequence(const std::string& content);
std::string octets(const uint8_t* data, size_t length);
inline std::string octets(const std::vector<uint8_t>& data) { return octets(data.data(), data.size()); }
// Raises 0x80091002 for a text that is no dotted OID.
std::string oid(const std::string& dotted);
// AlgorithmIdentifier with its parameters left out.
std::string algorithm(const std::string& dotted);
// UTCTime for 1950..2049, GeneralizedTime from 2050 on, whole seconds.
std::string time(int64_t unixSeconds);

}  // namespace plover::derb
