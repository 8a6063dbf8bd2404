/*
 * Wraps one CRL as a context that is created, duplicated and freed only through the CryptoProxy.
 * It loads the CRL from DER or base64 text and answers queries on its next update time, authority
 * key identifier, raw encoding and whether a certificate is revoked at a given time. A copy
 * duplicates the context so each object frees its own reference, while a move hands the pointer
 * over and leaves the source empty. Every query returns false or kRevocationFailure while nothing
 * is loaded.
 */
#include "cms/win_crl.h"

#include <cstring>
#include <ctime>
#include <memory>

#include "provider/win_certificate.h"
#include "util/codec.h"
#include "util/ossl_helpers.h"

namespace plover {

namespace {
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
}  // namespace

// FILETIME counts 100-nanosecond ticks from its own epoch; dividing by 10^7 gives seconds, and
// 11644473600 is the number of seconds between that epoch and the Unix one, so 116444736000000000
// ticks map to 0.
time_t filetimeToUnixTime(const FILETIME& time) {
    uint64_t ticks = static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
    return static_cast<time_t>(ticks / 10000000ull) - 11644473600LL;
}

DatePoint filetimeToDate(const FILETIME& time) {
    time_t t = filetimeToUnixTime(time);
    struct tm tm {};
    // A time gmtime_r cannot convert gives the date 0.
    if (!gmtime_r(&t, &tm)) return 0;
    return makeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

WinCRL::WinCRL(const WinCRL& other) : m_proxy(other.m_proxy) {
    if (other.m_crl) m_crl = m_proxy->CertDuplicateCRLContext(other.m_crl);
}

WinCRL::~WinCRL() {
    if (m_crl) m_proxy->CertFreeCRLContext(m_crl);
}

bool WinCRL::load(const char* data, unsigned length) {
    // A second load on an already loaded object is refused instead of replacing the held context.
    if (m_crl || !data) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    // Input that already parses as a DER SEQUENCE (tag 0x30) is passed on as is; anything else is
    // treated as base64 text.
    if (isDerTlv(bytes, length, 0x30)) {
        m_crl = m_proxy->CertCreateCRLContext(kEncoding, bytes, length);
    } else {
        unsigned n = 0;
        std::unique_ptr<uint8_t[]> decoded(base64DecodeText(data, static_cast<int>(length), &n));
        // Text that decodes to nothing counts as not loaded.
        if (!decoded || n == 0) return false;
        m_crl = m_proxy->CertCreateCRLContext(kEncoding, decoded.get(), n);
    }
    if (!m_crl) return cspFailure(*m_proxy);
    return true;
}

bool WinCRL::operator==(const WinCRL& other) const {
    // Two empty objects never compare equal; loaded ones are equal only when their encodings match
    // byte for byte.
    return m_crl && other.m_crl && m_crl->cbCrlEncoded == other.m_crl->cbCrlEncoded &&
           std::memcmp(m_crl->pbCrlEncoded, other.m_crl->pbCrlEncoded, m_crl->cbCrlEncoded) == 0;
}

bool WinCRL::getNextUpdate(DatePoint* out) const {
    if (!m_crl) return false;
    const FILETIME& next = m_crl->pCrlInfo->NextUpdate;
    // An all-zero FILETIME means the CRL has no next update, which is reported as false rather
    // than as a date.
    if (next.dwHighDateTime == 0 && next.dwLowDateTime == 0) return false;
    *out = filetimeToDate(next);
    return true;
}

bool WinCRL::getAuthorityKeyId(std::vector<uint8_t>* out) const {
    if (!m_crl) return false;
    PCERT_EXTENSION ext = m_proxy->CertFindExtension("2.5.29.35", m_crl->pCrlInfo->cExtension, m_crl->pCrlInfo->rgExtension);
    if (!ext) return false;
    std::vector<uint8_t> decoded;
    // The decoded vector holds the info struct followed by the data its pointers reference, so it
    // must live until KeyId is copied; a result smaller than the struct is rejected before the
    // cast.
    if (!m_proxy->decodeObjectToVector(ext->Value.pbData, ext->Value.cbData, X509_AUTHORITY_KEY_ID2, &decoded) ||
        decoded.size() < sizeof(CERT_AUTHORITY_KEY_ID2_INFO))
        return false;
    const auto* info = reinterpret_cast<const CERT_AUTHORITY_KEY_ID2_INFO*>(decoded.data());
    out->assign(info->KeyId.pbData, info->KeyId.pbData + info->KeyId.cbData);
    return true;
}

bool WinCRL::getEncoded(std::vector<uint8_t>* out) const {
    if (!m_crl || m_crl->cbCrlEncoded == 0) return false;
    out->assign(m_crl->pbCrlEncoded, m_crl->pbCrlEncoded + m_crl->cbCrlEncoded);
    return true;
}

int WinCRL::checkCertificate(IStlCryptoCert& cert, const DatePoint& time) const {
    if (!m_crl) return status::kRevocationFailure;
    std::string der;
    cert.doExport(&der);
    WinCertificate context(reinterpret_cast<const uint8_t*>(der.data()), static_cast<unsigned>(der.size()), m_proxy);
    if (!context.get()) return status::kRevocationFailure;
    DatePoint next = 0;
    // A CRL whose next update lies before the checked time cannot decide the check.
    if (getNextUpdate(&next) && compareDates(&time, &next) > 0) return status::kRevocationFailure;
    // A CRL that does not apply to this certificate is rejected before any entry lookup.
    if (!m_proxy->CertIsValidCRLForCertificate(context.get(), m_crl, 0, nullptr)) return status::kRevocationFailure;
    PCRL_ENTRY entry = nullptr;
    if (!m_proxy->CertFindCertificateInCRL(context.get(), m_crl, 0, nullptr, &entry)) return status::kRevocationFailure;
    // No entry for the certificate means it is not revoked.
    if (!entry) return 0;
    DatePoint revoked = filetimeToDate(entry->RevocationDate);
    // Revoked only when time is at or after the revocation date; a check for an earlier moment
    // still passes.
    return compareDates(&time, &revoked) < 0 ? 0 : status::kCertRevoked;
}

}  // namespace plover
