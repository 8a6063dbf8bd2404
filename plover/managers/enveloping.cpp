/*
 * Encrypts content into an enveloped CMS message for one or more recipient certificates, and
 * decrypts such a message with a recipient's key container, all through the provider proxy
 * m_proxy. The public methods differ only in whether input arrives as base64 text or a file and
 * whether output goes back as base64 or to a file; each runs encryptImpl or decryptImpl inside
 * runSlot, and decryption input passes through messageToDer first. encryptImpl picks a content
 * algorithm and encrypts into a buffer sized in advance, asking the provider again only if it
 * wants more room. decryptImpl feeds the message in pieces, collecting large content through
 * collect into a StreamBuffer, then tries recipients in order until one decrypts. Both drop their
 * copy of the input once the provider no longer needs it, to keep peak memory low.
 */
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "cms/signed_data.h"
#include "util/request_memory.h"
#include "managers/signing.h"
#include "managers/cert_store.h"
#include "managers/crypto_manager.h"
#include "provider/scoped_handle.h"
#include "provider/providers.h"
#include "provider/win_certificate.h"
#include "util/codec.h"
#include "util/diag_log.h"
#include "util/files.h"
#include "util/ossl_helpers.h"
#include "util/status.h"

namespace plover {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Messages of at least this many bytes are decrypted in streaming mode. It is one more than
// kFeedPiece, so a message of exactly 102,400,000 bytes is fed in one piece without streaming,
// while one of 102,400,001 streams and goes in as 102,400,000 + 1.
constexpr size_t kStreamThreshold = 102400001;
constexpr size_t kFeedPiece = 102400000;
// Starting result of the recipient loop; if no recipient is ever tried it reaches the switch
// unchanged and is reported as kDecryptFailed.
constexpr uint32_t kNoAttempt = 0xFFFFFFFFu;
// Result recorded when a matching recipient has no usable key container; the switch turns it into
// kNoKeyContainer.
constexpr uint32_t kNoKeyForRecipient = 0x80100030u;

// Content that a streaming decoder hands out; should it outgrow the room set aside, it grows with
// 10 MiB of headroom at a time.
struct StreamBuffer {
    std::string bytes;
};

// Stream callback for the decoder: arg is the StreamBuffer given in CMSG_STREAM_INFO, each call
// appends one piece of content, and the final flag is ignored. Returning FALSE on a missing buffer
// or a failed allocation reports the failure back to the provider.
BOOL collect(const void* arg, BYTE* data, DWORD length, BOOL) {
    if (!arg) return FALSE;
    auto* buffer = static_cast<StreamBuffer*>(const_cast<void*>(arg));
    try {
        // Example: holding 30 MiB in 30 MiB of room and given 1 MiB more, room becomes 30 + 1 + 10
        // = 41 MiB, so the next ten 1 MiB pieces append without reallocating.
        if (buffer->bytes.capacity() < buffer->bytes.size() + length)
            buffer->bytes.reserve(buffer->bytes.size() + length + 0xA00000);
        buffer->bytes.append(reinterpret_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
        // On allocation failure the partial content is released at once instead of being held
        // until the buffer is destroyed.
        std::string().swap(buffer->bytes);
        return FALSE;
    }
    return TRUE;
}


// DER as it is, else PEM or base64 text of it; bytes that are neither go to the provider unchanged.
std::string messageToDer(std::string&& bytes) {
    std::string der = signatureToDer(std::move(bytes));
    // Moved only when it was DER already; otherwise `bytes` is still as it came. Two returns, not
    // one conditional: a conditional's branch that names `der` would copy the whole message.
    if (der.empty()) return std::move(bytes);
    return der;
}

}  // namespace

void StlCryptoManager::encryptImpl(std::string data, const CertHolderList& recipients, std::string* out) {
    logMessage(logmask::kDetail, 0, "StlCryptoManager::encryptImpl 1\n");
    // Oversized input is refused before any certificate is built.
    if (data.size() > status::kMaxDataSize) throw StlCryptoException(status::kTooLarge);
    std::vector<std::string> ders;
    std::vector<std::unique_ptr<WinCertificate>> certificates;
    std::vector<PCCERT_CONTEXT> contexts;
    // Each recipient holder is exported to DER and wrapped; a null holder exports nothing and
    // yields a certificate that cannot be built.
    for (const auto& holder : recipients) {
        std::string der;
        if (holder.get()) holder.get()->doExport(&der);
        auto cert = std::make_unique<WinCertificate>(der.empty() ? nullptr : reinterpret_cast<const uint8_t*>(der.data()),
                                                     static_cast<unsigned>(der.size()), m_proxy.get());
        // A certificate that cannot be built aborts only while none has been accepted yet; later
        // bad ones are skipped. E.g. [bad, good] throws kInvalidParameter, while [good, bad]
        // encrypts to the good one alone.
        if (!cert->get()) {
            if (contexts.empty()) throw StlCryptoException(status::kInvalidParameter);
            continue;
        }
        // The three vectors stay parallel: ders.front() drives the algorithm choice, and
        // certificates holds each wrapper for as long as contexts is used.
        ders.push_back(der);
        contexts.push_back(cert->get());
        certificates.push_back(std::move(cert));
    }
    // Reached when recipients is empty.
    if (contexts.empty()) throw StlCryptoException(status::kInvalidParameter);

    std::string oid;
    HCRYPTPROV provider = 0;
    // A configured algorithm name wins. Otherwise the first recipient's public key algorithm is
    // looked up in m_encryptMap, first with the manager's provider, then with provider 0, then as
    // the map's first entry without a provider, and last as the provider's first algorithm of
    // class 0x6000. Only the first two steps can set a provider handle.
    if (!m_encryptAlgorithm.empty()) {
        oid = resolveAlgorithmOid(m_encryptAlgorithm, 0x6000);
    } else {
        std::string keyOid = publicKeyAlgorithmOid(ders.front());
        if (m_provider) provider = pickAlgorithmFromMap(m_provider, keyOid, algkind::kEncryption, m_encryptMap, &oid);
        if (!provider) provider = pickAlgorithmFromMap(0, keyOid, algkind::kEncryption, m_encryptMap, &oid);
        if (!provider) firstAlgorithmFromMap(keyOid, m_encryptMap, &oid);
        if (oid.empty()) firstAlgorithmOfClass(m_proxy.get(), m_provider, 0x6000, &oid);
    }
    // Only a provider acquired for the lookup is ours; the manager's own stays open.
    ScopedProvider acquired(*m_proxy, provider != m_provider ? provider : 0);

    CRYPT_ENCRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = kEncoding;
    para.hCryptProv = provider;
    // An empty OID is passed as null rather than as an empty string.
    para.ContentEncryptionAlgorithm.pszObjId = oid.empty() ? nullptr : &oid[0];
    DWORD size = 0;
    // Throws the provider's last error, or kUnexpected when that error is zero, after logging the
    // size the provider reported.
    auto fail = [&] {
        uint32_t code = m_proxy->getLastError();
        logMessage(logmask::kError, 0, "StlCryptoManager::encryptImpl Err\n0\n%u\n%u\n", size, code);
        throw StlCryptoException(code ? static_cast<int>(code) : status::kUnexpected);
    };
    const auto* bytes = reinterpret_cast<const BYTE*>(data.data());
    // Encrypting is the costly part and asking for the size first means doing it twice, so the
    // first attempt goes into a buffer that fits any envelope of this content; only a provider
    // that wants more is asked again. The buffer is left unwritten until the provider fills it.
    size_t room = data.size() + 16384 + 8192 * contexts.size();
    // E.g. 1,000 bytes for two recipients: room = 1,000 + 16,384 + 2 × 8,192 = 33,768 bytes.
    std::unique_ptr<char[]> result(new char[room]);
    // The provider takes a DWORD size, so room is capped at the largest DWORD value.
    size = static_cast<DWORD>(std::min<size_t>(room, 0xFFFFFFFFu));
    auto encrypt = [&] {
        return m_proxy->CryptEncryptMessage(&para, static_cast<DWORD>(contexts.size()), contexts.data(), bytes,
                                            static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(result.get()),
                                            &size);
    };
    if (!encrypt()) {
        // Any failure other than a request for more room is final.
        if (m_proxy->getLastError() != ERROR_MORE_DATA) fail();
        // On ERROR_MORE_DATA the provider has left its needed size in size; 1,024 bytes are added
        // as margin.
        room = static_cast<size_t>(size) + 1024;
        // The first buffer is freed before the second is allocated, so both are never held at
        // once.
        result.reset();
        result.reset(new char[room]);
        size = static_cast<DWORD>(std::min<size_t>(room, 0xFFFFFFFFu));
        if (!encrypt()) fail();
    }
    // The input is freed before the result is copied out, so input, buffer and result never
    // coexist.
    std::string().swap(data);
    // After a successful call size holds the number of bytes written, which may be less than room.
    out->assign(result.get(), size);
}

void StlCryptoManager::decryptImpl(std::string message, IStlCryptoCert** certificate, const std::u16string& pin,
                                   std::string* out) {
    // E.g. a 250,000,000-byte message streams; a 50,000,000-byte one does not, and its content is
    // read from the provider afterwards through CMSG_CONTENT_PARAM.
    bool streaming = message.size() >= kStreamThreshold;
    StreamBuffer buffer;
    // The content is never longer than the message: room for all of it is set aside before the
    // provider hands it out piece by piece, so that the buffer is never moved while it fills.
    // Pages the content does not reach are never touched.
    if (streaming) buffer.bytes.reserve(message.size());
    // The stream info reaches the decoder only when streaming; otherwise the provider keeps the
    // content itself.
    CMSG_STREAM_INFO stream{0xFFFFFFFFu, collect, &buffer};
    HCRYPTMSG msg = m_proxy->CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, streaming ? &stream : nullptr);
    if (!msg) throw StlCryptoException(status::kMessageOpen);
    // Closes the message on every exit, including each throw below.
    ScopedMessage owned(*m_proxy, msg);
    // E.g. 250,000,000 bytes go in as 102,400,000, 102,400,000 and 45,200,000; the third is a last
    // piece after others and takes the branch below. A message that fits in one piece is fed
    // straight from message with the final flag set, and an empty message feeds nothing.
    for (size_t at = 0; at < message.size(); at += kFeedPiece) {
        size_t piece = std::min(kFeedPiece, message.size() - at);
        const bool last = at + piece >= message.size();
        if (last && at > 0) {
            // The provider has kept the pieces before this one and reads the message once the
            // last arrives: only that piece is kept here, so that the whole message is not held
            // a second time while the provider reads it.
            std::string tail(message, at, piece);
            std::string().swap(message);
            releaseFreedMemory();
            if (!m_proxy->CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(tail.data()), static_cast<DWORD>(piece),
                                         TRUE))
                throw StlCryptoException(status::kDecryptFeed);
            break;
        }
        if (!m_proxy->CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(message.data() + at), static_cast<DWORD>(piece),
                                     last))
            throw StlCryptoException(status::kDecryptFeed);
    }
    // The provider holds what it needs of the message from here on.
    std::string().swap(message);
    // The count is read in place, with size telling the provider how much room it has.
    DWORD count = 0, size = sizeof count;
    if (!m_proxy->CryptMsgGetParam(msg, CMSG_RECIPIENT_COUNT_PARAM, 0, &count, &size))
        throw StlCryptoException(status::kMessageParam);
    // Searched for a recipient's certificate only when the caller gave none.
    std::unique_ptr<StlCryptoCertStore> stores(createCertStore(storekind::kMy, 0));

    // A given certificate with data limits decryption to recipients with its issuer and serial
    // number; otherwise every recipient is looked up in the store.
    IStlCryptoCert* given = certificate ? *certificate : nullptr;
    std::unique_ptr<WinCertificate> givenContext;
    if (given && given->hasData()) {
        std::string der;
        given->doExport(&der);
        givenContext = std::make_unique<WinCertificate>(reinterpret_cast<const uint8_t*>(der.data()),
                                                        static_cast<unsigned>(der.size()), m_proxy.get());
        // Given bytes that do not form a certificate are refused before any recipient is tried.
        if (!givenContext->get()) throw StlCryptoException(status::kNotCertificate);
    }
    uint32_t result = kNoAttempt;
    std::string foundDer;
    for (DWORD index = 0; index < count; ++index) {
        DWORD length = 0;
        // Each recipient's info is read with a size query and then the bytes; entries that cannot
        // be read or are empty are skipped without changing result.
        if (!m_proxy->CryptMsgGetParam(msg, CMSG_RECIPIENT_INFO_PARAM, index, nullptr, &length) || !length) continue;
        std::vector<uint8_t> record(length);
        if (!m_proxy->CryptMsgGetParam(msg, CMSG_RECIPIENT_INFO_PARAM, index, record.data(), &length)) continue;
        // The recipient info is a CERT_INFO whose Issuer and SerialNumber identify the recipient's
        // certificate.
        const auto* id = reinterpret_cast<const CERT_INFO*>(record.data());
        std::string der;
        if (givenContext) {
            const CERT_INFO* mine = givenContext->getCertInfo();
            auto same = [](const CRYPT_DATA_BLOB& a, const CRYPT_DATA_BLOB& b) {
                // Lengths are compared first, and two empty blobs are equal without their pointers
                // being read.
                return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
            };
            if (!same(id->Issuer, mine->Issuer) || !same(id->SerialNumber, mine->SerialNumber)) continue;
            der.assign(reinterpret_cast<const char*>(givenContext->getEncoded()), givenContext->getEncodedLength());
        } else {
            ScopedCertContext found(*m_proxy, stores->findByIssuerAndSerial(id));
            if (!found) continue;
            der.assign(reinterpret_cast<const char*>(found.get()->pbCertEncoded), found.get()->cbCertEncoded);
        }
        // A recipient without a key container records kNoKeyForRecipient, and unless a certificate
        // was given the loop moves on to the next recipient.
        const KeyContainerRecord* key = keyContainerForCertificate(der);
        if (!key || !key->handle) {
            result = kNoKeyForRecipient;
        } else {
            std::u16string previous;
            bool hadPin = false;
            // A non-empty pin is set on the container only for the decrypt call; afterwards the
            // previous pin is put back, or an empty one when none could be read. A failure to
            // restore it is swallowed so it does not replace the decrypt result.
            if (!pin.empty()) {
                hadPin = getContainerPin(key->handle, &previous);
                setContainerPin(key->handle, pin);
            }
            // The loop index tells the provider which recipient's key is being used.
            CMSG_CTRL_DECRYPT_PARA para{sizeof(CMSG_CTRL_DECRYPT_PARA), key->handle, key->keySpec, index};
            if (!m_proxy->CryptMsgControl(msg, 0, CMSG_CTRL_DECRYPT, &para)) {
                result = m_proxy->getLastError();
                if (result == 0) result = 1359;  // ERROR_INTERNAL_ERROR
            } else {
                result = 0;
            }
            if (!pin.empty()) {
                if (!hadPin) previous.clear();
                try {
                    setContainerPin(key->handle, previous);
                } catch (const StlCryptoException&) {
                }
            }
        }
        // Only a certificate found in the store is handed back; a given one stays as the caller
        // passed it.
        if (result == 0 && !givenContext) foundDer = der;
        // Success ends the search; with a given certificate the first matching recipient ends it
        // whatever the outcome. Otherwise the last failure is kept: a recipient with no key
        // followed by one whose decrypt fails reports the second one's error.
        if (result == 0 || givenContext) break;
    }
    // Two provider codes map to kDecryptWrongKey and one is passed through as it is; anything
    // else, kNoAttempt included, becomes kDecryptFailed.
    switch (result) {
        case 0:
            break;
        case 0x80090003u:
        case 0x80090010u:
            throw StlCryptoException(status::kDecryptWrongKey);
        case kNoKeyForRecipient:
            throw StlCryptoException(status::kNoKeyContainer);
        case 0x8010006Bu:
            throw StlCryptoException(static_cast<int>(result));
        default:
            throw StlCryptoException(status::kDecryptFailed);
    }
    // In streaming mode collect has already gathered the content, so it is moved out without
    // another copy.
    if (streaming) {
        *out = std::move(buffer.bytes);
    } else {
        // A size query comes first, then the bytes; a zero length skips the second call and leaves
        // out empty.
        DWORD length = 0;
        if (!m_proxy->CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &length))
            throw StlCryptoException(status::kDecryptFeed);
        // The provider writes the content straight into the result: it is held once beside the
        // provider's own, not a third time while being copied over.
        out->resize(length);
        if (length && !m_proxy->CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, reinterpret_cast<BYTE*>(&(*out)[0]), &length))
            throw StlCryptoException(status::kDecryptFeed);
        // The second call may report fewer bytes than the first.
        out->resize(length);
        owned.reset();
    }
    // The caller receives ownership of a new certificate object built from the matching DER.
    if (!foundDer.empty() && certificate) {
        auto cert = std::make_unique<StlCryptoCert>();
        cert->initFromString(foundDer, m_compatibilityVersion);
        *certificate = cert.release();
    }
}

// Takes base64 content and returns the message as base64 text; the work runs inside runSlot, and
// its lambda returns 0 once everything has succeeded.
int StlCryptoManager::encryptBB(const char16_t* data, size_t count, const CertHolderList& recipients, char16_t** out,
                                size_t* outCount) {
    return runSlot([&] {
        std::string message;
        encryptImpl(decodePageBase64(data, count), recipients, &message);
        base64EncodeU16Buffer(message, out, outCount);
        return 0;
    });
}

// The same encryption with base64 input that has already been decoded, leaving the message as
// bytes in message.
int StlCryptoManager::encryptBytes(DecodedBase64 data, const CertHolderList& recipients, std::string* message) {
    return runSlot([&] {
        encryptImpl(decodePageBase64(std::move(data)), recipients, message);
        return 0;
    });
}

// Reads the content from path and returns the message as base64.
int StlCryptoManager::encryptBF(const std::u16string& path, const CertHolderList& recipients, char16_t** out,
                                size_t* outCount) {
    return runSlot([&] {
        std::string message;
        encryptImpl(readDataFile(path), recipients, &message);
        base64EncodeU16Buffer(message, out, outCount);
        return 0;
    });
}

// Takes base64 content and writes the message to outPath.
int StlCryptoManager::encryptFB(const char16_t* data, size_t count, const std::u16string& outPath,
                                const CertHolderList& recipients) {
    return runSlot([&] {
        std::string message;
        encryptImpl(decodePageBase64(data, count), recipients, &message);
        writeFile(message, outPath);
        return 0;
    });
}

int StlCryptoManager::encryptFF(const std::u16string& path, const std::u16string& outPath,
                                const CertHolderList& recipients) {
    return runSlot([&] {
        std::string message;
        encryptImpl(readDataFile(path), recipients, &message);
        writeFile(message, outPath);
        return 0;
    });
}

// Unlike encryption input, decryption input is first turned into DER by messageToDer, so PEM or
// base64 text of the message is accepted too.
int StlCryptoManager::decryptBB(const char16_t* data, size_t count, char16_t** out, size_t* outCount,
                                IStlCryptoCert** certificate, const std::u16string& pin) {
    return runSlot([&] {
        std::string content;
        decryptImpl(messageToDer(decodePageBase64(data, count)), certificate, pin, &content);
        base64EncodeU16Buffer(content, out, outCount);
        return 0;
    });
}

int StlCryptoManager::decryptBytes(DecodedBase64 message, std::string* data, IStlCryptoCert** certificate,
                                   const std::u16string& pin) {
    return runSlot([&] {
        decryptImpl(messageToDer(decodePageBase64(std::move(message))), certificate, pin, data);
        return 0;
    });
}

int StlCryptoManager::decryptBF(const std::u16string& path, char16_t** out, size_t* outCount,
                                IStlCryptoCert** certificate, const std::u16string& pin) {
    return runSlot([&] {
        std::string content;
        decryptImpl(messageToDer(readDataFile(path)), certificate, pin, &content);
        base64EncodeU16Buffer(content, out, outCount);
        return 0;
    });
}

int StlCryptoManager::decryptFB(const char16_t* data, size_t count, const std::u16string& outPath,
                                IStlCryptoCert** certificate, const std::u16string& pin) {
    return runSlot([&] {
        std::string content;
        decryptImpl(messageToDer(decodePageBase64(data, count)), certificate, pin, &content);
        writeFile(content, outPath);
        return 0;
    });
}

// File to file; certificate and pin behave as in decryptImpl.
int StlCryptoManager::decryptFF(const std::u16string& path, const std::u16string& outPath,
                                IStlCryptoCert** certificate, const std::u16string& pin) {
    return runSlot([&] {
        std::string content;
        decryptImpl(messageToDer(readDataFile(path)), certificate, pin, &content);
        writeFile(content, outPath);
        return 0;
    });
}

}  // namespace plover
