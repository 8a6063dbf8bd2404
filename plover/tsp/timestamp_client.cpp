/*
 * Implements an RFC 3161 client on OpenSSL's TS types. makeTimestampRequest builds a DER
 * TimeStampReq. requestTimestamp walks a URL list, posting the request through
 * sendTimestampRequest and passing each answer to checkTimestampResponse until one yields a token.
 * checkTimestampResponse matches the answer's status, imprint and nonce against the request, then
 * hands the signed token to verifyTimestampToken. That function checks the signature through
 * verifySignatures, the signer's time-stamping usage and, via chainsToTrustedRoot, a path to a
 * trusted root at genTime. parseTimestampToken reuses that verification and then reads the token's
 * fields. The proxy's URL history is the shared state: requestTimestamp reads it to order servers
 * and records every attempt in it.
 */
#include "tsp/timestamp_client.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include <exception>
#include <memory>

#include "cms/cms_message.h"
#include "cms/signed_data.h"
#include "der/tlv.h"
#include "provider/scoped_handle.h"
#include "http_client.h"
#include "provider/crypto_services.h"
#include "provider/providers.h"
#include "util/codec.h"
#include "util/diag_log.h"
#include "util/ossl_helpers.h"
#include "util/status.h"

namespace plover {

// Compared by exact string with the reply's Content-Type in sendTimestampRequest, so a type with
// parameters appended is rejected.
const char* const kTimestampQueryType = "application/timestamp-query";
const char* const kTimestampReplyType = "application/timestamp-reply";

namespace {

// Deleter type that calls an OpenSSL free function fixed at compile time, so the unique_ptr
// aliases below hold no function pointer.
template <auto FreeFn>
struct Freer {
    template <typename T>
    void operator()(T* p) const { FreeFn(p); }
};
using TsReq = std::unique_ptr<TS_REQ, Freer<TS_REQ_free>>;
using TsResp = std::unique_ptr<TS_RESP, Freer<TS_RESP_free>>;
using TstInfo = std::unique_ptr<TS_TST_INFO, Freer<TS_TST_INFO_free>>;

// Deletes the previous object before storing the new one. The slot must therefore hold null or an
// object the caller owns; this lets the same out-parameter pass through several attempts without
// leaking.
template <typename T>
void replaceCertificate(IStlCryptoCert*& slot, T* fresh) {
    delete slot;
    slot = fresh;
}

// Imprints are equal only when the algorithm OIDs match, neither side has parameters other than
// absent or NULL, and the digest bytes are identical. An imprint with any other parameters never
// matches, not even itself.
bool sameImprint(const TS_MSG_IMPRINT* a, const TS_MSG_IMPRINT* b) {
    const X509_ALGOR* algA = TS_MSG_IMPRINT_get_algo(const_cast<TS_MSG_IMPRINT*>(a));
    const X509_ALGOR* algB = TS_MSG_IMPRINT_get_algo(const_cast<TS_MSG_IMPRINT*>(b));
    if (OBJ_cmp(algA->algorithm, algB->algorithm) != 0) return false;
    for (const X509_ALGOR* alg : {algA, algB})
        if (alg->parameter && ASN1_TYPE_get(alg->parameter) != V_ASN1_NULL) return false;
    const ASN1_OCTET_STRING* hashA = TS_MSG_IMPRINT_get_msg(const_cast<TS_MSG_IMPRINT*>(a));
    const ASN1_OCTET_STRING* hashB = TS_MSG_IMPRINT_get_msg(const_cast<TS_MSG_IMPRINT*>(b));
    return ASN1_OCTET_STRING_cmp(hashA, hashB) == 0;
}

// Puts a refused answer's status, texts and failure bits into OpenSSL's error queue, which the
// caller's opensslFailure drains (and logs).
void reportRefusedStatus(TS_STATUS_INFO* info) {
    // ASN1_INTEGER_get yields the PKIStatus as a long, which is reported as is.
    long code = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(info));
    std::string text;
    const STACK_OF(ASN1_UTF8STRING)* texts = TS_STATUS_INFO_get0_text(info);
    // Status texts are joined with '/': two texts "busy" and "retry" become "busy/retry", and no
    // texts give an empty string.
    for (int i = 0; i < sk_ASN1_UTF8STRING_num(texts); ++i) {
        const ASN1_UTF8STRING* s = sk_ASN1_UTF8STRING_value(texts, i);
        if (i) text += "/";
        text.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
    }
    // Names indexed by bit position in the failInfo bit string; positions holding nullptr have no
    // name here and are skipped even when set.
    static const char* const kFailures[] = {"badAlg", nullptr, "badRequest", nullptr, nullptr, "badDataFormat",
                                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            "timeNotAvailable", "unacceptedPolicy", "unacceptedExtension",
                                            "addInfoNotAvailable", nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, "systemFailure"};
    std::string failures;
    const ASN1_BIT_STRING* bits = TS_STATUS_INFO_get0_failure_info(info);
    // A missing failInfo leaves `bits` null, which stops the loop before its first test. Set bits
    // that have names are joined with commas.
    for (int bit = 0; bits && bit < static_cast<int>(sizeof kFailures / sizeof *kFailures); ++bit)
        if (kFailures[bit] && ASN1_BIT_STRING_get_bit(bits, bit)) failures += std::string(failures.empty() ? "" : ",") + kFailures[bit];
    // Raised under the TS library with one fixed reason, so the caller's opensslFailure finds a
    // single entry describing the refusal.
    ERR_raise_data(ERR_LIB_TS, TS_R_RESPONSE_SETUP_ERROR, "status %ld, text \"%s\", failure info \"%s\"", code,
                   text.c_str(), failures.c_str());
}

// The certificate leads to a root of the Root store at `when`: every signature in the path holds
// and every certificate is valid then. The token's own certificates may supply the path;
// revocation is a matter of the later validation.
bool chainsToTrustedRoot(const CryptoProxy& proxy, X509* cert, const STACK_OF(X509)* extra, DatePoint when) {
    constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    std::vector<uint8_t> der;
    if (!encodeX509(cert, &der)) return false;
    // The certificate is re-encoded to DER and loaded as a provider certificate context, which the
    // scoped wrapper releases on return.
    ScopedCertContext context(proxy, proxy.CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
    if (!context) return cspFailure(proxy);
    // A memory store of the token's carried certificates, offered as extra material for path
    // building. A certificate that fails to encode or load is skipped rather than failing the
    // check.
    ScopedCertStore store(proxy, proxy.CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    for (int i = 0; store && i < sk_X509_num(extra); ++i) {
        std::vector<uint8_t> bytes;
        if (!encodeX509(sk_X509_value(extra, i), &bytes)) continue;
        ScopedCertContext c(proxy, proxy.CertCreateCertificateContext(kEncoding, bytes.data(), static_cast<DWORD>(bytes.size())));
        if (!c) continue;
        // CERT_STORE_ADD_USE_EXISTING keeps a single copy when the token carries the same
        // certificate twice.
        proxy.CertAddCertificateContextToStore(store.get(), c.get(), CERT_STORE_ADD_USE_EXISTING, nullptr);
    }
    // FILETIME counts 100-nanosecond ticks since 1601, so Unix seconds are scaled by 10^7 and
    // shifted by the 1601–1970 offset; time_t 1 gives 116444736010000000.
    uint64_t ticks = static_cast<uint64_t>(dateToTimeT(when)) * 10000000ull + 116444736000000000ull;
    // FILETIME takes the low and high 32 bits in that order.
    FILETIME at{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    ScopedChain chain(proxy);
    bool trusted = false;
    // The chain is built as of genTime, not now, so a TSA certificate that has expired since then
    // still passes if it was valid when the token was made. Trust also requires the base policy to
    // report no error.
    if (proxy.CertGetCertificateChain(nullptr, context.get(), &at, store.get(), &para, 0, nullptr, chain.out()) && chain) {
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        CERT_CHAIN_POLICY_STATUS verdict{};
        verdict.cbSize = sizeof verdict;
        trusted = proxy.CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain.get(), &policy, &verdict) &&
                  verdict.dwError == 0;
        if (!trusted)
            logMessage(logmask::kError, 0, "Цепочка сертификата TSP сервера не доверена, код ошибки: 0x%08X\n",
                       static_cast<unsigned>(verdict.dwError));
    } else {
        // When building fails or yields no chain, the handle is detached so the wrapper frees
        // nothing. The provider error is then reported and the function returns false.
        chain.release();
        cspFailure(proxy);
    }
    return trusted;
}

}  // namespace

bool makeTimestampRequest(CryptoServices& manager, const std::vector<uint8_t>& data, const std::string& hashOid,
                          std::vector<uint8_t>& request) {
    // Empty data fails before hashing and leaves `request` untouched.
    if (data.empty()) return false;
    std::vector<uint8_t> hash;
    try {
        // Any StlCryptoException from hashing, such as for an OID no provider computes, becomes
        // false, again with `request` untouched.
        manager.hashImpl(0, data, hashOid, &hash);
    } catch (const StlCryptoException&) {
        return false;
    }
    // The digest's AlgorithmIdentifier as the providers describe it.
    std::unique_ptr<CTlv> algorithm(makeAlgorithmIdentifier(nullptr, hashOid.c_str(), 0, 1));
    if (!algorithm) return false;
    unsigned algorithmLength = 0;
    // encode returns an owned buffer and its length. The buffer is parsed back into an X509_ALGOR
    // so OpenSSL can place it in the imprint.
    std::unique_ptr<uint8_t[]> algorithmDer(algorithm->encode(&algorithmLength));
    const unsigned char* p = algorithmDer.get();
    std::unique_ptr<X509_ALGOR, Freer<X509_ALGOR_free>> algor(d2i_X509_ALGOR(nullptr, &p, algorithmLength));
    if (!algor) return opensslFailure();

    // A nonce nobody can foresee: 64 random bits, as a positive INTEGER.
    unsigned char random[8];
    // RAND_bytes returns 1 only on success; any other result is reported through the OpenSSL error
    // queue.
    if (RAND_bytes(random, sizeof random) != 1) return opensslFailure();
    // BN_bin2bn reads the 8 bytes as an unsigned big-endian number, so the INTEGER made from it is
    // never negative. A null BIGNUM leaves `nonce` null, which the check below catches.
    std::unique_ptr<BIGNUM, Freer<BN_free>> number(BN_bin2bn(random, sizeof random, nullptr));
    std::unique_ptr<ASN1_INTEGER, Freer<ASN1_INTEGER_free>> nonce(
        number ? BN_to_ASN1_INTEGER(number.get(), nullptr) : nullptr);

    TsReq req(TS_REQ_new());
    std::unique_ptr<TS_MSG_IMPRINT, Freer<TS_MSG_IMPRINT_free>> imprint(TS_MSG_IMPRINT_new());
    // The TS setters store copies of the algorithm, imprint and nonce, so the local smart pointers
    // still own and free their originals. Any failing step is reported through the error queue.
    if (!nonce || !req || !imprint || !TS_REQ_set_version(req.get(), 1) ||
        !TS_MSG_IMPRINT_set_algo(imprint.get(), algor.get()) ||
        !TS_MSG_IMPRINT_set_msg(imprint.get(), hash.data(), static_cast<int>(hash.size())) ||
        !TS_REQ_set_msg_imprint(req.get(), imprint.get()) || !TS_REQ_set_nonce(req.get(), nonce.get()) ||
        !TS_REQ_set_cert_req(req.get(), 1))
        return opensslFailure();
    // Two-pass DER encoding: the call with null only measures, and the second call writes and must
    // produce exactly that many bytes.
    int length = i2d_TS_REQ(req.get(), nullptr);
    if (length <= 0) return opensslFailure();
    std::vector<uint8_t> out(static_cast<size_t>(length));
    unsigned char* w = out.data();
    if (i2d_TS_REQ(req.get(), &w) != length) return opensslFailure();
    // `request` is replaced only after every step has succeeded.
    request = std::move(out);
    return true;
}

bool sendTimestampRequest(const std::vector<uint8_t>& request, const char* url, std::vector<uint8_t>& response) {
    try {
        CHttpClient client;
        client.fetch(url, CHttpClient::POST, kTimestampQueryType, std::string(request.begin(), request.end()));
        std::string body, contentType;
        client.getBody(&body, 0);
        // Any status other than 200 is logged with its body and treated as no answer.
        if (client.status != 200) {
            logLine("Error response from TSP-server:");
            logNumber(static_cast<unsigned long>(client.status));
            logLine(describeBody(body));
            response.clear();
            return false;
        }
        client.getContentType(&contentType);
        if (contentType != kTimestampReplyType) {
            response.clear();
            return false;
        }
        // Only a 200 reply with the exact reply type fills `response`; every other path leaves it
        // empty.
        response.assign(body.begin(), body.end());
        return true;
    } catch (const std::exception& e) {
        logLine("Exception on sending TSP-request:");
        logLine(e.what());
    } catch (...) {
        logLine("Unknown exception on sending TSP-request");
    }
    response.clear();
    return false;
}

bool checkTimestampResponse(CryptoServices& manager, const std::vector<uint8_t>& request,
                            const std::vector<uint8_t>& response, std::vector<uint8_t>& token,
                            IStlCryptoCert*& tsaCertificate) {
    const unsigned char* p = request.data();
    // Both inputs are parsed independently, and a request that does not parse is treated the same
    // as a bad response.
    TsReq req(d2i_TS_REQ(nullptr, &p, static_cast<long>(request.size())));
    p = response.data();
    TsResp resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(response.size())));
    if (!req || !resp) return opensslFailure();

    TS_STATUS_INFO* info = TS_RESP_get_status_info(resp.get());
    long granted = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(info));
    // Only granted and granted-with-modifications go on. A refusal's details are queued by
    // reportRefusedStatus and drained by opensslFailure.
    if (granted != TS_STATUS_GRANTED && granted != TS_STATUS_GRANTED_WITH_MODS) {
        reportRefusedStatus(info);
        return opensslFailure();
    }
    TS_TST_INFO* tst = TS_RESP_get_tst_info(resp.get());
    // A wrong version or imprint returns plain false without queuing an OpenSSL error.
    if (!tst || TS_TST_INFO_get_version(tst) != 1) return false;
    if (!sameImprint(TS_REQ_get_msg_imprint(req.get()), TS_TST_INFO_get_msg_imprint(tst))) return false;
    // A replayed or foreign answer carries another nonce (or none).
    const ASN1_INTEGER* asked = TS_REQ_get_nonce(req.get());
    const ASN1_INTEGER* answered = TS_TST_INFO_get_nonce(tst);
    // The nonce is checked only when the request carried one; then the answer must carry an equal
    // one.
    if (asked && (!answered || ASN1_INTEGER_cmp(asked, answered) != 0)) return false;

    PKCS7* signedToken = TS_RESP_get_token(resp.get());
    if (!signedToken) return opensslFailure();
    // readOnly is false, so the full verification runs. On success the token's DER goes into
    // `token` and the TSA certificate into `tsaCertificate`.
    return verifyTimestampToken(manager, signedToken, tsaCertificate, &token, false);
}

bool verifyTimestampToken(CryptoServices& manager, PKCS7* token, IStlCryptoCert*& tsaCertificate,
                          std::vector<uint8_t>* tokenBytes, bool readOnly) {
    // The PKCS7 is re-encoded to DER, measured first and then written, because the CMS code below
    // works on bytes.
    int length = i2d_PKCS7(token, nullptr);
    if (length <= 0) return opensslFailure();
    std::string der(static_cast<size_t>(length), '\0');
    unsigned char* w = reinterpret_cast<unsigned char*>(&der[0]);
    if (i2d_PKCS7(token, &w) != length) return opensslFailure();
    try {
        // readOnly skips every check and only takes signer 0's certificate from the decoded
        // message.
        if (readOnly) {
            CMSMessage message(manager.proxy());
            message.decode(der.data(), static_cast<int>(der.size()));
            replaceCertificate(tsaCertificate, message.getSignerCertificate(0));
        } else {
            std::vector<std::string> certificates;
            // verifySignatures must return 0 and report at least one certificate; the first one is
            // taken as the TSA's.
            int code = verifySignatures(manager, der, nullptr, &certificates);
            if (code != 0 || certificates.empty()) throw StlCryptoException(status::kTimestampTokenInvalid);
            auto cert = std::make_unique<StlCryptoCert>();
            cert->initFromString(certificates.front(), 80320);
            if (!isTimeStampingUnit(cert->getX509())) {
                logMessage(logmask::kError, 0, "Сертификат TSP сервера не предназначен для штампов времени\n");
                throw StlCryptoException(status::kTimestampTokenInvalid);
            }
            // The TSA's certificate must lead to a trusted root when the token was made.
            TstInfo tst(PKCS7_to_TS_TST_INFO(token));
            DatePoint made = 0;
            if (!tst || !asn1TimeToDate(TS_TST_INFO_get_time(tst.get()), &made))
                throw StlCryptoException(status::kTimestampTokenInvalid);
            // Carried certificates are read straight from the SignedData only when the token is of
            // the signed type; otherwise the chain must come from the stores alone.
            const STACK_OF(X509)* carried = PKCS7_type_is_signed(token) ? token->d.sign->cert : nullptr;
            if (!chainsToTrustedRoot(*manager.proxy(), cert->getX509(), carried, made))
                throw StlCryptoException(status::kTimestampTokenInvalid);
            // The certificate reaches the caller's slot only after all checks have passed.
            replaceCertificate(tsaCertificate, cert.release());
        }
    } catch (...) {
        logLine("Unknown exception occured while validating TSP token signature");
        throw StlCryptoException(status::kTimestampTokenInvalid);
    }
    // `tokenBytes` is filled only after verification succeeds; parseTimestampToken passes null.
    if (tokenBytes) tokenBytes->assign(der.begin(), der.end());
    return true;
}

bool parseTimestampToken(CryptoServices& manager, const std::vector<uint8_t>& token, std::string& hashOid,
                         std::vector<uint8_t>& imprint, DatePoint& generationTime, IStlCryptoCert*& tsaCertificate,
                         bool readOnly) {
    const unsigned char* p = token.data();
    std::unique_ptr<PKCS7, Freer<PKCS7_free>> signedToken(d2i_PKCS7(nullptr, &p, static_cast<long>(token.size())));
    if (!signedToken) return opensslFailure();
    // With readOnly set, the fields below come from an unchecked token. Otherwise verification
    // either passes or raises kTimestampTokenInvalid.
    if (!verifyTimestampToken(manager, signedToken.get(), tsaCertificate, nullptr, readOnly)) return false;
    TstInfo tst(PKCS7_to_TS_TST_INFO(signedToken.get()));
    if (!tst) return opensslFailure();
    TS_MSG_IMPRINT* messageImprint = TS_TST_INFO_get_msg_imprint(tst.get());
    // The algorithm OID is turned into dotted text, which the test compares with its digest OID.
    if (!asn1ObjectToOid(TS_MSG_IMPRINT_get_algo(messageImprint)->algorithm, &hashOid)) return false;
    const ASN1_OCTET_STRING* hash = TS_MSG_IMPRINT_get_msg(messageImprint);
    imprint.assign(ASN1_STRING_get0_data(hash), ASN1_STRING_get0_data(hash) + ASN1_STRING_length(hash));
    if (!asn1TimeToDate(TS_TST_INFO_get_time(tst.get()), &generationTime)) return opensslFailure();
    return true;
}

bool requestTimestamp(CryptoServices& manager, const std::vector<uint8_t>& request, std::list<std::string>& urls,
                      std::vector<uint8_t>& token, IStlCryptoCert*& tsaCertificate) {
    // Sorting reorders the caller's own list in place, using the history kept in the proxy.
    manager.proxy()->sortUrlsByHistory(urls);
    // An empty list raises kNoTimestampAnswer without any network call.
    if (urls.empty()) throw StlCryptoException(status::kNoTimestampAnswer);
    // Becomes true once any server returns a 200 reply of the right type, and decides which of the
    // two codes is thrown at the end.
    bool answered = false;
    for (const std::string& url : urls) {
        // Each attempt opens a log indent level, which logIndent(-1) closes after the result is
        // recorded.
        logMessage(logmask::kNetwork, static_cast<unsigned>(logIndent(1)),
                   "Запрашиваем штамп времени по протоколу TSP...\n");
        unsigned tabs = static_cast<unsigned>(logIndent(0));
        logMessage(logmask::kNetwork, tabs, "URL: %s\n", url.c_str());
        // Start time in currentLocalDate's units, used for the elapsed value recorded below.
        uint32_t started = static_cast<uint32_t>(currentLocalDate());
        std::vector<uint8_t> response;
        bool sent = sendTimestampRequest(request, url.c_str(), response);
        bool obtained = false;
        if (!sent) {
            logMessage(logmask::kError, tabs, "Не удалось отправить TSP запрос к серверу '%s'\n", url.c_str());
        } else {
            answered = true;
            // The base64 of the reply is built only when g_logLevel is above 63, and at most its
            // first 2048 bytes are encoded.
            if (g_logLevel > 63) {
                std::string text;
                size_t shown = response.size() < 2048 ? response.size() : 2048;
                base64EncodeText(response.data(), static_cast<unsigned>(shown), nullptr, nullptr, &text);
                logMessage(logmask::kNetwork, tabs, "Получен ответ, %u байт: [%s%s]\n",
                           static_cast<unsigned>(response.size()), text.c_str(), text.size() > 2048 ? "..." : "");
            }
            // A token that fails its checks is as unusable as any other bad answer: the next
            // server may do better.
            try {
                // Exceptions from token verification count as an unusable answer, so the loop
                // moves on to the next server.
                obtained = checkTimestampResponse(manager, request, response, token, tsaCertificate);
            } catch (const StlCryptoException&) {
                obtained = false;
            }
            if (obtained) {
                logMessage(logmask::kNetwork, tabs, "...штамп времени успешно предоставлен\n");
            } else {
                // Clears `token` after a failed check, so no earlier contents survive into a later
                // attempt or the final throw.
                token.clear();
                logMessage(logmask::kError, tabs, "Не удалось обработать ответ TSP сервера '%s'\n", url.c_str());
            }
        }
        // A server that answered is recorded with its elapsed time even when its token was
        // unusable. One that did not answer gets 0xFFFFFFFF, which the test shows
        // sortUrlsByHistory placing after an answering server.
        manager.proxy()->recordUrlResult(
            url, sent ? static_cast<uint32_t>(currentLocalDate()) - started : 0xFFFFFFFFu);
        logIndent(-1);
        if (obtained) return true;
    }
    // Reached only when no server gave a usable token.
    throw StlCryptoException(answered ? status::kTimestampUnusable : status::kNoTimestampAnswer);
}

}  // namespace plover
