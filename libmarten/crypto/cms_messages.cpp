/*
 * Produces and checks CMS signed messages through a per-thread CryptoProxy over the platform's
 * CryptoAPI. Each signer checks its inputs, gets the signer's store certificate and key provider,
 * picks the certificates to embed, and then builds the message in one of two ways: with the
 * one-call CryptSignMessage, or with the message encoder plus signed signing-time and
 * SigningCertificateV2 attributes. cms_sign picks between the two by provider type and PIN, and
 * retries on the encoder when the one-call signer rejects the algorithm. The result goes into a
 * block from the host's memory manager, or into a std::string. The verifiers read how many signers
 * a message has and how long its content is, then check the first signer, compare the content with
 * the expected data, and require every later signer to verify too.
 */
#include "crypto/cms_messages.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>

#include "addin/host_interfaces.h"
#include "crypto/crypto_api.h"
#include "crypto/crypto_stores.h"
#include "ossl_free.h"
#include "player/system_error.h"

extern "C" {
#include "AlgorithmIdentifier.h"
#include "ESSCertIDv2.h"
#include "GeneralName.h"
#include "IssuerSerial.h"
#include "Name.h"
#include "SigningCertificateV2.h"
#include "ber_decoder.h"
#include "der_encoder.h"
}

using addon_exception::CryptoException;

namespace {

// Every player::Error built in this code reports this as its file and zero as its line.
const char16_t kSourceFile[] = u"Crypto.cpp";
// Error code used when an attached message verifies but its content differs from the expected
// data. Because it is non-zero, the low-level verifier throws it rather than returning false.
constexpr uint32_t kBadSignature = 0x80090006u;
const char kSigningTimeOid[] = "1.2.840.113549.1.9.5";
const char kSigningCertificateV2Oid[] = "1.2.840.113549.1.9.16.2.47";
const char kCertHashOid[] = "1.2.643.7.1.1.2.2";

// Wraps a description and the failing function's name in a program-kind error, so callers get a
// numeric code plus readable text.
player::Error ProgramError(int code, const char16_t* description, const char16_t* function) {
    return player::Error(player::ErrorKindProgram, code, player::shared::String(description),
                         player::shared::String(kSourceFile), player::shared::String(function),
                         0);
}

// The result block of a signer: allocated from the host's memory manager and
// handed back to it unless the signer reaches its end without an error.
class HostBlock {
public:
    explicit HostBlock(IMemoryManager* memory) : memory_(memory) {}
    // Frees the block only while this object still owns it. After release() the pointer is null,
    // so a delivered result is never freed here.
    ~HostBlock() {
        if (block_) memory_->FreeBlock(&block_);
    }
    HostBlock(const HostBlock&) = delete;
    HostBlock& operator=(const HostBlock&) = delete;
    // On failure the pointer is cleared even if the manager left something in it. The destructor
    // and reset() then never free an unowned pointer.
    bool allocate(DWORD size) {
        if (!memory_->AllocateBlock(&block_, size) || !block_) {
            block_ = nullptr;
            return false;
        }
        return true;
    }
    // Gives the block back so allocate() can be called again with another size. The write step
    // does this after a guessed size turns out too small.
    void reset() {
        if (block_) memory_->FreeBlock(&block_);
        block_ = nullptr;
    }
    BYTE* bytes() const { return static_cast<BYTE*>(block_); }
    // Passes ownership to the returned PMemoryRef with the byte count actually written, which may
    // be smaller than the allocated size.
    PMemoryRef release(size_t size) {
        PMemoryRef out(block_, size);
        block_ = nullptr;
        return out;
    }

private:
    IMemoryManager* memory_;
    void* block_ = nullptr;
};

// Guards the signers' entry: invalid input data or a null memory manager become error 2 under the
// caller's function name, before any provider work starts.
void CheckBlocks(const OldIMemory& data, IMemoryManager* memory, const char16_t* function) {
    if (!data.isValid() || !memory)
        throw ProgramError(2, u"Method parameters corrupted", function);
}

// The store certificate of the signer and its key's provider handle, both
// released with the scope.
struct SignerKey {
    // All three members are built from the same proxy, so the scoped handles are released through
    // the proxy that created them.
    explicit SignerKey(const CryptoProxy& p) : proxy(p), certificate(p), provider(p) {}
    CryptoProxy proxy;
    ScopedCertContext certificate;
    // Declared after certificate, so the provider handle is released before the certificate
    // context when the scope ends.
    ScopedProvider provider;
    // The key specification reported by acquire_signer_certificate; the message encoder needs it
    // with the provider handle.
    DWORD keySpec = 0;
};

// Fills key with the signer's certificate context, its private key's provider handle and the key
// spec. It uses the context's silent flag and the caller's PIN.
void AcquireSignerKey(CryptoContext& context, const std::u16string& certificate,
                      const std::u16string& pin, SignerKey& key, const char16_t* function) {
    HCRYPTPROV handle = 0;
    key.certificate.reset(acquire_signer_certificate(&context, certificate, context.silent(), pin,
                                                     &handle, &key.keySpec));
    // The provider is stored before the certificate check, so a handle returned alongside a failed
    // lookup is still released.
    key.provider.reset(handle);
    if (!key.certificate) throw ProgramError(3, u"Fail to acquire sertificate context", function);
}

// Runs `work` so that whatever it raises becomes a player::Error of the
// signer named `function`.
template <typename F>
void SignerGuard(const char16_t* function, F&& work) {
    // Every failure inside work leaves as a player::Error. An existing player::Error passes
    // through unchanged. An AddonException or an unknown throw becomes the generic error 2. Any
    // other std::exception keeps its what() text as the description.
    try {
        work();
    } catch (const player::Error&) {
        throw;
    } catch (const addon_exception::AddonException&) {
        throw ProgramError(2, u"CMS Sign: unexpected error", function);
    } catch (const std::exception& e) {
        throw player::Error(player::ErrorKindProgram, 2, player::shared::String(e.what()),
                            player::shared::String(kSourceFile),
                            player::shared::String(function), 0);
    } catch (...) {
        throw ProgramError(2, u"CMS Sign: unexpected error", function);
    }
}

// ---- the signing-certificate attribute ---------------------------------------

void FreeSigningCertificate(SigningCertificateV2_t* p) {
    // Frees the whole decoded tree, including every child allocated with Calloc and every buffer
    // set by SetBytes.
    ASN_STRUCT_FREE(asn_DEF_SigningCertificateV2, p);
}

// Zero-filled allocation, as the ASN.1 structures expect: absent optional fields and empty lists
// must read as null or zero. The result belongs to whichever tree it is linked into.
template <typename T>
T* Calloc() {
    T* p = static_cast<T*>(std::calloc(1, sizeof(T)));
    if (!p) throw std::bad_alloc();
    return p;
}

// Fills a primitive (OCTET STRING, INTEGER, OBJECT IDENTIFIER) with a copy
// of the bytes, owned by the structure.
template <typename Primitive>
void SetBytes(Primitive& field, const uint8_t* bytes, size_t size) {
    // At least one byte is allocated, so buf is never null even for an empty value, and the free
    // routine can always release it.
    field.buf = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (!field.buf) throw std::bad_alloc();
    if (size) std::memcpy(field.buf, bytes, size);
    field.size = static_cast<int>(size);
}

// Collects the DER encoder's output into a vector through append_der_bytes. A negative encoded
// count means the structure could not be encoded and becomes a runtime_error.
template <typename T>
std::vector<uint8_t> EncodeDer(asn_TYPE_descriptor_t& type, T* value) {
    std::vector<uint8_t> out;
    asn_enc_rval_t r = der_encode(&type, value, append_der_bytes, &out);
    if (r.encoded < 0) throw std::runtime_error("DER encoding failed");
    return out;
}

// The certificate's digest under `oid` on the signer's provider; empty when
// the provider does not offer that digest.
std::vector<uint8_t> CertificateHash(const CryptoProxy& proxy, HCRYPTPROV provider,
                                     PCCERT_CONTEXT certificate, const std::string& oid) {
    // Only the hash-creation step maps an unsupported algorithm to an empty result; a failure in
    // any later step throws. An empty vector therefore always means that the provider lacks this
    // digest.
    ScopedHash hash(proxy);
    if (!proxy.CryptCreateHash(provider, proxy.CertOIDToAlgId(oid.c_str()), 0, 0u, hash.out())) {
        if (IsUnsupportedAlgorithmError(proxy.GetLastError())) return {};
        ThrowLastSystemError();
    }
    if (!proxy.CryptHashData(hash.get(), certificate->pbCertEncoded, certificate->cbCertEncoded,
                             0u))
        ThrowLastSystemError();
    // Standard two-call pattern: first ask for the digest length, then fill a buffer of that size,
    // then shrink to the size actually reported.
    DWORD size = 0;
    if (!proxy.CryptGetHashParam(hash.get(), HP_HASHVAL, nullptr, &size, 0u))
        ThrowLastSystemError();
    std::vector<uint8_t> digest(size);
    if (!proxy.CryptGetHashParam(hash.get(), HP_HASHVAL, digest.data(), &size, 0u))
        ThrowLastSystemError();
    digest.resize(size);
    return digest;
}

// DER of the SigningCertificateV2 value that binds the signer certificate.
std::vector<uint8_t> SigningCertificateValue(const CryptoProxy& proxy, HCRYPTPROV provider,
                                             PCCERT_CONTEXT certificate,
                                             const std::string& key_hash_oid) {
    // The outer value owns everything linked below it. Any throw after this point frees the
    // partial tree through ossl::Free.
    std::unique_ptr<SigningCertificateV2_t, ossl::Free<FreeSigningCertificate>> value(Calloc<SigningCertificateV2_t>());
    ESSCertIDv2_t* id = Calloc<ESSCertIDv2_t>();
    // Once added to the list, id belongs to value. Only a failed add needs id freed separately
    // before the throw.
    if (ASN_SEQUENCE_ADD(&value->certs.list, id) != 0) {
        ASN_STRUCT_FREE(asn_DEF_ESSCertIDv2, id);
        throw std::bad_alloc();
    }
    // GOST R 34.11-2012 (256) binds the certificate; a provider without it
    // (GOST R 34.10-2001 only) binds it with the digest its key pairs with.
    std::string hashOid = kCertHashOid;
    // The certificate is hashed first under kCertHashOid. If the provider cannot do that digest,
    // it is hashed under the digest the key's algorithm pairs with, and the OID written into the
    // attribute follows that choice.
    std::vector<uint8_t> digest = CertificateHash(proxy, provider, certificate, hashOid);
    if (digest.empty()) {
        hashOid = key_hash_oid;
        digest = CertificateHash(proxy, provider, certificate, hashOid);
        // Both digests unsupported: the error raised is the provider's last error from the second
        // attempt.
        if (digest.empty()) ThrowLastSystemError();
    }
    id->hashAlgorithm = Calloc<AlgorithmIdentifier_t>();
    // An OID that encode_oid rejects yields empty bytes, and that would leave the attribute
    // without an algorithm, so it is refused here.
    std::vector<uint8_t> oid = encode_oid(hashOid);
    if (oid.empty()) throw std::runtime_error("digest OID not encodable");
    SetBytes(id->hashAlgorithm->algorithm, oid.data(), oid.size());
    SetBytes(id->certHash, digest.data(), digest.size());

    id->issuerSerial = Calloc<IssuerSerial_t>();
    // The issuer Name is the certificate's own DER, decoded into the tree and
    // encoded again unchanged: multi-valued RDNs and every string type stay.
    const CERT_NAME_BLOB& issuer = certificate->pCertInfo->Issuer;
    GeneralName_t* name = Calloc<GeneralName_t>();
    if (ASN_SEQUENCE_ADD(&id->issuerSerial->issuer.list, name) != 0) {
        ASN_STRUCT_FREE(asn_DEF_GeneralName, name);
        throw std::bad_alloc();
    }
    name->present = GeneralName_PR_directoryName;
    Name_t* directory = &name->choice.directoryName;
    // Because directory already points at storage inside name, the decoder fills that storage in
    // place instead of allocating a new Name.
    asn_dec_rval_t decoded = ber_decode(nullptr, &asn_DEF_Name, reinterpret_cast<void**>(&directory),
                                        issuer.pbData, issuer.cbData);
    // The issuer is rejected unless the whole blob decoded and re-encoding gives back exactly the
    // certificate's bytes. This check ensures the attribute names the issuer exactly as the
    // certificate encodes it.
    if (decoded.code != RC_OK || decoded.consumed != issuer.cbData ||
        EncodeDer(asn_DEF_Name, directory) !=
            std::vector<uint8_t>(issuer.pbData, issuer.pbData + issuer.cbData))
        throw ProgramError(2, u"failed to get issuer data", u"cms_sign_low_level");
    std::vector<uint8_t> serial(certificate->pCertInfo->SerialNumber.pbData,
                                certificate->pCertInfo->SerialNumber.pbData +
                                    certificate->pCertInfo->SerialNumber.cbData);
    // CryptoAPI keeps certificate serial numbers least-significant byte first, while an ASN.1
    // INTEGER is stored most-significant first, so the bytes are reversed before copying.
    reverse_buffer(serial.data(), serial.size());
    SetBytes(id->issuerSerial->serialNumber, serial.data(), serial.size());
    return EncodeDer(asn_DEF_SigningCertificateV2, value.get());
}

// DER of the current system time in the encoding the signing-time attribute takes, produced by
// CryptEncodeObject.
std::vector<uint8_t> SigningTimeValue(const CryptoProxy& proxy) {
    uint64_t ticks = 0;
    // A clock that cannot be read would otherwise sign the first tick of 1601.
    if (!current_file_time(&ticks))
        throw ProgramError(2, u"Fail to get system time", u"cms_sign_low_level");
    FILETIME now;
    // The 64-bit tick count is split into FILETIME's two 32-bit halves: the low half is the lower
    // 32 bits and the high half is the upper 32.
    now.dwLowDateTime = static_cast<DWORD>(ticks);
    now.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    DWORD size = 0;
    // Two-call pattern: the first call reports the encoded size, the second writes it, and the
    // vector is trimmed to the final size.
    if (!proxy.CryptEncodeObject(kCertEncoding, kSigningTimeOid, &now, nullptr, &size))
        ThrowLastSystemError();
    std::vector<uint8_t> out(size);
    if (!proxy.CryptEncodeObject(kCertEncoding, kSigningTimeOid, &now, out.data(), &size))
        ThrowLastSystemError();
    out.resize(size);
    return out;
}

// The provider's type of a signing context; 0 when it cannot be read.
DWORD ProviderType(const CryptoProxy& proxy, HCRYPTPROV provider) {
    // Any failure reading the parameter yields 0, which the caller compares against specific type
    // values and so treats as an ordinary type.
    DWORD type = 0, size = sizeof type;
    if (!proxy.CryptGetProvParam(provider, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &size, 0u))
        return 0;
    return type;
}

// Lookup hook for verification: arg is the CryptoProxy the verifier placed in pvGetArg, and the
// signer's certificate is found through get_signer_certificate.
PCCERT_CONTEXT SignerCertificateCallback(void* arg, DWORD encoding, PCERT_INFO signer,
                                         HCERTSTORE message_store) {
    return get_signer_certificate(*static_cast<const CryptoProxy*>(arg), encoding, signer,
                                  message_store);
}

struct MessageTraits {
    // Release rule for ScopedMessage: a message handle is closed through the proxy that opened it.
    static void release(const CryptoProxy& p, HCRYPTMSG h) { p.CryptMsgClose(h); }
};
using ScopedMessage = ScopedHandle<HCRYPTMSG, MessageTraits>;

// What a signed message holds, read before any signature is checked: its
// number of signers and the length of its content. Unknown when the message
// does not decode here; the verification then says why.
struct SignedShape {
    // True only when decoding, the signer count and, for attached messages, the content length
    // were all read.
    bool known = false;
    // Defaults to one, so when the shape is unknown no later signers are checked and only the
    // first signer's verification decides.
    DWORD signers = 1;
    // Attached content length in bytes; left at zero for detached messages, whose content is
    // supplied by the caller.
    DWORD content = 0;
};

// Decodes the message with a throwaway handle, closed on return, only to learn its shape. Any
// failure returns the default shape instead of throwing, so the real verification call reports the
// error.
SignedShape ReadSignedShape(const CryptoProxy& proxy, const BYTE* blob, DWORD size, bool detached) {
    SignedShape shape;
    ScopedMessage message(proxy);
    message.reset(proxy.CryptMsgOpenToDecode(kCertEncoding, detached ? CMSG_DETACHED_FLAG : 0u, 0u,
                                             0, nullptr, nullptr));
    DWORD signers = 0, length = sizeof signers, content = 0;
    if (!message || !proxy.CryptMsgUpdate(message.get(), blob, size, TRUE) ||
        !proxy.CryptMsgGetParam(message.get(), CMSG_SIGNER_COUNT_PARAM, 0u, &signers, &length) ||
        (!detached &&
         !proxy.CryptMsgGetParam(message.get(), CMSG_CONTENT_PARAM, 0u, nullptr, &content)))
        return shape;
    shape.known = true;
    shape.signers = signers;
    shape.content = content;
    return shape;
}

// Every signer after the first must verify as well: a message is trusted only
// as a whole. Their certificates are not handed back.
void VerifyLaterSigners(const CryptoProxy& proxy, CRYPT_VERIFY_MESSAGE_PARA& para, DWORD signers,
                        const BYTE* blob, DWORD size, bool detached, const BYTE* data,
                        DWORD dataSize) {
    // Signer indexes start at one because index zero was checked by the caller. The data pieces
    // matter only for detached messages. The first signer that fails throws its last system error.
    for (DWORD index = 1; index < signers; ++index) {
        const BYTE* pieces[] = {data};
        DWORD sizes[] = {dataSize};
        const BOOL verified =
            detached ? proxy.CryptVerifyDetachedMessageSignature(&para, index, blob, size, 1u,
                                                                 pieces, sizes, nullptr)
                     : proxy.CryptVerifyMessageSignature(&para, index, blob, size, nullptr,
                                                         nullptr, nullptr);
        if (!verified) ThrowLastSystemError();
    }
}

// The one-call signer's parameters: the signer, its digest, the certificates the message carries.
CRYPT_SIGN_MESSAGE_PARA SignMessagePara(PCCERT_CONTEXT signer, std::string& hashOid,
                                        std::vector<PCCERT_CONTEXT>& certificates, bool silent) {
    // para keeps pointers into hashOid and certificates, so both must outlive every use of the
    // returned structure. An empty list is passed as a null array.
    CRYPT_SIGN_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = kCertEncoding;
    para.pSigningCert = signer;
    para.HashAlgorithm.pszObjId = &hashOid[0];
    para.cMsgCert = static_cast<DWORD>(certificates.size());
    para.rgpMsgCert = certificates.empty() ? nullptr : certificates.data();
    para.dwFlags = silent ? CRYPT_MESSAGE_SILENT_KEYSET_FLAG : 0u;
    return para;
}

}  // namespace

// ---- OIDs and the certificates a message carries -------------------------------

std::vector<uint8_t> encode_oid(const std::string& text) {
    std::string rest = text;
    bool relative = false;
    // An optional "ABSOLUTE." or "RELATIVE." prefix picks the encoding. Without a prefix the OID
    // is absolute.
    if (rest.compare(0, 9, "ABSOLUTE.") == 0) {
        rest.erase(0, 9);
    } else if (rest.compare(0, 9, "RELATIVE.") == 0) {
        rest.erase(0, 9);
        relative = true;
    }
    std::vector<uint64_t> arcs;
    size_t start = 0;
    while (true) {
        size_t dot = rest.find('.', start);
        std::string part = rest.substr(start, dot == std::string::npos ? dot : dot - start);
        uint64_t value = 0;
        for (char c : part) {
            // Reading an arc stops at its first non-digit, so "12a" gives 12 and an empty arc
            // gives 0. An empty string thus becomes the single arc 0 and is rejected below.
            if (c < '0' || c > '9') break;
            value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        arcs.push_back(value);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    std::vector<uint64_t> ids;
    if (relative) {
        ids = arcs;
    } else {
        // Absolute OIDs need at least two arcs, a first arc of 0 to 2, and a second arc of at most
        // 39 under first arcs 0 and 1. Anything else yields an empty result.
        if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) return {};
        // The first two arcs share one subidentifier: "1.2.840" gives 1*40+2 = 42 (0x2A), then
        // 840.
        ids.push_back(arcs[0] * 40 + arcs[1]);
        ids.insert(ids.end(), arcs.begin() + 2, arcs.end());
    }
    std::vector<uint8_t> out;
    for (uint64_t id : ids) {
        uint8_t groups[10];
        int n = 0;
        // Each subidentifier is written base-128, most significant group first, with the high bit
        // set on every byte but the last. For 840 = 6*128+72 the groups are 6 and 72, written as
        // 0x86 0x48. Ten groups cover any 64-bit value.
        do {
            groups[n++] = static_cast<uint8_t>(id & 0x7F);
            id >>= 7;
        } while (id);
        while (n-- > 0) out.push_back(static_cast<uint8_t>(groups[n] | (n ? 0x80 : 0)));
    }
    return out;
}

// Maps inclusion to certificates: 0x01 gives the signer alone, 0x11 gives its built chain, and
// every other value gives none. The returned pointers belong to the chain context, so the caller
// must keep chain alive while it uses them.
std::vector<PCCERT_CONTEXT> getCertificatesChain(PCCERT_CONTEXT certificate, int32_t inclusion,
                                                 ScopedChainEngine* engine, ScopedChain* chain) {
    if (inclusion == 0x01) return {certificate};
    if (inclusion != 0x11) return {};
    if (!engine || !chain)
        throw ProgramError(2, u"Method parameters corrupted!", u"getCertificatesChain");
    CryptoProxy proxy = CryptoProxyForThread();
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.dwFlags = CERT_CHAIN_CACHE_END_CERT;
    // The engine is created into the caller's scoped handle, so it is released with the caller's
    // scope on both success and failure.
    if (!proxy.CertCreateCertificateChainEngine(&config, engine->out()))
        throw ProgramError(24, u"CMS Sign: Fail to create Certificate Chain Engine: ",
                           u"getCertificatesChain");
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    if (!proxy.CertGetCertificateChain(nullptr, certificate, nullptr, nullptr, &para, 0u, nullptr,
                                       chain->out()) ||
        !*chain)
        throw ProgramError(25, u"CMS Sign: Fail to Cert Get Certificate Chain",
                           u"getCertificatesChain");
    // A chain with no simple chains has nothing to include and is refused with its own code.
    if (chain->get()->cChain == 0)
        throw ProgramError(26, u"CMS Sign: Chain Lengt is 0", u"getCertificatesChain");
    // Only the last simple chain is used, and all of its elements are taken in the order CryptoAPI
    // lists them.
    PCERT_SIMPLE_CHAIN simple = chain->get()->rgpChain[chain->get()->cChain - 1];
    std::vector<PCCERT_CONTEXT> out;
    for (DWORD i = 0; i < simple->cElement; ++i)
        out.push_back(simple->rgpElement[i]->pCertContext);
    return out;
}

// Error codes that mean the provider does not support an algorithm, digest or provider type.
// cms_sign retries only these on the message encoder, and CertificateHash treats them as "digest
// not offered".
bool IsUnsupportedAlgorithmError(uint32_t code) {
    switch (code) {
        case NTE_BAD_ALGID:
        case NTE_BAD_TYPE:
        case NTE_BAD_PROV_TYPE:
        case NTE_BAD_HASH:
        case CRYPT_E_UNKNOWN_ALGO:
        case E_NOTIMPL:
            return true;
        default:
            return false;
    }
}

// ---- signing -------------------------------------------------------------------

namespace {

// The steps both signers share: the parameter check, the signer's key and
// store certificate, the certificates to include, and the result block that
// goes back to the host's memory manager on any failure. `body` makes the
// message with `write(query)`, where `query(buffer, length)` is the provider
// call that reports the length (null buffer) and then fills the block.
template <typename Body>
PMemoryRef RunSigner(const char16_t* function, CryptoContext& context, const OldIMemory& data,
                     IMemoryManager* memory, const std::u16string& certificate,
                     const std::u16string& pin, int32_t inclusion, Body body) {
    // Parameter errors are reported before any provider work, under the signer's own function
    // name.
    CheckBlocks(data, memory, function);
    CryptoProxy proxy = CryptoProxyForThread();
    // The block lives outside the guarded work. When a step throws after allocation, the HostBlock
    // destructor returns the block to the host's memory manager, and only a block handed to result
    // survives.
    HostBlock block(memory);
    PMemoryRef result;
    // The key, chain engine and chain are scoped inside the guard, so they are released before the
    // guard turns any failure into a player::Error.
    SignerGuard(function, [&] {
        SignerKey key(proxy);
        AcquireSignerKey(context, certificate, pin, key, function);
        ScopedChainEngine engine(proxy);
        ScopedChain chain(proxy);
        // Only bits 0x01 and 0x10 of inclusion are passed on. A value of 0x10 alone therefore
        // embeds no certificates on these signers.
        std::vector<PCCERT_CONTEXT> certificates =
            getCertificatesChain(key.certificate.get(), inclusion & 0x11, &engine, &chain);
        // `guess`, when given, is tried first: a signer asked for the length alone
        // does the whole work (hashing the document) to learn it, so a block that
        // is large enough saves one pass; a short one reports the length needed.
        auto write = [&](const std::function<bool(BYTE*, DWORD*)>& query, size_t guess = 0) {
            DWORD length = 0;
            // Example: a guess of 20000 for a 25000-byte message makes the first query fail with
            // ERROR_MORE_DATA and report 25000 in length. That block is freed, and one of 25000
            // bytes is allocated and filled. A guess whose allocation fails falls back to the
            // plain length query.
            if (guess && guess <= 0xFFFFFFFFu && block.allocate(static_cast<DWORD>(guess))) {
                length = static_cast<DWORD>(guess);
                if (query(block.bytes(), &length)) {
                    result = block.release(length);
                    return;
                }
                block.reset();
                // Any failure other than "buffer too small" is a real error, and the guess path
                // stops there.
                if (player::lastSystemErrorCode() != ERROR_MORE_DATA) ThrowLastSystemError();
            } else if (!query(nullptr, &length)) {
                ThrowLastSystemError();
            }
            // Here length holds the size the provider reported, from either the null-buffer query
            // or the too-small guess.
            if (!block.allocate(length))
                throw ProgramError(2, u"Fail to allocate enough memory", function);
            if (!query(block.bytes(), &length)) ThrowLastSystemError();
            result = block.release(length);
        };
        // body runs while key, engine and chain are still alive, so the certificate pointers it
        // receives stay valid.
        body(proxy, key, certificates, write);
    });
    return result;
}

}  // namespace

PMemoryRef cms_sign_high_level(CryptoContext& context, const OldIMemory& data,
                               IMemoryManager* memory, const std::u16string& certificate,
                               const std::u16string& pin, int32_t, bool detached,
                               int32_t inclusion) {
    // The one-call path hands the whole message to CryptSignMessage, which signs with the digest
    // paired with the key's algorithm and adds no extra signed attributes.
    return RunSigner(u"cms_sign_high_level", context, data, memory, certificate, pin, inclusion,
                     [&](const CryptoProxy& proxy, SignerKey& key,
                         std::vector<PCCERT_CONTEXT>& certificates, auto& write) {
        std::string hashOid = HashOidForKeyAlgorithm(
            key.certificate.get()->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId, nullptr);
        CRYPT_SIGN_MESSAGE_PARA para =
            SignMessagePara(key.certificate.get(), hashOid, certificates, context.silent());
        const BYTE* pieces[] = {static_cast<const BYTE*>(data.data())};
        DWORD sizes[] = {static_cast<DWORD>(data.size())};
        // The message holds the content (unless detached), the certificates, and
        // a signer info of a few kilobytes at most.
        size_t guess = (detached ? 0 : data.size()) + 16384;
        // Example: attached 100000 bytes with two certificates of 1500 bytes each gives 100000 +
        // 16384 + 3000 = 119384.
        for (PCCERT_CONTEXT c : certificates) guess += c->cbCertEncoded;
        write([&](BYTE* out, DWORD* length) {
            return proxy.CryptSignMessage(&para, detached, 1u, pieces, sizes, out, length) != FALSE;
        }, guess);
    });
}

PMemoryRef cms_sign_low_level(CryptoContext& context, const OldIMemory& data,
                              IMemoryManager* memory, const std::u16string& certificate,
                              const std::u16string& pin, int32_t, bool detached,
                              int32_t inclusion) {
    // The encoder path builds the signer info by hand, so it can sign on the already opened
    // provider handle and add the two signed attributes.
    return RunSigner(u"cms_sign_low_level", context, data, memory, certificate, pin, inclusion,
                     [&](const CryptoProxy& proxy, SignerKey& key,
                         std::vector<PCCERT_CONTEXT>& certificates, auto& write) {
        PCCERT_CONTEXT signer = key.certificate.get();
        // The digest is the one the key's algorithm pairs with.
        std::string keyOid = signer->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
        std::string hashOid = HashOidForKeyAlgorithm(keyOid, nullptr);
        // The signing time is read once, before the message is opened, so a clock failure stops
        // signing before any provider work on the message.
        std::vector<uint8_t> signingTime = SigningTimeValue(proxy);
        std::vector<uint8_t> signingCertificate =
            SigningCertificateValue(proxy, key.provider.get(), signer, hashOid);
        CRYPT_ATTR_BLOB timeBlob{static_cast<DWORD>(signingTime.size()), signingTime.data()};
        CRYPT_ATTR_BLOB certBlob{static_cast<DWORD>(signingCertificate.size()),
                                 signingCertificate.data()};
        // The attribute and algorithm fields take non-const char pointers, so the OIDs are copied
        // into writable strings. These strings, the value vectors and the blobs must stay alive
        // until the message is read out below.
        std::string timeOid = kSigningTimeOid, certOid = kSigningCertificateV2Oid;
        // Each attribute carries exactly one value: the signing time and the SigningCertificateV2
        // binding.
        CRYPT_ATTRIBUTE attributes[2] = {{&timeOid[0], 1, &timeBlob}, {&certOid[0], 1, &certBlob}};

        CMSG_SIGNER_ENCODE_INFO signerInfo{};
        signerInfo.cbSize = sizeof signerInfo;
        signerInfo.pCertInfo = signer->pCertInfo;
        signerInfo.hCryptProv = key.provider.get();
        signerInfo.dwKeySpec = key.keySpec;
        signerInfo.HashAlgorithm.pszObjId = &hashOid[0];
        signerInfo.cAuthAttr = 2;
        signerInfo.rgAuthAttr = attributes;
        // The signature algorithm is given as the key's own public key OID.
        signerInfo.HashEncryptionAlgorithm.pszObjId = &keyOid[0];

        std::vector<CERT_BLOB> encoded;
        // The encoder takes encoded certificate blobs rather than contexts. Each blob points into
        // a certificate owned by the chain or the key, which both outlive the message.
        for (PCCERT_CONTEXT c : certificates) encoded.push_back({c->cbCertEncoded, c->pbCertEncoded});
        CMSG_SIGNED_ENCODE_INFO signedInfo{};
        signedInfo.cbSize = sizeof signedInfo;
        signedInfo.cSigners = 1;
        signedInfo.rgSigners = &signerInfo;
        signedInfo.cCertEncoded = static_cast<DWORD>(encoded.size());
        signedInfo.rgCertEncoded = encoded.empty() ? nullptr : encoded.data();

        ScopedMessage message(proxy);
        // The detached flag leaves the content out of the encoded message, while it is still
        // hashed into the signature.
        message.reset(proxy.CryptMsgOpenToEncode(kCertEncoding, detached ? CMSG_DETACHED_FLAG : 0u,
                                                 CMSG_SIGNED, &signedInfo, nullptr, nullptr));
        if (!message) ThrowLastSystemError();
        // The content is given in one final update. The encoded message can be read only after the
        // final update, hence this order.
        if (!proxy.CryptMsgUpdate(message.get(), static_cast<const BYTE*>(data.data()),
                                  static_cast<DWORD>(data.size()), TRUE))
            ThrowLastSystemError();
        // No size guess is passed, so the message length is first asked for with a null buffer and
        // then written into a block of exactly that size.
        write([&](BYTE* out, DWORD* length) {
            return proxy.CryptMsgGetParam(message.get(), CMSG_CONTENT_PARAM, 0u, out, length) !=
                   FALSE;
        });
    });
}

PMemoryRef cms_sign(CryptoContext& context, const OldIMemory& data, IMemoryManager* memory,
                    const std::u16string& certificate, const std::u16string& pin, int32_t unused,
                    bool detached, int32_t inclusion) {
    // Parameters are checked here as well, so a bad call fails before the provider type is read.
    CheckBlocks(data, memory, u"cms_sign");
    CryptoProxy proxy = CryptoProxyForThread();
    // An unreadable type counts as any other type.
    DWORD type = ProviderType(proxy, context.handle());
    // The one-call signer opens the key itself and cannot be handed the
    // caller's PIN: with a PIN the message encoder signs on a key that has it.
    if (type == 2 || type == 77 || !pin.empty())
        return cms_sign_low_level(context, data, memory, certificate, pin, unused, detached,
                                  inclusion);
    // Other provider types without a PIN try the one-call signer first.
    try {
        return cms_sign_high_level(context, data, memory, certificate, pin, unused, detached,
                                   inclusion);
    } catch (const player::Error& e) {
        // Only an algorithm or key type the one-call signer does not support is
        // retried; a PIN, access or cancel error is the answer.
        if (!IsUnsupportedAlgorithmError(static_cast<uint32_t>(e.code()))) throw;
    }
    return cms_sign_low_level(context, data, memory, certificate, pin, unused, detached,
                              inclusion);
}

PMemoryRef cms_sign_with_certificate(const PMemoryRef& data, IMemoryManager* memory,
                                     const std::u16string& certificate, const std::u16string& pin,
                                     int32_t unused, bool detached, int32_t certificate_inclusion,
                                     bool silent) {
    // The context is only used to learn the key's provider type. A failed signature from either
    // signer reaches the caller through cms_sign.
    CryptoContext context;
    // The signers open the key and present the PIN themselves, once: the
    // context only tells them the key's provider type.
    context.acquire(certificate, silent, u"", 75);
    return cms_sign(context, data, memory, certificate, pin, unused, detached,
                    certificate_inclusion);
}

namespace {

// Blocks from the C heap, for the byte-string signer that has no host.
class HeapMemory : public IMemoryManager {
public:
    // A zero-size request still gets a one-byte block, so a successful call always returns
    // non-null memory. A null out-pointer fails without allocating.
    bool AllocateBlock(void** block, unsigned long size) override {
        if (!block) return false;
        *block = std::calloc(size ? size : 1, 1);
        return *block != nullptr;
    }
    void FreeBlock(void** block) override {
        if (!block) return;
        std::free(*block);
        *block = nullptr;
    }
};

// The same error reported under another function name.
player::Error Renamed(const player::Error& e, const char16_t* function) {
    // Keeps the kind, code, description, file and line, and replaces only the function name.
    return player::Error(e.kind(), e.code(), e.description(), e.file(),
                         player::shared::String(function), e.line());
}

}  // namespace

// Signs into a std::string instead of a host block, using the key acquired through context. It
// uses the message encoder when a PIN is given and the one-call signer otherwise. Each error is
// reported under the name cms_sign.
std::string cms_sign_to_string(CryptoContext& context, const std::string& data,
                               const std::u16string& certificate, const std::u16string& pin,
                               int32_t unused, bool detached, int32_t inclusion) {
    const char16_t* const function = u"cms_sign";
    CryptoProxy proxy = CryptoProxyForThread();
    std::string result;
    try {
        if (!pin.empty()) {
            // The one-call signer opens the key itself and cannot be handed the
            // PIN: the message encoder signs on the key that has it, and the
            // inclusion rule stays this function's own.
            const int32_t masked = inclusion & 0x11;
            // The encoder path needs a memory manager, and the C heap stands in for the host here.
            // The block is copied into result and then freed by hand.
            HeapMemory heap;
            PMemoryRef block;
            try {
                // The inclusion is mapped so both paths embed the same certificates: 0x10 alone
                // becomes 0x01, the signer alone, because the encoder path would otherwise embed
                // none.
                block = cms_sign_low_level(
                    context, PMemoryRef(const_cast<char*>(data.data()), data.size()), &heap,
                    certificate, pin, unused, detached, masked == 0x10 ? 0x01 : masked);
            } catch (const player::Error& e) {
                throw Renamed(e, function);
            }
            result.assign(static_cast<const char*>(block.data()), block.size());
            void* bytes = block.data();
            heap.FreeBlock(&bytes);
            return result;
        }
        SignerKey key(proxy);
        AcquireSignerKey(context, certificate, pin, key, function);
        std::string hashOid = HashOidForKeyAlgorithm(
            key.certificate.get()->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId, nullptr);
        ScopedChainEngine engine(proxy);
        ScopedChain chain(proxy);
        std::vector<PCCERT_CONTEXT> certificates;
        // Inclusion rule of this path: no bits gives no certificates, both bits give the chain,
        // and either bit alone gives the signer's certificate.
        switch (inclusion & 0x11) {
            case 0x00:
                break;
            case 0x11:
                try {
                    certificates = getCertificatesChain(key.certificate.get(), 0x11, &engine, &chain);
                } catch (const player::Error& e) {
                    throw Renamed(e, function);
                }
                break;
            default:
                certificates = {key.certificate.get()};
        }
        CRYPT_SIGN_MESSAGE_PARA para =
            SignMessagePara(key.certificate.get(), hashOid, certificates, context.silent());
        const BYTE* pieces[] = {reinterpret_cast<const BYTE*>(data.data())};
        DWORD sizes[] = {static_cast<DWORD>(data.size())};
        // Two CryptSignMessage calls: the first reports the size and the second fills the buffer.
        // Each failure has its own code (5, 6, 7), and the error text holds only the fixed
        // message.
        DWORD length = 0;
        if (!proxy.CryptSignMessage(&para, detached, 1u, pieces, sizes, nullptr, &length))
            throw ProgramError(5, u"CMS Sign: CryptSignMessage Failed: ", function);
        std::vector<BYTE> buffer;
        try {
            buffer.resize(length);
        } catch (const std::bad_alloc&) {
            throw ProgramError(6, u"CMS Sign: Fail to alloc buffer for result ", function);
        }
        if (!proxy.CryptSignMessage(&para, detached, 1u, pieces, sizes, buffer.data(), &length))
            throw ProgramError(7, u"CMS Sign: CryptSignMessage Failed: ", function);
        result.assign(reinterpret_cast<const char*>(buffer.data()), length);
    } catch (const player::Error&) {
        throw;
    } catch (...) {
        throw ProgramError(2, u"CMS Sign: unexpected error", function);
    }
    return result;
}

// ---- verification ----------------------------------------------------------------

bool cms_verify_sign_low_level(CryptoContext& context, const OldIMemory& message, bool detached,
                               const OldIMemory& data, player::shared::ByteArray* signer) {
    // Verifies signer zero and then every later signer, and compares attached content with data.
    // It optionally returns the first signer's encoded certificate. A failure without an error
    // code returns false, and any other failure throws.
    CryptoProxy proxy = CryptoProxyForThread();
    CRYPT_VERIFY_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgAndCertEncodingType = kCertEncoding;
    para.hCryptProv = context.handle();
    para.pfnGetSignerCertificate = SignerCertificateCallback;
    // The callback gets this local proxy. It is used only during the verify calls below, while the
    // proxy is alive.
    para.pvGetArg = &proxy;
    // The output is emptied first, so a failure never leaves a certificate from an earlier call.
    if (signer) signer->clear();
    ScopedCertContext signerCertificate(proxy);
    const BYTE* signature = static_cast<const BYTE*>(message.data());
    const DWORD signatureSize = static_cast<DWORD>(message.size());
    player::Error failure;
    bool failed = false;
    try {
        const SignedShape shape = ReadSignedShape(proxy, signature, signatureSize, detached);
        if (!detached) {
            DWORD length = shape.content;
            // When the shape was read, its content length sizes the buffer. Otherwise a
            // verification call with a null buffer reports the length.
            if (!shape.known &&
                !proxy.CryptVerifyMessageSignature(&para, 0u, signature, signatureSize, nullptr,
                                                   &length, nullptr))
                ThrowLastSystemError();
            // The signer's certificate context is requested only on the call that also returns the
            // content.
            std::vector<BYTE> content(length);
            if (!proxy.CryptVerifyMessageSignature(&para, 0u, signature, signatureSize,
                                                   content.data(), &length,
                                                   signer ? signerCertificate.out() : nullptr))
                ThrowLastSystemError();
            content.resize(length);
            // An attached message must hold exactly the expected bytes. A length or byte mismatch
            // raises kBadSignature even though the signature itself verified.
            if (content.size() != data.size() ||
                (length && std::memcmp(content.data(), data.data(), length) != 0))
                throw player::Error(player::ErrorKindProgram, static_cast<int>(kBadSignature),
                                    player::shared::String(u"Подпись не верна"),
                                    player::shared::String(kSourceFile),
                                    player::shared::String(u"cms_verify_sign_low_level"), 0);
        } else {
            const BYTE* pieces[] = {static_cast<const BYTE*>(data.data())};
            DWORD sizes[] = {static_cast<DWORD>(data.size())};
            if (!proxy.CryptVerifyDetachedMessageSignature(
                    &para, 0u, signature, signatureSize, 1u, pieces, sizes,
                    signer ? signerCertificate.out() : nullptr))
                ThrowLastSystemError();
        }
        // Runs for both attached and detached messages. A failing later signer fails the whole
        // message, and the first signer's certificate is then discarded.
        VerifyLaterSigners(proxy, para, shape.signers, signature, signatureSize, detached,
                           static_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
        // The certificate is added only after all signers passed.
        if (signer && signerCertificate)
            signer->append(signerCertificate.get()->pbCertEncoded,
                           signerCertificate.get()->cbCertEncoded);
    } catch (const player::Error& e) {
        failure = e;
        failed = true;
    }
    // A failed check never leaves partial output in signer.
    if (failed && signer) signer->clear();
    // A failure with a non-zero code is rethrown as it was caught.
    if (failed && failure.code() != 0) throw failure;
    // A refusal without an error code is a plain "no".
    return !failed;
}

bool cms_verify(const PMemoryRef& message, const PMemoryRef& data,
                player::shared::ByteArray& signer_certificate, int32_t provider_type,
                bool detached, bool silent) {
    // An empty certificate name and PIN: the context only supplies a provider of provider_type for
    // verification.
    CryptoContext context;
    context.acquire(u"", silent, u"", provider_type);
    return cms_verify_sign_low_level(context, message, detached, data, &signer_certificate);
}

bool cms_verify_sign(CryptoContext&, const std::string& signature, bool detached,
                     const std::string& data, std::string* signer) {
    const char16_t* const function = u"cms_verify_sign";
    CryptoProxy proxy = CryptoProxyForThread();
    // No provider handle and no lookup callback: the provider finds the signer
    // among the certificates the message carries.
    CRYPT_VERIFY_MESSAGE_PARA para{};
    // Only the size and encoding are set; every other field stays zero.
    para.cbSize = sizeof para;
    para.dwMsgAndCertEncodingType = kCertEncoding;
    if (signer) signer->clear();
    ScopedCertContext signerCertificate(proxy);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(signature.data());
    const DWORD size = static_cast<DWORD>(signature.size());
    bool valid = false;
    try {
        // As in the low-level verifier, the message's shape decides the buffer size and whether
        // later signers are checked.
        const SignedShape shape = ReadSignedShape(proxy, bytes, size, detached);
        if (!detached) {
            DWORD length = shape.content;
            if (!shape.known &&
                !proxy.CryptVerifyMessageSignature(&para, 0u, bytes, size, nullptr, &length, nullptr))
                throw ProgramError(13, u"Failed to get decode message size", function);
            // At least one byte is allocated, so an empty-content message still gets a non-null
            // buffer for the verify call.
            std::unique_ptr<BYTE, decltype(&std::free)> content(
                static_cast<BYTE*>(std::malloc(length ? length : 1)), &std::free);
            if (!content)
                throw ProgramError(14, u"Failed to allocate memory for decoded message", function);
            if (!proxy.CryptVerifyMessageSignature(&para, 0u, bytes, size, content.get(), &length,
                                                   signer ? signerCertificate.out() : nullptr))
                ThrowLastSystemError();
            // An attached message counts as valid only when its content is non-empty and exactly
            // equals data. Empty content always gives false here.
            valid = length != 0 && length == data.size() &&
                    std::memcmp(content.get(), data.data(), length) == 0;
        } else {
            const BYTE* pieces[] = {reinterpret_cast<const BYTE*>(data.data())};
            DWORD sizes[] = {static_cast<DWORD>(data.size())};
            if (!proxy.CryptVerifyDetachedMessageSignature(
                    &para, 0u, bytes, size, 1u, pieces, sizes,
                    signer ? signerCertificate.out() : nullptr))
                ThrowLastSystemError();
            valid = true;
        }
        // Later signers are checked only once the first signer and the content have passed.
        if (valid)
            VerifyLaterSigners(proxy, para, shape.signers, bytes, size, detached,
                               reinterpret_cast<const BYTE*>(data.data()),
                               static_cast<DWORD>(data.size()));
    } catch (const player::Error& e) {
        // Errors with a non-zero code propagate. A refusal with code zero becomes false.
        if (e.code() != 0) throw;
        return false;
    }
    // The signer's certificate is copied out only when the message is valid and a certificate
    // context was returned.
    if (valid && signer && signerCertificate)
        signer->assign(reinterpret_cast<const char*>(signerCertificate.get()->pbCertEncoded),
                       signerCertificate.get()->cbCertEncoded);
    return valid;
}
