#pragma once

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <vector>

#include "util/date_point.h"

namespace plover {

// Thin DER helpers over OpenSSL: true on success; on failure OpenSSL's error queue is drained
// (opensslFailure) and the result is false.
bool encodeX509(X509* cert, std::vector<uint8_t>* out);
bool encodeX509Crl(X509_CRL* crl, std::vector<uint8_t>* out);
bool encodeAsn1Type(ASN1_TYPE* value, std::vector<uint8_t>* out);
bool encodeDerInteger(int64_t value, std::vector<uint8_t>* out);
// Dotted text only; names such as "sha1" are refused.
bool encodeDerOid(const std::string& dotted, std::vector<uint8_t>* out);
// Raises 0x80093103 for a header that does not parse or a content running past the end.
bool getDerContentRange(const std::vector<uint8_t>& der, size_t* headerLength, long* contentLength);
// The data begin with one whole TLV (trailing bytes allowed); tag 0 accepts any tag, otherwise the
// tag bytes packed big-endian must equal it.
bool isDerTlv(const uint8_t* data, unsigned length, unsigned tag);
// Raises 0x80091002 when the text names no object.
void setAlgorithmOid(X509_ALGOR* algorithm, const std::string& oid);
X509_ALGOR* newAlgorithmIdentifier(const std::string& oid);
bool asn1ObjectToOid(const ASN1_OBJECT* object, std::string* out);
bool asn1TimeToDate(const ASN1_TIME* time, DatePoint* out);
time_t dateToTimeT(DatePoint date);
void dateToFields(DatePoint date, int fields[6]);
int compareDates(const DatePoint* a, const DatePoint* b);
bool opensslFailure();

template <typename T>
void clearOwnedPointerList(std::list<T*>& list) {
    for (T* item : list) delete item;
    list.clear();
}

}  // namespace plover
