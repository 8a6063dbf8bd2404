/*
 * Converts between the program's certificate, CRL and OCSP objects and the DER of the
 * certificate-values and revocation-values attributes, using OpenSSL's ASN.1 types for the parsing
 * and writing. It also fetches one CRL over HTTP. The decoders accept a value only when the parse
 * uses up the whole buffer. They append new objects to caller-owned vectors and keep what they
 * appended before a failure, so callers free those entries either way.
 */
#include "enhance/validation_values.h"

#include <openssl/asn1.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <exception>

#include "cms/cades_types.h"
#include "der/tlv.h"
#include "util/diag_log.h"
#include "net/http_client.h"
#include "provider/crypto_proxy.h"
#include "util/ossl_helpers.h"
#include "util/status.h"

namespace plover {

void deleteRevocationPairs(std::vector<RevocationPair*>* pairs) {
    for (RevocationPair* pair : *pairs) delete pair;
    pairs->clear();
}

bool encodeCertificateValues(const std::vector<IStlCryptoCert*>& certs, std::vector<uint8_t>* out) {
    std::vector<uint8_t> content;
    for (IStlCryptoCert* cert : certs) {
        std::string der;
        // A null certificate, a failed export or an empty export makes the whole encoding fail
        // before anything is written to out.
        if (!cert || cert->doExport(&der) != 0 || der.empty()) return false;
        // The raw DER is concatenated, so the SEQUENCE content is every certificate back to back.
        content.insert(content.end(), der.begin(), der.end());
    }
    return derEncodeSequence(content, out);
}

namespace {

using AnySequence = std::unique_ptr<ASN1_SEQUENCE_ANY, void (*)(ASN1_SEQUENCE_ANY*)>;

void freeAnySequence(ASN1_SEQUENCE_ANY* s) { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }

AnySequence decodeAnySequence(const std::vector<uint8_t>& value) {
    const unsigned char* p = value.data();
    // Empty input skips the parser and counts as a failure.
    ASN1_SEQUENCE_ANY* s = value.empty() ? nullptr : d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(value.size()));
    // A parse that stops short of the end means trailing bytes, so the value is rejected.
    if (!s || p != value.data() + value.size()) {
        if (s) freeAnySequence(s);
        opensslFailure();
        return AnySequence(nullptr, freeAnySequence);
    }
    return AnySequence(s, freeAnySequence);
}

}  // namespace

bool decodeCertificateValues(const std::vector<uint8_t>& value, std::vector<IStlCryptoCert*>* certs) {
    AnySequence seq = decodeAnySequence(value);
    if (!seq) return false;
    for (int i = 0; i < sk_ASN1_TYPE_num(seq.get()); ++i) {
        ASN1_TYPE* element = sk_ASN1_TYPE_value(seq.get(), i);
        // A certificate is a SEQUENCE; any other element type ends decoding with false.
        if (ASN1_TYPE_get(element) != V_ASN1_SEQUENCE) return false;
        std::vector<uint8_t> der;
        // The element is turned back into DER bytes, because the certificate object is built from
        // its encoded form.
        if (!encodeAsn1Type(element, &der)) return false;
        auto cert = std::make_unique<StlCryptoCert>();
        try {
            cert->initFromString(std::string(der.begin(), der.end()), kInternalCertVersion);
        } catch (const StlCryptoException& e) {
            logLine("Error while parsing certificate:");
            logLine(e.what());
            return false;
        }
        // Ownership passes to the vector only once the certificate has parsed.
        certs->push_back(cert.release());
    }
    return true;
}

bool encodeRevocationValues(const std::vector<RevocationPair*>& pairs, std::vector<uint8_t>* out) {
    std::unique_ptr<REVOCATION_VALUES, Asn1Free<REVOCATION_VALUES_free>> values(REVOCATION_VALUES_new());
    if (!values) return opensslFailure();
    // Both stacks exist even when empty, so both tagged fields are always written.
    values->crlVals = sk_X509_CRL_new_null();
    values->ocspVals = sk_OCSP_BASICRESP_new_null();
    if (!values->crlVals || !values->ocspVals) return opensslFailure();
    for (const RevocationPair* pair : pairs) {
        if (!pair) continue;
        if (pair->crl) {
            std::vector<uint8_t> der;
            if (!pair->crl->getEncoded(&der)) return false;
            const unsigned char* p = der.data();
            // The CRL is parsed again from its own DER, giving the stack an X509_CRL that it owns.
            X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
            if (!crl) return opensslFailure();
            if (!sk_X509_CRL_push(values->crlVals, crl)) {
                X509_CRL_free(crl);
                return opensslFailure();
            }
        }
        if (pair->ocsp) {
            OCSP_BASICRESP* basic = pair->ocsp->holder().getBasic();
            if (!basic) return false;
            // The holder keeps its basic response, so the stack gets a duplicate.
            auto* copy = static_cast<OCSP_BASICRESP*>(ASN1_item_dup(ASN1_ITEM_rptr(OCSP_BASICRESP), basic));
            if (!copy) return opensslFailure();
            if (!sk_OCSP_BASICRESP_push(values->ocspVals, copy)) {
                OCSP_BASICRESP_free(copy);
                return opensslFailure();
            }
        }
    }
    unsigned char* der = nullptr;
    // A null output pointer makes i2d allocate the buffer, copied into out and then released.
    int length = i2d_REVOCATION_VALUES(values.get(), &der);
    if (length <= 0) return opensslFailure();
    out->assign(der, der + length);
    OPENSSL_free(der);
    return true;
}

bool decodeRevocationValues(const CryptoProxy& proxy, const std::vector<uint8_t>& value,
                            std::vector<OCSPRevocationData*>* ocsps, std::vector<CRLRevocationData*>* crls) {
    const unsigned char* p = value.data();
    std::unique_ptr<REVOCATION_VALUES, Asn1Free<REVOCATION_VALUES_free>> values(
        value.empty() ? nullptr : d2i_REVOCATION_VALUES(nullptr, &p, static_cast<long>(value.size())));
    if (!values || p != value.data() + value.size()) {
        logLine("Wrong format of revocation values attribute");
        return opensslFailure();
    }
    // A field left out decodes as a null stack, which the loop condition skips.
    for (int i = 0; values->crlVals && i < sk_X509_CRL_num(values->crlVals); ++i) {
        std::vector<uint8_t> der;
        if (!encodeX509Crl(sk_X509_CRL_value(values->crlVals, i), &der)) return false;
        WinCRL crl(&proxy);
        // The CRL is loaded from its re-encoded DER through the proxy, and those bytes are kept
        // with it in the record.
        if (!crl.load(der)) return false;
        crls->push_back(new CRLRevocationData(std::move(crl), std::move(der)));
    }
    for (int i = 0; values->ocspVals && i < sk_OCSP_BASICRESP_num(values->ocspVals); ++i) {
        OCSP_BASICRESP* basic = static_cast<OCSP_BASICRESP*>(
            ASN1_item_dup(ASN1_ITEM_rptr(OCSP_BASICRESP), sk_OCSP_BASICRESP_value(values->ocspVals, i)));
        if (!basic) return opensslFailure();
        ocsps->push_back(new OCSPRevocationData(nullptr, basic));
    }
    return true;
}

bool downloadCrl(const std::string& url, std::string* body) {
    try {
        CHttpClient client;
        // The body size is capped at kMaxCrlBody before the request.
        client.setMaxBody(kMaxCrlBody);
        client.fetch(url.c_str(), CHttpClient::GET, std::string(), std::string());
        // The body is taken before the status check, so it is filled even for an error response.
        client.getBody(body, 0);
        if (client.status == 200) return true;
        logLine("Error response from CRL distribution point:");
        logNumber(static_cast<unsigned long>(static_cast<unsigned>(client.status)));
        return false;
    } catch (const std::exception& e) {
        logLine("Exception while downloading CRL:");
        logLine(e.what());
    } catch (...) {
        logLine("Unknown exception while downloading CRL");
    }
    return false;
}

}  // namespace plover
