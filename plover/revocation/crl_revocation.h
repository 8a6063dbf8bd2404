#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "certs/stl_crypto_cert.h"
#include "cms/win_crl.h"
#include "revocation/revocation_data.h"
#include "util/date_point.h"

namespace plover {

class CryptoServices;

// Whether a CRL is the issuer's and current: its signature verifies with the issuer's key, its
// issuer is the issuer certificate's subject (and its authority key identifier, when present,
// the issuer's subject key identifier), and thisUpdate <= time < nextUpdate within
// kEvidenceSkewSeconds (time 0: now; without a nextUpdate, thisUpdate + evidenceMaxAgeSeconds()
// stands for it). crlDer is DER. 0 when usable, else 0x80090006 (signature), 0x80092009 (another
// issuer), 0x800B0101 (not current), 0x80092FF9 (does not parse).
int checkCrlEvidence(CryptoServices& manager, const std::string& crlDer, const StlCryptoCert& issuer, DatePoint time);

// The thisUpdate of a CRL in DER; 0 when it does not parse.
DatePoint crlThisUpdate(const std::string& crlDer);

// One CRL as revocation evidence: the provider's CRL context and the bytes it arrived in.
class CRLRevocationData : public IRevocationData {
public:
    CRLRevocationData(WinCRL&& crl, std::vector<uint8_t>&& bytes) : m_crl(std::move(crl)), m_bytes(std::move(bytes)) {}
    CRLRevocationData(WinCRL&& crl, const char* data, size_t size)
        : m_crl(std::move(crl)), m_bytes(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + size) {}

    const WinCRL& crl() const { return m_crl; }
    const std::vector<uint8_t>& bytes() const { return m_bytes; }
    // The DER the provider holds (not the text it may have been loaded from).
    bool getEncoded(std::vector<uint8_t>* out) const { return m_crl.getEncoded(out); }

    // CrlValidatedID { crlHash, CrlIdentifier { issuer, thisUpdate, crlNumber if any } }.
    bool addReference(CryptoServices& manager, const std::string& hashOid, CRL_OCSP_REF* ref) override;
    int getKind() const override { return 1; }
    // The crl alternative holding the CertificateList.
    CMS_REVOCATION_INFO_CHOICE_Velmora* toRevocationInfoChoice() const override;

private:
    WinCRL m_crl;
    std::vector<uint8_t> m_bytes;
};

}  // namespace plover
