/*
 * Wraps a CryptoAPI message handle reached through a CryptoProxy. decode opens the handle from DER
 * or base64 text, and the getters read message parameters with the two-call size-then-data
 * pattern. Signer certificates are found through a SignerCertificateIndex built lazily from the
 * message's certificates; it is dropped whenever the handle or its certificate set changes.
 * Attribute queries all go through forEachAttribute and a visitor. Edits go through
 * CryptMsgControl, and getEncoded decodes the produced message again so later reads see the edits.
 */
#include "cms/cms_message.h"

#include <openssl/asn1.h>

#include <cstring>

#include "cms/der_build.h"
#include "cms/signer_certificate.h"
#include "util/diag_log.h"
#include "provider/key_containers.h"
#include "provider/win_certificate.h"
#include "util/codec.h"
#include "util/ossl_helpers.h"
#include "util/status.h"

namespace plover {

namespace {

// Every decode and open call passes both X.509 and PKCS #7 encodings.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

}  // namespace

// The first call only asks for the size. Results under 16 bytes raise kStructTooSmall. The decoded
// structure lives inside out, so *structure is valid only while out is neither resized nor freed.
bool decodeObject(const CryptoProxy& proxy, const uint8_t* data, unsigned length, LPCSTR structType, DWORD flags,
                  std::vector<uint8_t>& out, void** structure) {
    DWORD size = 0;
    if (!proxy.CryptDecodeObject(kEncoding, structType, data, length, flags, nullptr, &size))
        return cspFailure(proxy);
    if (size < 16) {
        logLine("Error on decoding struct with type: ");
        throw StlCryptoException(status::kStructTooSmall);
    }
    out.resize(size);
    if (!proxy.CryptDecodeObject(kEncoding, structType, data, length, flags, out.data(), &size))
        return cspFailure(proxy);
    // The second call may report fewer bytes than the first, so out is shrunk to match.
    out.resize(size);
    if (structure) *structure = out.data();
    return true;
}

// Builds SEQUENCE { OID, SET { values } } by joining each value's raw bytes in order, so each
// value must already be DER. For example, OID 1.2.3 with the value 04 01 AA gives 30 09 06 02 2A
// 03 31 03 04 01 AA. A null OID or a builder failure raises kAttributeEncoding.
std::vector<uint8_t> encodeAttribute(const CRYPT_ATTRIBUTE& attribute) {
    if (!attribute.pszObjId) throw StlCryptoException(status::kAttributeEncoding);
    std::string values;
    for (DWORD i = 0; i < attribute.cValue; ++i)
        values.append(reinterpret_cast<const char*>(attribute.rgValue[i].pbData), attribute.rgValue[i].cbData);
    std::string der;
    try {
        der = derb::sequence(derb::oid(attribute.pszObjId) + derb::tlv(0x31, values));
    } catch (const StlCryptoException&) {
        throw StlCryptoException(status::kAttributeEncoding);
    }
    return std::vector<uint8_t>(der.begin(), der.end());
}

// With whole set, the result is the entire attribute DER; otherwise it is only the first value. An
// attribute without values gives false, which the visitors below turn into a stop with failure.
bool extractAttribute(const CRYPT_ATTRIBUTE& attribute, bool whole, std::vector<uint8_t>& out) {
    if (whole) {
        out = encodeAttribute(attribute);
        return true;
    }
    if (attribute.cValue == 0) return false;
    out.assign(attribute.rgValue[0].pbData, attribute.rgValue[0].pbData + attribute.rgValue[0].cbData);
    return true;
}

// Any open message is closed first. The handle is opened as detached, and all bytes go in through
// one final update. Input that is not a DER SEQUENCE is tried as base64 text; when that yields
// nothing, the original bytes are passed on as they are.
bool CMSMessage::decode(const char* data, int length) {
    close();
    m_handle = m_proxy->CryptMsgOpenToDecode(kEncoding, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
    if (!m_handle) {
        cspFailure(*m_proxy);
        throw StlCryptoException(status::kMessageOpen);
    }
    std::unique_ptr<uint8_t[]> decoded;
    const BYTE* bytes = reinterpret_cast<const BYTE*>(data);
    // A zero or negative length is treated as empty input.
    unsigned size = length > 0 ? static_cast<unsigned>(length) : 0;
    if (!isDerTlv(bytes, size, 0x30)) {
        unsigned n = 0;
        decoded.reset(base64DecodeText(data, length, &n));
        if (decoded && n) {
            bytes = decoded.get();
            size = n;
        }
    }
    if (!m_proxy->CryptMsgUpdate(m_handle, bytes, size, TRUE)) {
        cspFailure(*m_proxy);
        throw StlCryptoException(status::kMessageOpen);
    }
    return true;
}

// The signer index is cleared first because it was built from this message's certificates. The
// handle is cleared even when closing it fails.
void CMSMessage::close() {
    m_signerIndex.reset();
    if (m_handle && !m_proxy->CryptMsgClose(m_handle)) cspFailure(*m_proxy);
    m_handle = nullptr;
}

// Raises kMessageOpen when nothing has been decoded, so every getter that goes through handle()
// fails the same way.
HCRYPTMSG CMSMessage::handle() const {
    if (!m_handle) throw StlCryptoException(status::kMessageOpen);
    return m_handle;
}

// The standard two calls: the first gets the size, the second the data, and out is then trimmed to
// the length actually written.
bool CMSMessage::getParam(unsigned index, unsigned paramType, std::vector<uint8_t>& out) const {
    DWORD size = 0;
    if (!m_proxy->CryptMsgGetParam(handle(), paramType, index, nullptr, &size)) return cspFailure(*m_proxy);
    out.resize(size);
    if (!m_proxy->CryptMsgGetParam(handle(), paramType, index, out.data(), &size)) return cspFailure(*m_proxy);
    out.resize(size);
    return true;
}

// These parameters are a single DWORD, so they are read straight into value with no sizing call; a
// failure raises kMessageParam.
unsigned CMSMessage::count(DWORD param) const {
    DWORD value = 0, size = sizeof value;
    if (!m_proxy->CryptMsgGetParam(handle(), param, 0, &value, &size)) {
        cspFailure(*m_proxy);
        throw StlCryptoException(status::kMessageParam);
    }
    return value;
}

std::vector<uint8_t> CMSMessage::required(unsigned index, DWORD param) const {
    std::vector<uint8_t> out;
    if (!getParam(index, param, out)) throw StlCryptoException(status::kMessageParam);
    return out;
}

unsigned CMSMessage::getSignerCount() const { return count(CMSG_SIGNER_COUNT_PARAM); }
unsigned CMSMessage::getCertificateCount() const { return count(CMSG_CERT_COUNT_PARAM); }
unsigned CMSMessage::getCrlCount() const { return count(CMSG_CRL_COUNT_PARAM); }

// Returns false when the returned buffer is smaller than the structure or carries no OID.
bool CMSMessage::getSignerHashAlgorithm(unsigned signer, std::string& oid) const {
    std::vector<uint8_t> out;
    if (!getParam(signer, CMSG_SIGNER_HASH_ALGORITHM_PARAM, out) || out.size() < sizeof(CRYPT_ALGORITHM_IDENTIFIER))
        return false;
    const auto* algorithm = reinterpret_cast<const CRYPT_ALGORITHM_IDENTIFIER*>(out.data());
    if (!algorithm->pszObjId) return false;
    oid = algorithm->pszObjId;
    return true;
}

// The OID pointer points into out, so it is copied into oid before out is freed.
bool CMSMessage::signerAlgorithm(unsigned signer, bool digest, std::string& oid) const {
    std::vector<uint8_t> out;
    if (!getParam(signer, CMSG_CMS_SIGNER_INFO_PARAM, out) || out.size() < sizeof(CMSG_CMS_SIGNER_INFO)) return false;
    const auto* info = reinterpret_cast<const CMSG_CMS_SIGNER_INFO*>(out.data());
    const char* found = digest ? info->HashAlgorithm.pszObjId : info->HashEncryptionAlgorithm.pszObjId;
    if (!found) return false;
    oid = found;
    return true;
}

bool CMSMessage::getSignerDigestAlgorithm(unsigned signer, std::string& oid) const {
    return signerAlgorithm(signer, true, oid);
}

bool CMSMessage::getSignerSignatureAlgorithm(unsigned signer, std::string& oid) const {
    return signerAlgorithm(signer, false, oid);
}

std::vector<uint8_t> CMSMessage::getSignatureValue(unsigned signer) const { return required(signer, CMSG_ENCRYPTED_DIGEST); }
std::vector<uint8_t> CMSMessage::getCertificateEncoded(unsigned index) const { return required(index, CMSG_CERT_PARAM); }
std::vector<uint8_t> CMSMessage::getCrlEncoded(unsigned index) const { return required(index, CMSG_CRL_PARAM); }

// The caller owns the returned certificate.
StlCryptoCert* CMSMessage::getCertificate(unsigned index) const {
    std::vector<uint8_t> der = getCertificateEncoded(index);
    auto cert = std::make_unique<StlCryptoCert>();
    cert->initFromBytes(der, 80320);
    return cert.release();
}

// Certificates are matched by thumbprint, and each one in the message is decoded in turn. A
// certificate whose thumbprint cannot be read is never reported as present.
bool CMSMessage::hasCertificate(IStlCryptoCert& cert) const {
    std::string thumbprint;
    if (cert.getThumbprint(&thumbprint) != 0 || thumbprint.empty()) return false;
    unsigned n = getCertificateCount();
    for (unsigned i = 0; i < n; ++i) {
        std::unique_ptr<StlCryptoCert> mine(getCertificate(i));
        std::string other;
        if (mine->getThumbprint(&other) == 0 && other == thumbprint) return true;
    }
    return false;
}

// A certificate whose thumbprint is already in the message is skipped. The signer index is dropped
// before the certificate set changes. The blob points into der, which stays alive through the
// control call.
void CMSMessage::addCertificate(IStlCryptoCert& cert) {
    if (hasCertificate(cert)) return;
    std::string der;
    if (cert.doExport(&der) != 0 || der.empty()) throw StlCryptoException(status::kMessageRefused);
    CERT_BLOB blob{static_cast<DWORD>(der.size()), reinterpret_cast<BYTE*>(&der[0])};
    m_signerIndex.reset();
    if (!m_proxy->CryptMsgControl(handle(), 0, CMSG_CTRL_ADD_CERT, &blob)) {
        cspFailure(*m_proxy);
        throw StlCryptoException(status::kMessageRefused);
    }
}

WinCRL CMSMessage::getCrl(unsigned index) const {
    WinCRL crl(m_proxy);
    crl.load(getCrlEncoded(index));
    return crl;
}

// Matching relies on WinCRL's equality operator, and each CRL in the message is loaded in turn.
bool CMSMessage::hasCrl(const WinCRL& crl) const {
    unsigned n = getCrlCount();
    for (unsigned i = 0; i < n; ++i)
        if (getCrl(i) == crl) return true;
    return false;
}

// Never returns null. With no encoded signer, or no matching certificate, the caller gets an
// uninitialised certificate. The index is built on first use and kept in m_signerIndex for later
// calls.
IStlCryptoCert* CMSMessage::getSignerCertificate(unsigned signer) const {
    auto result = std::make_unique<StlCryptoCert>();
    std::vector<uint8_t> info;
    if (!getParam(signer, CMSG_ENCODED_SIGNER, info) || info.empty()) return result.release();
    if (!m_signerIndex) {
        auto index = std::make_unique<SignerCertificateIndex>();
        unsigned n = getCertificateCount();
        for (unsigned i = 0; i < n; ++i) {
            std::vector<uint8_t> der = getCertificateEncoded(i);
            index->add(reinterpret_cast<const char*>(der.data()), der.size());
        }
        m_signerIndex = std::move(index);
    }
    std::string found;
    if (chooseSignerCertificate(*m_proxy, *m_signerIndex, reinterpret_cast<const char*>(info.data()), info.size(),
                                &found, nullptr, false) == 0 &&
        !found.empty())
        result->initFromString(found, 80320);
    return result.release();
}

// The visitor returns 0 to go on, 1 to stop with success, and anything else to stop with failure.
// A buffer too small to hold CRYPT_ATTRIBUTES counts as an empty set and gives true.
bool CMSMessage::forEachAttribute(unsigned signer, bool signedAttributes, const AttributeVisitor& visit) const {
    std::vector<uint8_t> out;
    if (!getParam(signer, signedAttributes ? CMSG_SIGNER_AUTH_ATTR_PARAM : CMSG_SIGNER_UNAUTH_ATTR_PARAM, out))
        return false;
    if (out.size() < sizeof(CRYPT_ATTRIBUTES)) return true;
    const auto* set = reinterpret_cast<const CRYPT_ATTRIBUTES*>(out.data());
    for (DWORD i = 0; i < set->cAttr; ++i) {
        int answer = visit(set->rgAttr[i]);
        if (answer == 1) return true;
        if (answer != 0) return false;
    }
    return true;
}

bool CMSMessage::hasUnauthAttribute(unsigned signer, const std::string& oid) const {
    bool found = false;
    bool walked = forEachAttribute(signer, false, [&](const CRYPT_ATTRIBUTE& a) {
        if (a.pszObjId && oid == a.pszObjId) found = true;
        return found ? 1 : 0;
    });
    return walked && found;
}

// Only the first match is taken. *index is its zero-based position among all of the signer's
// unsigned attributes, the form deleteUnauthAttribute expects.
bool CMSMessage::getUnauthAttribute(unsigned signer, const std::string& oid, std::vector<uint8_t>& out, bool whole,
                                    unsigned* index) const {
    bool found = false;
    unsigned position = 0;
    bool walked = forEachAttribute(signer, false, [&](const CRYPT_ATTRIBUTE& a) {
        if (!a.pszObjId || oid != a.pszObjId) {
            ++position;
            return 0;
        }
        if (!extractAttribute(a, whole, out)) return 2;
        if (index) *index = position;
        found = true;
        return 1;
    });
    return walked && found;
}

// Every matching attribute is collected along with its position. When extraction fails, false is
// returned and an empty entry is left at the end of out.
bool CMSMessage::getUnauthAttributes(unsigned signer, const std::string& oid, std::vector<std::vector<uint8_t>>& out,
                                     bool whole, std::vector<unsigned>* indexes) const {
    bool found = false;
    unsigned position = 0;
    bool walked = forEachAttribute(signer, false, [&](const CRYPT_ATTRIBUTE& a) {
        unsigned here = position++;
        if (!a.pszObjId || oid != a.pszObjId) return 0;
        out.emplace_back();
        if (!extractAttribute(a, whole, out.back())) return 2;
        if (indexes) indexes->push_back(here);
        found = true;
        return 0;
    });
    return walked && found;
}

// Collects every unsigned attribute with positions 0, 1, 2 and so on; a signer with no unsigned
// attributes gives true and nothing in out.
bool CMSMessage::getUnauthAttributes(unsigned signer, std::vector<std::vector<uint8_t>>& out, bool whole,
                                     std::vector<unsigned>* indexes) const {
    unsigned position = 0;
    return forEachAttribute(signer, false, [&](const CRYPT_ATTRIBUTE& a) {
        out.emplace_back();
        if (!extractAttribute(a, whole, out.back())) return 2;
        if (indexes) indexes->push_back(position);
        ++position;
        return 0;
    });
}

// Returns the first value of the first signed attribute with this OID.
bool CMSMessage::getAuthAttribute(unsigned signer, const std::string& oid, std::vector<uint8_t>& out) const {
    bool found = false;
    bool walked = forEachAttribute(signer, true, [&](const CRYPT_ATTRIBUTE& a) {
        if (!a.pszObjId || oid != a.pszObjId) return 0;
        if (!extractAttribute(a, false, out)) return 2;
        found = true;
        return 1;
    });
    return walked && found;
}

bool CMSMessage::getMessageDigest(unsigned signer, std::vector<uint8_t>& out) const {
    // The PKCS #9 messageDigest attribute; out receives its value as a DER OCTET STRING.
    return getAuthAttribute(signer, "1.2.840.113549.1.9.4", out);
}

bool CMSMessage::getMessageDigestValue(unsigned signer, std::vector<uint8_t>& out) const {
    std::vector<uint8_t> attribute, decoded;
    void* structure = nullptr;
    if (!getMessageDigest(signer, attribute) ||
        !decodeObject(*m_proxy, attribute.data(), static_cast<unsigned>(attribute.size()), X509_OCTET_STRING, 0,
                      decoded, &structure))
        return false;
    // The blob points into decoded, so its bytes are copied out before decoded goes away.
    const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(structure);
    out.assign(blob->pbData, blob->pbData + blob->cbData);
    return true;
}

bool CMSMessage::getContentDigest(unsigned signer, std::vector<uint8_t>& out) const {
    // When there is no messageDigest attribute, the provider's computed hash of the content is
    // used instead.
    return getMessageDigestValue(signer, out) || getParam(signer, CMSG_COMPUTED_HASH_PARAM, out);
}

bool CMSMessage::deleteUnauthAttribute(unsigned signer, unsigned index) {
    // index is the zero-based position among the signer's unsigned attributes.
    CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA para{sizeof para, signer, index};
    if (!m_proxy->CryptMsgControl(handle(), 0, CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR, &para)) return cspFailure(*m_proxy);
    return true;
}

bool CMSMessage::removeUnauthAttribute(unsigned signer, const std::string& oid) {
    // Positions of the matching attributes first: deleting while the provider's set is walked
    // would leave the walk on a stale copy.
    std::vector<unsigned> positions;
    unsigned position = 0;
    // Deletes every match; with no match nothing changes and true is returned. A deletion that
    // fails stops the loop, and earlier deletions stay done.
    if (!forEachAttribute(signer, false, [&](const CRYPT_ATTRIBUTE& a) {
            if (a.pszObjId && oid == a.pszObjId) positions.push_back(position);
            ++position;
            return 0;
        }))
        return false;
    // Each deletion moves the later attributes down by one.
    for (size_t i = 0; i < positions.size(); ++i)
        if (!deleteUnauthAttribute(signer, positions[i] - static_cast<unsigned>(i))) return false;
    return true;
}

// value must be one DER-encoded value; it becomes the single member of the attribute's SET.
// encoded must stay alive until the control call returns, because para.blob points into it.
void CMSMessage::addUnauthAttribute(unsigned signer, const std::string& oid, const std::vector<uint8_t>& value) {
    CRYPT_ATTR_BLOB blob{static_cast<DWORD>(value.size()), const_cast<BYTE*>(value.data())};
    CRYPT_ATTRIBUTE attribute{const_cast<char*>(oid.c_str()), 1, &blob};
    std::vector<uint8_t> encoded = encodeAttribute(attribute);
    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA para{};
    para.cbSize = sizeof para;
    para.dwSignerIndex = signer;
    para.blob = {static_cast<DWORD>(encoded.size()), encoded.data()};
    if (!m_proxy->CryptMsgControl(handle(), 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &para)) {
        cspFailure(*m_proxy);
        throw StlCryptoException(status::kMessageRefused);
    }
}

void CMSMessage::getEncoded(std::vector<uint8_t>& out) {
    // The message is decoded again from its own encoding, so the handle and the signer index match
    // the edited message.
    out = required(0, CMSG_ENCODED_MESSAGE);
    decode(out);
}

}  // namespace plover
