/*
 * Supports the path records (byte buffers, per-certificate status entries and the chain that owns
 * them) and small helpers used by the searches: byte comparison, DER lookups by path and names for
 * log lines. Each entry frees its own certificate, CRL and OCSP evidence. The setters free the old
 * value only when it is replaced by a different one.
 */
#include "path/cert_status.h"

#include <cstring>

#include "der/der_path.h"
#include "der/tlv.h"
#include "util/diag_log.h"

namespace plover {

// A zero length still allocates one byte, so data is never null and the delete[] in the destructor
// always matches this allocation.
CBuffer::CBuffer(const uint8_t* bytes, uint32_t length) : owns(true), size(length), data(new uint8_t[length ? length : 1]) {
    if (length) std::memcpy(data, bytes, length);
}

CBuffer::~CBuffer() {
    if (owns && data) delete[] data;
}

CCertStatusInfo::CCertStatusInfo(CryptoProxy* p, const uint8_t* der, unsigned length) : proxy(p) {
    if (der && length)
        certificate = proxy->CertCreateCertificateContext(X509_ASN_ENCODING, der, length);
}

CCertStatusInfo::~CCertStatusInfo() {
    delete ocsp;
    if (crl) proxy->CertFreeCRLContext(crl);
    if (certificate) proxy->CertFreeCertificateContext(certificate);
}

void CCertStatusInfo::setCrl(PCCRL_CONTEXT value) {
    // Setting the same CRL again keeps it alive; a different one frees the old one, and the entry
    // now owns the new one.
    if (crl && crl != value) proxy->CertFreeCRLContext(crl);
    crl = value;
}

void CCertStatusInfo::setOcsp(CBuffer* evidence) {
    if (ocsp != evidence) delete ocsp;
    ocsp = evidence;
}

void CertStatusChain::clear() {
    // Deletes the entries before dropping their pointers; the destructor relies on this.
    for (CCertStatusInfo* entry : *this) delete entry;
    std::list<CCertStatusInfo*>::clear();
}

bool sameBytes(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength) {
    // Zero lengths compare equal without memcmp, so null pointers with length zero are also equal.
    return aLength == bLength && (aLength == 0 || std::memcmp(a, b, aLength) == 0);
}

bool sameBlob(const CRYPT_DATA_BLOB& a, const CRYPT_DATA_BLOB& b) { return sameBytes(a.pbData, a.cbData, b.pbData, b.cbData); }

bool derAt(const uint8_t* data, size_t length, const char* path, const uint8_t** tlv, size_t* tlvLength) {
    size_t at = 0, co = 0, cl = 0;
    if (!data || !findDerPath(reinterpret_cast<const char*>(data), 0, length, path, &at, &co, &cl)) return false;
    *tlv = data + at;
    *tlvLength = co + cl - at;
    return true;
}

bool derContentAt(const uint8_t* data, size_t length, const char* path, const uint8_t** content,
                  size_t* contentLength) {
    size_t at = 0, co = 0, cl = 0;
    if (!data || !findDerPath(reinterpret_cast<const char*>(data), 0, length, path, &at, &co, &cl)) return false;
    *content = data + co;
    *contentLength = cl;
    return true;
}

// The comparison is signed, so a level with its top bit set counts as below every nonnegative
// level.
bool logLevelAbove(uint32_t level) { return static_cast<int32_t>(g_logLevel) > static_cast<int32_t>(level); }

std::string nameForLog(const uint8_t* nameTlv, size_t length, unsigned flags) {
    std::string out;
    if (!logLevelAbove(15) || !nameTlv) return out;
    size_t co = 0, cl = 0;
    // Only the Name SEQUENCE's content is passed to derNameToText; a header that does not parse
    // yields "".
    if (parseTlvHeader(reinterpret_cast<const char*>(nameTlv), 0, length, &co, &cl) == 0) return out;
    derNameToText(nameTlv + co, static_cast<unsigned>(cl), flags, &out);
    return out;
}

std::string subjectForLog(PCCERT_CONTEXT cert, unsigned flags) {
    if (!cert || !cert->pCertInfo) return "";
    return nameForLog(cert->pCertInfo->Subject.pbData, cert->pCertInfo->Subject.cbData, flags);
}

std::string issuerForLog(PCCERT_CONTEXT cert, unsigned flags) {
    if (!cert || !cert->pCertInfo) return "";
    return nameForLog(cert->pCertInfo->Issuer.pbData, cert->pCertInfo->Issuer.cbData, flags);
}

}  // namespace plover
