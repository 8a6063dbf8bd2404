// Certificate objects and their JSON, certificate chains, the certificates of
// signed and enveloped messages, and the store operations on one certificate.

#include <cctype>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

#include "crypto/crypto_api.h"
#include "crypto/crypto_context.h"
#include "crypto/crypto_stores.h"
#include "crypto/page_files.h"
#include "crypto/provider_text.h"
#include "player/encoding.h"
#include "player/system_error.h"

using addon_exception::CryptoException;
using detail::crypto::certificate::Certificate;
using ordered_json = nlohmann::ordered_json;

namespace {

// Wraps DER bytes in a new certificate context that the caller owns; callers here hand it to a
// ScopedCertContext. CertCreateCertificateContext gives null for bytes it cannot parse.
PCCERT_CONTEXT ContextOfBytes(const CryptoProxy& proxy, const std::string& der) {
    return proxy.CertCreateCertificateContext(
        kCertEncoding, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
}

// A context of a certificate text; null for an empty or undecodable text.
PCCERT_CONTEXT ContextOfValue(const CryptoProxy& proxy, const std::string& value) {
    if (value.empty()) return nullptr;
    // Any exception from the strict base64 decoding becomes a null context. Callers therefore
    // treat a malformed stored value like a missing certificate instead of failing.
    try {
        return ContextOfBytes(proxy, player::Base64DecodeStrict(value));
    } catch (...) {
        return nullptr;
    }
}

// Uses the two-call pattern. The first call, with no buffer, returns the length including the
// terminating NUL; the second fills the buffer. For "CN=A" the count is 5 and the text is cut back
// to 4 characters. A zero count from either call gives empty text.
std::u16string NameText(const CryptoProxy& proxy, PCERT_NAME_BLOB name) {
    DWORD count = proxy.CertNameToStrW(kCertEncoding, name, CERT_X500_NAME_STR, nullptr, 0u);
    if (count == 0) return {};
    std::wstring text(count, L'\0');
    count = proxy.CertNameToStrW(kCertEncoding, name, CERT_X500_NAME_STR, &text[0], count);
    text.resize(count ? count - 1 : 0);
    return U16OfWideOrEmpty(text);
}

// CryptoAPI keeps the serial number least significant byte first, so the loop walks from the last
// byte back to the first to print it most significant first. For pbData {0x01, 0xAB} the digits of
// 0xAB come before those of 0x01. With cbData 0 the loop body never runs and the result is empty.
std::string SerialHex(const CRYPT_INTEGER_BLOB& serial) {
    std::string out;
    for (DWORD i = serial.cbData; i-- > 0;) {
        out.push_back(hex_digit(serial.pbData[i] >> 4));
        out.push_back(hex_digit(serial.pbData[i] & 15));
    }
    return out;
}

// Lists the names of every distribution point in order. A certificate without the extension gives
// an empty list, and any decoding failure collapses the whole list to the single entry "error
// decode".
std::vector<std::u16string> CrlDistributionPoints(const CryptoProxy& proxy, PCERT_INFO info) {
    PCERT_EXTENSION extension =
        proxy.CertFindExtension(szOID_CRL_DIST_POINTS, info->cExtension, info->rgExtension);
    if (!extension) return {};
    try {
        DWORD size = 0;
        if (!proxy.CryptDecodeObject(kCertEncoding, szOID_CRL_DIST_POINTS,
                                     extension->Value.pbData, extension->Value.cbData, 0u,
                                     nullptr, &size))
            throw CryptoException(54, 0);
        // A buffer of uint64_t words keeps the decoded structure, which holds pointers, 8-byte
        // aligned. The size is rounded up to whole words: 37 bytes need 5 words, which is 40
        // bytes.
        std::vector<uint64_t> buffer((size + 7) / 8);
        if (!proxy.CryptDecodeObject(kCertEncoding, szOID_CRL_DIST_POINTS,
                                     extension->Value.pbData, extension->Value.cbData, 0u,
                                     buffer.data(), &size))
            throw CryptoException(54, 0);
        auto* points = reinterpret_cast<PCRL_DIST_POINTS_INFO>(buffer.data());
        std::vector<std::u16string> out;
        for (DWORD i = 0; i < points->cDistPoint; ++i) {
            const CRL_DIST_POINT& point = points->rgDistPoint[i];
            // Choice 1 reads the point's FullName; any other choice reads the CRLIssuer names
            // instead.
            const CERT_ALT_NAME_INFO& names = point.DistPointName.dwDistPointNameChoice == 1
                                                  ? point.DistPointName.FullName
                                                  : point.CRLIssuer;
            for (DWORD j = 0; j < names.cAltEntry; ++j) {
                const CERT_ALT_NAME_ENTRY& entry = names.rgAltEntry[j];
                // The placeholder stays for entries of other kinds, such as directory names or IP
                // addresses, and for text that could not be converted.
                std::u16string text = u"error acquire";
                if (entry.dwAltNameChoice == CERT_ALT_NAME_RFC822_NAME ||
                    entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME ||
                    entry.dwAltNameChoice == CERT_ALT_NAME_URL) {
                    const wchar_t* w = entry.pwszURL;
                    std::u16string converted = w ? U16OfWideOrEmpty(w) : std::u16string();
                    // The converted text is kept when it is non-empty, or when the source string
                    // itself was empty. A non-empty source that converts to nothing keeps the
                    // placeholder.
                    if (w && (converted.size() || !*w)) text = converted;
                }
                out.push_back(text);
            }
        }
        return out;
    } catch (...) {
        return {u"error decode"};
    }
}

PCCERT_CONTEXT FindByIssuerSerial(const CryptoProxy& proxy, HCERTSTORE store, PCERT_INFO info) {
    return find_certificate_by_cert_id(proxy, store, info);
}

// Opens a store of the current user and refuses to create one, so an unknown name gives null
// instead of a new empty store. The caller owns the handle.
HCERTSTORE OpenUserStore(const CryptoProxy& proxy, const std::u16string& name) {
    std::wstring wide = WideOfU16(name);
    return proxy.CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0u, 0,
                               CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG,
                               wide.c_str());
}

// DER of a CRL file: PEM ("X509 CRL" armour) or the bytes themselves.
std::vector<uint8_t> CrlDer(const std::vector<uint8_t>& bytes) {
    // Text without the begin marker is returned unchanged and taken as DER. A begin marker without
    // an end marker, or a body that is not valid base64 once whitespace is removed, gives empty
    // bytes, which import_crl reports as false.
    static const std::string kBegin = "-----BEGIN X509 CRL-----", kEnd = "-----END X509 CRL-----";
    std::string text(bytes.begin(), bytes.end());
    size_t begin = text.find(kBegin);
    if (begin == std::string::npos) return bytes;
    begin += kBegin.size();
    size_t end = text.find(kEnd, begin);
    if (end == std::string::npos) return {};
    std::string body;
    for (size_t i = begin; i < end; ++i)
        if (!std::isspace(static_cast<unsigned char>(text[i]))) body.push_back(text[i]);
    try {
        std::string der = player::Base64DecodeStrict(body);
        return std::vector<uint8_t>(der.begin(), der.end());
    } catch (...) {
        return {};
    }
}

// A field that cannot be encoded becomes a fixed text. One bad name then does not stop the whole
// JSON, whose strict dump would otherwise throw on invalid UTF-8.
std::string Utf8OrFallback(const std::u16string& text) {
    try {
        return Utf8OfText(text);
    } catch (...) {
        return "error utf8 encode.";
    }
}

// Dumps with an indent of four spaces and without escaping non-ASCII. The strict error handler
// throws on invalid UTF-8, which is why text fields pass through Utf8OrFallback first.
std::u16string WriteJson(const ordered_json& value) {
    return Utf8ToU16Text(value.dump(4, ' ', false, nlohmann::json::error_handler_t::strict));
}

// Because ordered_json keeps insertion order, the keys appear exactly in the order they are set
// here, ending with "provider".
ordered_json CertificateJson(const Certificate& c) {
    ordered_json crls = ordered_json::array();
    for (const auto& entry : c.crls) crls.push_back(Utf8OrFallback(entry));
    ordered_json j;
    j["value"] = c.value;
    j["serial_number"] = c.serial_number;
    j["public_key"] = c.public_key;
    j["crls"] = crls;
    j["container_name"] = Utf8OrFallback(c.container_name);
    j["signature_algorithm"] = Utf8OrFallback(c.signature_algorithm);
    j["public_key_algorithm"] = Utf8OrFallback(c.public_key_algorithm);
    j["issuer_name"] = Utf8OrFallback(c.issuer_name);
    j["subject_name"] = Utf8OrFallback(c.subject_name);
    try {
        j["provider"] = ProviderJson(c.provider());
    } catch (...) {
        // A provider that cannot be serialized is written as a string in place of an object.
        j["provider"] = "error serialize.";
    }
    return j;
}

}  // namespace

namespace detail {
namespace crypto {
namespace certificate {

Certificate::Certificate(const std::string& base64) { load(base64); }

// Built from a bare CERT_INFO, such as a recipient entry of an enveloped message. Only issuer_name
// and serial_number are filled, and an issuer that cannot be read becomes "error decode".
Certificate::Certificate(const void* cert_info) {
    CryptoProxy proxy = CryptoProxyForThread();
    auto* info = static_cast<PCERT_INFO>(const_cast<void*>(cert_info));
    try {
        issuer_name = NameText(proxy, &info->Issuer);
    } catch (...) {
        issuer_name = u"error decode";
    }
    serial_number = SerialHex(info->SerialNumber);
}

// Empties every text field but leaves provider_ as it is; load clears provider_ itself before
// calling this. The result is true in every case.
bool Certificate::clear() {
    value.clear();
    serial_number.clear();
    public_key.clear();
    container_name.clear();
    crls.clear();
    signature_algorithm.clear();
    public_key_algorithm.clear();
    issuer_name.clear();
    subject_name.clear();
    return true;
}

// An empty text resets the object and succeeds. Otherwise a certificate that does not decode into
// a context throws CryptoException 23, and every field is then recomputed from the certificate.
bool Certificate::load(const std::string& text) {
    if (text.empty()) {
        provider_.Clear();
        return clear();
    }
    std::string der = DecodeBase64Strict47(text);
    CryptoProxy proxy = CryptoProxyForThread();
    RequireLoaded(proxy);
    ScopedCertContext context(proxy, ContextOfBytes(proxy, der));
    if (!context) throw CryptoException(23, 0);
    PCERT_INFO info = context.get()->pCertInfo;
    const CRYPT_BIT_BLOB& key = info->SubjectPublicKeyInfo.PublicKey;
    // The key is cbData whole bytes; unused bits only qualify the last one.
    public_key = key.cbData && key.pbData ? player::Base64EncodeBytes(key.pbData, key.cbData)
                                          : std::string();
    public_key_algorithm = WidenAscii(info->SubjectPublicKeyInfo.Algorithm.pszObjId);
    crls = CrlDistributionPoints(proxy, info);
    issuer_name = NameText(proxy, &info->Issuer);
    signature_algorithm = WidenAscii(info->SignatureAlgorithm.pszObjId);
    subject_name = NameText(proxy, &info->Subject);
    serial_number = SerialHex(info->SerialNumber);
    // value must be set before find_in_store, which builds its context from value and not from the
    // context above.
    value = text;
    // The result is ignored. Loading succeeds whether or not the current user's MY store holds
    // this certificate with a key.
    find_in_store(u"MY");
    return true;
}

// Finds the store's own copy of the certificate and reads its key-provider property, which gives
// the container name and the provider. The result is false when the value, the store, the
// certificate or the property is missing, or when the provider does not load.
bool Certificate::find_in_store(const std::u16string& store_name) {
    CryptoProxy proxy = CryptoProxyForThread();
    ScopedCertContext context(proxy, ContextOfValue(proxy, value));
    if (!context) return false;
    ScopedCertStore store(proxy, OpenUserStore(proxy, store_name));
    if (!store) return false;
    ScopedCertContext found(proxy, FindByIssuerSerial(proxy, store.get(), context.get()->pCertInfo));
    if (!found) return false;
    DWORD size = 0;
    if (!proxy.CertGetCertificateContextProperty(found.get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr,
                                                 &size))
        return false;
    // The buffer is 8-byte aligned for the same reason as in CrlDistributionPoints: it holds a
    // CRYPT_KEY_PROV_INFO whose fields are pointers.
    std::vector<uint64_t> buffer((size + 7) / 8);
    if (!proxy.CertGetCertificateContextProperty(found.get(), CERT_KEY_PROV_INFO_PROP_ID,
                                                 buffer.data(), &size))
        return false;
    auto* keyInfo = reinterpret_cast<PCRYPT_KEY_PROV_INFO>(buffer.data());
    container_name = keyInfo->pwszContainerName ? U16OfWideOrEmpty(keyInfo->pwszContainerName)
                                                 : std::u16string();
    std::u16string providerName =
        keyInfo->pwszProvName ? U16OfWideOrEmpty(keyInfo->pwszProvName) : std::u16string();
    provider::Provider loaded;
    bool ok = loaded.Load(providerName, static_cast<int32_t>(keyInfo->dwProvType));
    // provider_ is replaced even when Load fails, so it reflects this lookup and not an earlier
    // one.
    provider_ = loaded;
    return ok;
}

// Adds the certificate to an existing store of the current user, replacing a copy already there.
// Failures are raised as the system's last error, and a value that is not strict base64 throws
// from decoding.
bool Certificate::bind2store(const std::u16string& store_name) const {
    CryptoProxy proxy = CryptoProxyForThread();
    RequireLoaded(proxy);
    ScopedCertStore store(proxy, OpenUserStore(proxy, store_name));
    if (!store) ThrowLastSystemError();
    ScopedCertContext context(proxy, ContextOfBytes(proxy, player::Base64DecodeStrict(value)));
    if (!context || !proxy.CertAddCertificateContextToStore(
                        store.get(), context.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        ThrowLastSystemError();
    return true;
}

// Answers false in place of throwing when the library is not loaded, the value does not decode or
// the store does not exist.
bool Certificate::contained_in_store(const std::u16string& store_name) const {
    CryptoProxy proxy = CryptoProxyForThread();
    if (!proxy.IsLoaded()) return false;
    ScopedCertContext context(proxy, ContextOfValue(proxy, value));
    if (!context) return false;
    std::wstring wide = WideOfU16(store_name);
    // An existing store only: looking must not create one.
    ScopedCertStore store(proxy, proxy.CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0u, 0,
                                                     CERT_SYSTEM_STORE_CURRENT_USER |
                                                         CERT_STORE_OPEN_EXISTING_FLAG |
                                                         CERT_STORE_READONLY_FLAG,
                                                     wide.c_str()));
    if (!store) return false;
    // CertCompareCertificate matches on issuer name and serial number. CertFindCertificateInStore
    // frees the previous candidate on each step, so only a match that leaves the loop early must
    // be freed here.
    PCCERT_CONTEXT candidate = nullptr;
    while ((candidate = proxy.CertFindCertificateInStore(store.get(), kCertEncoding, 0u,
                                                         CERT_FIND_ANY, nullptr, candidate))) {
        if (proxy.CertCompareCertificate(kCertEncoding, context.get()->pCertInfo,
                                         candidate->pCertInfo)) {
            proxy.CertFreeCertificateContext(candidate);
            return true;
        }
    }
    return false;
}

}  // namespace certificate

// The store is opened by name through CertOpenSystemStoreW. A file that cannot be read throws
// CryptoException 53, carrying the refusal text only when the file could not be opened. An
// unusable CRL body gives false, and otherwise the result is whether the store accepted the list,
// replacing any existing copy.
bool import_crl(const std::u16string& path, const std::u16string& store_name) {
    CryptoProxy proxy = CryptoProxyForThread();
    RequireLoaded(proxy);
    std::wstring wide = WideOfU16(store_name);
    ScopedCertStore store(proxy, proxy.CertOpenSystemStoreW(0, wide.c_str()));
    if (!store) throw CryptoException(15, 0);
    PageFile file;
    std::string read;
    if (const PageFileOutcome outcome = file.read(Utf8OfText(path), read); outcome != PageFileOutcome::Opened)
        throw CryptoException(53, 0, outcome == PageFileOutcome::CannotOpen ? Utf8ToU16Text(file.refusal()) : u"");
    std::vector<uint8_t> bytes(read.begin(), read.end());
    // A PEM file carries the DER in base64 between its armour lines.
    std::vector<uint8_t> der = CrlDer(bytes);
    if (der.empty()) return false;
    return proxy.CertAddEncodedCRLToStore(store.get(), kCertEncoding, der.data(),
                                          static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
}

namespace {

// One Certificate per item of a message parameter list (`count_param` gives
// the count, `item_param` each item's bytes, 8-byte aligned); items that
// cannot be read or built are left out.
template <typename Make>
std::vector<certificate::Certificate> MessageItems(const DecodedMessage& message, DWORD count_param,
                                                   DWORD item_param, Make make) {
    // If the item count cannot be read, the result is empty. An item whose size or bytes cannot be
    // read, or whose Certificate throws, is skipped, so the result can be shorter than the count.
    CryptoProxy proxy = CryptoProxyForThread();
    auto handle = static_cast<HCRYPTMSG>(message.handle);
    DWORD count = 0, size = sizeof count;
    std::vector<certificate::Certificate> out;
    if (!proxy.CryptMsgGetParam(handle, count_param, 0u, &count, &size)) return out;
    for (DWORD i = 0; i < count; ++i) {
        try {
            DWORD length = 0;
            if (!proxy.CryptMsgGetParam(handle, item_param, i, nullptr, &length)) continue;
            std::vector<uint64_t> buffer((length + 7) / 8);
            if (!proxy.CryptMsgGetParam(handle, item_param, i, buffer.data(), &length)) continue;
            out.push_back(make(reinterpret_cast<const uint8_t*>(buffer.data()), length));
        } catch (...) {
        }
    }
    return out;
}

}  // namespace

// Each embedded certificate goes through the full Certificate load, including the MY store lookup.
// Certificates that fail to load are dropped.
std::vector<certificate::Certificate> message_certificates(const DecodedMessage& message) {
    return MessageItems(message, CMSG_CERT_COUNT_PARAM, CMSG_CERT_PARAM,
                        [](const uint8_t* der, DWORD length) {
                            return certificate::Certificate(player::Base64EncodeBytes(der, length));
                        });
}

// A recipient info param yields a CERT_INFO, so these entries carry only an issuer and a serial
// number; the length is not needed.
std::vector<certificate::Certificate> message_recipients(const DecodedMessage& message) {
    return MessageItems(message, CMSG_RECIPIENT_COUNT_PARAM, CMSG_RECIPIENT_INFO_PARAM,
                        [](const uint8_t* info, DWORD) {
                            return certificate::Certificate(static_cast<const void*>(info));
                        });
}

// Looks only at the first signer, index 0, and searches only the certificates carried in the
// message itself. Any failure gives an empty string, which the caller reads as no signer.
std::string SignerCertificateBase64(const DecodedMessage& message) {
    CryptoProxy proxy = CryptoProxyForThread();
    auto handle = static_cast<HCRYPTMSG>(message.handle);
    DWORD size = 0;
    if (!proxy.CryptMsgGetParam(handle, CMSG_CMS_SIGNER_INFO_PARAM, 0u, nullptr, &size)) return {};
    std::vector<uint64_t> buffer((size + 7) / 8);
    if (!proxy.CryptMsgGetParam(handle, CMSG_CMS_SIGNER_INFO_PARAM, 0u, buffer.data(), &size))
        return {};
    // The signer is named by issuer and serial number or by key identifier; a serial number
    // alone is shared by certificates of other issuers. Looked up as the verification does.
    const CERT_ID& id = reinterpret_cast<PCMSG_CMS_SIGNER_INFO>(buffer.data())->SignerId;
    ScopedCertStore store(proxy);
    store.reset(proxy.CertOpenStore(CERT_STORE_PROV_MSG, kCertEncoding, 0, 0u, handle));
    if (!store) return {};
    ScopedCertContext found(proxy, proxy.CertFindCertificateInStore(store.get(), kCertEncoding, 0u,
                                                                    CERT_FIND_CERT_ID, &id, nullptr));
    if (!found) return {};
    return player::Base64EncodeBytes(found.get()->pbCertEncoded, found.get()->cbCertEncoded);
}

}  // namespace crypto
}  // namespace detail

std::u16string certificate_json_text(const Certificate& certificate) {
    return WriteJson(CertificateJson(certificate));
}

std::u16string certificates_json_text(const std::vector<Certificate>& certificates) {
    // Otherwise the result is an object whose "Certificates" array holds one entry per
    // certificate, in input order.
    ordered_json j;  // null for no certificates
    for (const auto& c : certificates) j["Certificates"].push_back(CertificateJson(c));
    return WriteJson(j);
}

// Builds the chain with the default engine, the current time and no extra stores. In the last
// simple chain, element 0 is the end certificate. Elements that fail to load as Certificate
// objects are left out of the array.
std::u16string get_certificate_chain_json(const Certificate& certificate) {
    std::string der = DecodeBase64Strict47(certificate.value);
    CryptoProxy proxy = CryptoProxyForThread();
    RequireLoaded(proxy);
    ScopedCertContext context(proxy, ContextOfBytes(proxy, der));
    if (!context) throw CryptoException(23, 0);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    ScopedChain chain(proxy);
    if (!proxy.CertGetCertificateChain(nullptr, context.get(), nullptr, nullptr, &para,
                                       CERT_CHAIN_CACHE_END_CERT, nullptr, chain.out()) ||
        !chain || chain.get()->cChain == 0)
        throw CryptoException(55, 0);
    // cChain was checked to be non-zero above, so the index cChain - 1 cannot underflow.
    PCERT_SIMPLE_CHAIN simple = chain.get()->rgpChain[chain.get()->cChain - 1];
    std::vector<Certificate> certificates;
    certificates.reserve(simple->cElement);
    for (DWORD i = 0; i < simple->cElement; ++i) {
        PCCERT_CONTEXT element = simple->rgpElement[i]->pCertContext;
        try {
            certificates.emplace_back(
                player::Base64EncodeBytes(element->pbCertEncoded, element->cbCertEncoded));
        } catch (...) {
        }
    }
    return certificates_json_text(certificates);
}

// ---- messages ---------------------------------------------------------------

detail::crypto::DecodedMessage decode_crypt_message(const std::vector<uint8_t>& bytes) {
    // Opens a decoder with no expected type and feeds the whole message in one final update.
    // Failures throw codes 56 to 58. If the update or the type query fails, the handle is closed
    // before rethrowing, so a caller holds a handle, and must release it, only after success.
    if (bytes.empty()) throw CryptoException(56, 0);
    CryptoProxy proxy = CryptoProxyForThread();
    RequireLoaded(proxy);
    detail::crypto::DecodedMessage message;
    message.handle = proxy.CryptMsgOpenToDecode(kCertEncoding, 0u, 0u, 0, nullptr, nullptr);
    if (!message.handle) throw CryptoException(57, 0);
    try {
        if (!proxy.CryptMsgUpdate(message.handle, bytes.data(), static_cast<DWORD>(bytes.size()),
                                  TRUE))
            throw CryptoException(57, 0);
        DWORD type = 0, size = sizeof type;
        if (!proxy.CryptMsgGetParam(message.handle, CMSG_TYPE_PARAM, 0u, &type, &size))
            throw CryptoException(58, 0);
        message.type = static_cast<int>(type);
    } catch (...) {
        release_crypt_message(message);
        throw;
    }
    return message;
}

void release_crypt_message(detail::crypto::DecodedMessage& message) {
    if (message.handle) CryptoProxyForThread().CryptMsgClose(message.handle);
    // Resets the message to its value-initialized state after closing the handle.
    message = {};
}

// Only signed messages have a signer here. Any other type, or a signer whose certificate is not in
// the message, gives empty text and not JSON.
std::u16string signed_message_certificate_json(const detail::crypto::DecodedMessage& message) {
    if (message.type != CMSG_SIGNED) return {};
    std::string signer = detail::crypto::SignerCertificateBase64(message);
    if (signer.empty()) return {};
    return certificate_json_text(Certificate(signer));
}

// Signed messages list their embedded certificates; enveloped messages list their recipients, with
// only issuer and serial number. Every other type gives empty text.
std::u16string enveloped_message_certificates_json(const detail::crypto::DecodedMessage& message) {
    if (message.type == CMSG_SIGNED)
        return certificates_json_text(detail::crypto::message_certificates(message));
    if (message.type == CMSG_ENVELOPED)
        return certificates_json_text(detail::crypto::message_recipients(message));
    return {};
}
