#pragma once

#include <openssl/pkcs7.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "certs/stl_crypto_cert.h"
#include "util/date_point.h"

namespace plover {

class CryptoServices;

namespace status {
constexpr int kNoTimestampAnswer = static_cast<int>(0xFFF12FE8);       // no server answered
constexpr int kTimestampUnusable = static_cast<int>(0xF14F0005);       // answers, but no usable token
constexpr int kTimestampTokenInvalid = static_cast<int>(0xFFF12FE5);   // a token that does not verify
}  // namespace status

extern const char* const kTimestampQueryType;  // "application/timestamp-query"
extern const char* const kTimestampReplyType;  // "application/timestamp-reply"

// The RFC 3161 client. Tokens are CMS SignedData over a TSTInfo; every output certificate
// replaces (and deletes) the object the pointer held.

// A DER TimeStampReq over the digest of `data` with the digest `hashOid`, a random 64-bit nonce
// and certReq set. False for empty data or a digest no provider computes.
bool makeTimestampRequest(CryptoServices& manager, const std::vector<uint8_t>& data, const std::string& hashOid,
                          std::vector<uint8_t>& request);

// Asks the servers in the order of the download history (fastest first, failed last) until one
// gives a token that passes checkTimestampResponse; answers that fail the checks make the next
// server be asked. Raises 0xFFF12FE8 when no server answered (or there are none), 0xF14F0005
// when answers came but none was usable.
bool requestTimestamp(CryptoServices& manager, const std::vector<uint8_t>& request, std::list<std::string>& urls,
                      std::vector<uint8_t>& token, IStlCryptoCert*& tsaCertificate);

// One POST to one server: true with the body when it answered 200 with exactly the reply
// content type; otherwise false with `response` empty (reasons go to the debug log).
bool sendTimestampRequest(const std::vector<uint8_t>& request, const char* url, std::vector<uint8_t>& response);

// The answer is granted (or granted with modifications), its TSTInfo has version 1, the request's
// message imprint and nonce, and its token verifies (verifyTimestampToken). False otherwise;
// raises 0xFFF12FE5 from the token check.
bool checkTimestampResponse(CryptoServices& manager, const std::vector<uint8_t>& request,
                            const std::vector<uint8_t>& response, std::vector<uint8_t>& token,
                            IStlCryptoCert*& tsaCertificate);

// readOnly: the signer's certificate as the message finds it, nothing checked. Otherwise the
// token's signature is verified over its TSTInfo, and the signer's certificate must carry a
// critical extended key usage with id-kp-timeStamping and chain to a trusted root at the token's
// genTime. Raises 0xFFF12FE5 when any of it fails; true otherwise (false when the token does not
// encode).
bool verifyTimestampToken(CryptoServices& manager, PKCS7* token, IStlCryptoCert*& tsaCertificate,
                          std::vector<uint8_t>* tokenBytes, bool readOnly);

// The token's imprint algorithm, imprint and genTime, after verifyTimestampToken.
bool parseTimestampToken(CryptoServices& manager, const std::vector<uint8_t>& token, std::string& hashOid,
                         std::vector<uint8_t>& imprint, DatePoint& generationTime, IStlCryptoCert*& tsaCertificate,
                         bool readOnly);

}  // namespace plover
