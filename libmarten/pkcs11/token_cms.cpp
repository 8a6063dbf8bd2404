/*
 * Signs, verifies, envelopes and opens CMS messages with keys held on a PKCS#11 token. Each
 * operation first resolves the slot address to its backend and opens a SlotSession; operations
 * that use a key then find the certificate and key pair by the certificate's DER. The backend's
 * name chooses the road. A "rutoken" backend works through OpenSSL functions looked up by name in
 * the backend's libcrypto, with its engine wrapping the token session and key pair into an
 * EVP_PKEY. A "jacarta" backend calls the vendor module's own CAdES and PKCS#7 functions.
 * Enveloping and opening exist only on the "rutoken" road.
 */
#include "pkcs11/token_cms.h"

// Declarations only: every OpenSSL function of the token road is looked up
// by name in the libcrypto that the sign session opened.
#include <openssl/bio.h>
#include <openssl/pem.h>  // before cms.h, which declares its PEM functions only then
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/stack.h>
#include <openssl/x509.h>

#include <functional>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <utf8.h>

#include "pkcs11/sign_session.h"
#include "pkcs11/slot_session.h"
#include "pkcs11/token_keys.h"
#include "player/encoding.h"

using namespace token_detail;

// A function of a run-time library, typed as the library's header declares it.
#define BY_NAME(library, function) s_resolve_as<decltype(&::function)>(library, #function)

namespace {

// These marker texts are searched for when wrapping and removed when stripping. The certificate's
// end marker is shared with the other code through kCertificatePemEnd.
const char* const kCertificateBegin = "-----BEGIN CERTIFICATE-----\n";
const char* const kCertificateEnd = kCertificatePemEnd;
const char* const kCmsBegin = "-----BEGIN CMS-----\n";
// The end marker starts with LF, so stripping it also removes the newline after the body.
const char* const kCmsEnd = "\n-----END CMS-----\n";
// PEM as the module's other road writes it: the body on one line, every line ending in LF.
constexpr player::PemLayout kTokenPem{"\n", 0, true};
constexpr unsigned int kSignFlags = CMS_BINARY | CMS_NOSMIMECAP | CMS_CADES;  // 0x100280
// Without CMS_BINARY OpenSSL turns LF into CR LF before enveloping.
constexpr unsigned int kEncryptFlags = CMS_BINARY | CMS_KEY_PARAM;
constexpr unsigned int kVerifyFlags = CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY;  // 0xA0
constexpr long kBioInfo = 3;  // BIO_CTRL_INFO: length, and the data's address

// The token engine's and the JaCarta module's functions.
struct EngineSession;
using SessionWrapFn = EngineSession* (*)(CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE, CK_ULONG, void*);
using KeyPairWrapFn = EVP_PKEY* (*)(EngineSession*, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE);
using SessionFreeFn = void (*)(EngineSession*);
using CadesSignFn = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_BYTE_PTR*,
                              CK_ULONG_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG);
// Describes one signature found by cadesBesParse: the signature's bytes and the signer's
// certificate bytes, each with its length.
struct SignatureEntry {
    CK_BYTE_PTR signature;
    CK_ULONG signature_len;
    CK_BYTE_PTR certificate;
    CK_ULONG certificate_len;
    CK_ULONG reserved;
};
// The parse answer: count entries in one array, released as a whole through the module's
// freeBuffer.
struct ParseResult {
    SignatureEntry* entries;
    CK_ULONG count;
};
using CadesParseFn = CK_RV (*)(CK_BYTE_PTR, CK_ULONG, ParseResult**);
using Pkcs7VerifyFn = CK_RV (*)(CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG);
using FreeBufferFn = CK_RV (*)(void*);

// An object a run-time library made, released through that library's own
// free function when replaced or when the scope ends; a release never throws.
template <typename T>
class Owned {
public:
    using Releaser = std::function<void(T*)>;
    // The free function is resolved by name at each release, so both the library and the name's
    // text must outlive the holder.
    Owned(SharedLibrary& library, const char* freeName)
        : release_([&library, freeName](T* p) { s_resolve_as<void (*)(T*)>(library, freeName)(p); }) {}
    // This form is for releases that take more than one named function, such as freeing a stack
    // together with its certificates.
    explicit Owned(Releaser release) : release_(std::move(release)) {}
    ~Owned() { reset(nullptr); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    T* get() const { return p_; }
    // The held object is released before the new one is stored. A release that throws is ignored,
    // so the destructor never throws.
    void reset(T* p) {
        if (p_) {
            try {
                release_(p_);
            } catch (...) {
            }
        }
        p_ = p;
    }

private:
    Releaser release_;
    T* p_ = nullptr;
};

// Builds the errors of this file's own checks: program kind, source text "token", and the function
// and line given.
player::Error operationError(int code, const std::string& text, const char* function, int line) {
    return player::Error(player::ErrorKindProgram, code, player::shared::String(text),
                         player::shared::String("token"), player::shared::String(function), line);
}

// Thrown when the backend's name chooses no road for the operation.
[[noreturn]] void unsupported(const std::string& backend, const char* function, int line) {
    throw operationError(1, "operation unsupported for backend" + backend, function, line);
}

// BIO_new_mem_buf reads the string's bytes in place, so the string must outlive the BIO.
BIO* memoryBio(SharedLibrary& crypto, const std::string& bytes) {
    return BY_NAME(crypto, BIO_new_mem_buf)(bytes.data(), static_cast<int>(bytes.size()));
}

// Makes an empty, growing memory BIO for output; the result is null when creation fails.
BIO* outputBio(SharedLibrary& crypto) { return BY_NAME(crypto, BIO_new)(BY_NAME(crypto, BIO_s_mem)()); }

// BIO_CTRL_INFO gives the length and points data at the BIO's bytes. Those bytes are copied out
// before the BIO can be freed; a failed or empty query gives the empty text.
std::string bioBytes(SharedLibrary& crypto, BIO* bio) {
    char* data = nullptr;
    const long n = BY_NAME(crypto, BIO_ctrl)(bio, kBioInfo, 0, &data);
    return n > 0 && data ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The signer's certificate and key pair on the token: the certificate
// object whose value is the DER, and exactly one private and one public key
// sharing its CKA_ID.
struct TokenKeyPair {
    // Zero stands for no object. findKeyPair either fills all three handles or throws.
    CK_OBJECT_HANDLE certificate = 0, privateKey = 0, publicKey = 0;
};

TokenKeyPair findKeyPair(SlotSession& o, const std::string& der, const std::string& address,
                         const char* function, const debug::LogCallback& log) {
    logLine(log, "cms sign: find certificate on token");
    // Only public, on-token certificates whose value is exactly this DER match; when several
    // match, the first one is used.
    const auto certificates = o.find({attr(CKA_CLASS, &kCertificateClass, sizeof kCertificateClass),
                                      attr(CKA_TOKEN, &kTrue, 1), attr(CKA_PRIVATE, &kFalse, 1),
                                      textAttr(CKA_VALUE, der)});
    if (certificates.empty()) tokenError(10401, address, function, __LINE__);
    logLine(log, "cms sign: find certificate found");
    TokenKeyPair pair;
    pair.certificate = certificates.front();
    // CKA_ID is what links the certificate to its two keys.
    const std::string id = o.attribute(pair.certificate, CKA_ID);
    // The private key is searched for first, then the public one. Each search must find exactly
    // one object, so none at all or a duplicated ID gives 10401.
    for (CK_OBJECT_CLASS* cls : {&kPrivateClass, &kPublicClass}) {
        const auto keys = o.find({attr(CKA_CLASS, cls, sizeof(CK_OBJECT_CLASS)), textAttr(CKA_ID, id),
                                  attr(CKA_TOKEN, &kTrue, 1)});
        if (keys.size() != 1) tokenError(10401, address, function, __LINE__);
        (cls == &kPrivateClass ? pair.privateKey : pair.publicKey) = keys[0];
    }
    logLine(log, "cms sign: keys found");
    return pair;
}

// The slot's backend, held until the operation ends.
std::shared_ptr<PKCS11Backend> slotBackend(const std::string& address, std::string* name) {
    // getWraperFor checks the address and the backend's readiness (10201 to 10203). Only the name
    // is taken here, so name must not be null.
    getWraperFor(address, nullptr, name);
    // The shared_ptr keeps the backend alive while the operation holds it.
    return find_backend(backend_registry(), *name);
}

// The two run-time libraries of a "rutoken" backend.
struct EngineRoad {
    // These are references into the backend's libraries, valid only while the backend is held.
    SharedLibrary& crypto;
    SharedLibrary& engine;
};

// Libraries 3 and 2 of the backend, with the sign session open on them.
EngineRoad openEngineRoad(PKCS11Backend& backend, const std::string& address, const char* function,
                          const debug::LogCallback& log, const char* foundLine, const char* openedLine) {
    // A missing libcrypto is 10105 and a missing engine 10104, checked in that order.
    SharedLibrary* crypto = backend.resolve(openssl);
    SharedLibrary* engine = backend.resolve(openssl_engine);
    if (!crypto) tokenError(10105, address, function, __LINE__);
    if (!engine) tokenError(10104, address, function, __LINE__);
    logLine(log, foundLine);
    // The sign session is opened with the backend's settings, and any returned error with a
    // non-zero code is thrown as it is.
    const player::Error e = open_sign_session(*crypto, *engine, backend.settings(), log);
    if (e.code() != 0) throw e;
    logLine(log, openedLine);
    return {*crypto, *engine};
}

// The engine's view of the token session and of one key pair on it. The
// wrapped session goes back to the engine (when it offers a release) after
// the key made on it is freed.
class WrappedKey {
public:
    // withQueue adds the OpenSSL error queue's text to a wrap failure's message.
    WrappedKey(EngineRoad& road, SlotSession& o, const TokenKeyPair& pair, bool withQueue,
               const char* function)
        : session_([&road](EngineSession* s) {
              if (void* release = road.engine.symbol("rt_eng_p11_session_free"))
                  reinterpret_cast<SessionFreeFn>(release)(s);
          }),
          key_(road.crypto, "EVP_PKEY_free") {
        // Wraps the token session, given by its function list and handle, so the engine can use
        // it. The other two arguments are passed as 0 and null.
        session_.reset(s_resolve_as<SessionWrapFn>(road.engine, "rt_eng_p11_session_wrap")(
            o.table()->function_list, o.handle(), 0, nullptr));
        if (!session_.get())
            throw operationError(2, withQueue ? "Failed to wrap session: " + openssl_error_text(road.crypto)
                                              : "Failed to wrap session",
                                 function, __LINE__);
        // The key pair is wrapped on that session into an EVP_PKEY that stands for the token's
        // keys.
        key_.reset(s_resolve_as<KeyPairWrapFn>(road.engine, "rt_eng_p11_key_pair_wrap")(
            session_.get(), pair.privateKey, pair.publicKey));
        if (!key_.get())
            throw operationError(2, withQueue ? "Failed to wrap key: " + openssl_error_text(road.crypto)
                                              : "Failed to wrap key",
                                 function, __LINE__);
    }
    EVP_PKEY* key() const { return key_.get(); }

private:
    // session_ is declared before key_, so it is destroyed after it: the key goes before the
    // session it was made on.
    Owned<EngineSession> session_;
    Owned<EVP_PKEY> key_;
};

SharedLibrary& vendorLibrary(PKCS11Backend& backend, const std::string& address, const char* function) {
    SharedLibrary* library = backend.resolve(pkcs11_library);
    // A vendor library that is missing or not loaded is error 10103.
    if (!library || !library->is_loaded()) tokenError(10103, address, function, __LINE__);
    return *library;
}

// Whether a DER or PEM CMS message leaves its content out, read with the
// libcrypto this library links (the JaCarta road opens no other).
bool derIsDetached(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
    // A message that cannot be parsed counts as not detached.
    const bool detached = cms && CMS_is_detached(cms) == 1;
    CMS_ContentInfo_free(cms);
    // Empties this thread's error queue so that a failed parse leaves nothing behind for a later
    // error report.
    ERR_clear_error();
    return detached;
}

// A module that hands a signer's certificate over as DER gets it written as
// the other road writes it, PEM: raw DER cannot stand in the JSON answer.
std::string signerText(const std::string& certificate) {
    // Text that is valid UTF-8 is returned as the module gave it. Anything else is treated as DER
    // and encoded with 64-character lines.
    if (utf8::is_valid(certificate.begin(), certificate.end())) return certificate;
    static constexpr player::PemLayout kFolded{"\n", 64, true};
    return player::PemEncode("CERTIFICATE", certificate.data(), certificate.size(), kFolded);
}

// Encodes the DER as a single body line with LF endings, following kTokenPem.
std::string pemCms(const std::string& der) {
    return player::PemEncode("CMS", der.data(), der.size(), kTokenPem);
}

}  // namespace

// ---- pieces --------------------------------------------------------------

std::string wrap_certificate_pem(const std::string& text) {
    // Text already carrying the begin marker is returned unchanged. Anything else is taken as the
    // base64 body and framed.
    if (text.find(kCertificateBegin) != std::string::npos) return text;
    return player::PemFromBase64("CERTIFICATE", text, kTokenPem);
}

std::string wrap_cms_pem(const std::string& text) {
    if (text.find(kCmsBegin) != std::string::npos) return text;
    return player::PemFromBase64("CMS", text, kTokenPem);
}

// Adds only the begin marker to the body; the caller appends the end marker.
std::string certificate_pem_begin(const std::string& base64) { return kCertificateBegin + base64; }

namespace {
// Removes only the first begin marker and the first end marker. "-----BEGIN
// CMS-----\nBODY\n-----END CMS-----\n" becomes "BODY", and text without markers comes back
// unchanged.
std::string stripMarkers(std::string text, const std::string& begin, const std::string& end) {
    size_t at = text.find(begin);
    if (at != std::string::npos) text.erase(at, begin.size());
    at = text.find(end);
    if (at != std::string::npos) text.erase(at, end.size());
    return text;
}
}  // namespace

std::string strip_certificate_pem(const std::string& text) {
    return stripMarkers(text, kCertificateBegin, kCertificateEnd);
}

std::string strip_cms_pem(const std::string& text) { return stripMarkers(text, kCmsBegin, kCmsEnd); }

// Callers treat an empty result as a refused message.
std::string whole_cms_der(const std::string& text) { return player::Base64DecodeWhole(strip_cms_pem(text)); }

std::string strict_certificate_der(const std::string& text, std::string* base64) {
    const std::string body = strip_certificate_pem(text);
    // An empty value would match every certificate on the token.
    if (body.empty()) throw std::invalid_argument("certificate is empty");
    std::string der;
    try {
        // Any decode failure, whatever its type, is turned into invalid_argument below.
        der = player::Base64DecodeStrict(body);
    } catch (...) {
        throw std::invalid_argument("certificate is not one line of base64");
    }
    // The body is handed back rather than the DER, so the caller can rebuild PEM from it.
    if (base64) *base64 = body;
    return der;
}

std::vector<std::string> recipient_certificates(const std::string& text) {
    // The JSON library keeps only the last of members named alike: an envelope made from what is
    // left would leave the others out and be reported as made.
    std::vector<std::set<std::string>> names;  // of each object open at that point of the text
    // Keeps one key set per open object, so the same key in two different objects is allowed. A
    // repeat within one object throws during parsing.
    const auto refuseRepeated = [&names](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start)
            names.emplace_back();
        else if (event == Event::object_end)
            names.pop_back();
        else if (event == Event::key && !names.back().insert(parsed.get<std::string>()).second)
            throw operationError(2, "recipient named twice", "recipient_certificates", __LINE__);
        return true;
    };
    // Comments are refused, and parse errors throw.
    const nlohmann::json value = nlohmann::json::parse(text, refuseRepeated, true, false);
    std::vector<std::string> list;
    // A null value means no recipients.
    if (value.is_null()) return list;
    if (value.is_array() || value.is_object()) {
        // For an object the member values are taken and the names dropped. Any element that is not
        // a string throws from get.
        for (const auto& item : value) list.push_back(item.get<std::string>());
        return list;
    }
    // Any other value must be a single string, or get throws.
    list.push_back(value.get<std::string>());
    return list;
}

std::string signer_list_json(const std::vector<std::string>& signers) {
    const nlohmann::json list(signers);
    // The list is written on one line without indentation, and a signer holding invalid UTF-8 is
    // refused.
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// ERR_print_errors also empties the queue, so a second call finds nothing. If the BIO cannot be
// made, the answer is the empty text.
std::string openssl_error_text(SharedLibrary& crypto) {
    BIO* bio = BY_NAME(crypto, BIO_new)(BY_NAME(crypto, BIO_s_mem)());
    if (!bio) return std::string();
    BY_NAME(crypto, ERR_print_errors)(bio);
    const std::string text = bioBytes(crypto, bio);
    BY_NAME(crypto, BIO_free)(bio);
    return text;
}

// ---- signing -----------------------------------------------------------------

std::string cms_sign(const std::string& address, const std::string& pin, const std::string& certificate,
                     const std::string& data, bool detached, const debug::LogCallback& log) {
    static const char* const kFunction = "cms_sign";
    logLine(log, "cms sign: processing slot step 1");
    std::string backendName;
    // The address and backend are checked first, so a bad address fails before the certificate is
    // read.
    const auto backend = slotBackend(address, &backendName);
    // Refused before the token is touched: see strict_certificate_der.
    std::string base64;
    const std::string der = strict_certificate_der(certificate, &base64);
    logLine(log, "cms sign: core library is operational, try to open session");
    SlotSession o(address);
    // The PIN login comes before the search, which must reach the private key.
    o.openAndLogin(pin);
    logLine(log, "cms sign: session opened");
    const TokenKeyPair pair = findKeyPair(o, der, address, kFunction, log);

    if (backendName == "rutoken") {
        logLine(log, "cms sign:rutoken: try interface libraries");
        // openEngineRoad writes these two log texts, before and after the sign session opens.
        EngineRoad road = openEngineRoad(*backend, address, kFunction, log,
                                         "cms sign:rutoken: libraries found, try open sign session",
                                         "cms sign:rutoken: sign session opened, try to load data to sign");
        SharedLibrary& crypto = road.crypto;
        WrappedKey key(road, o, pair, true, kFunction);
        // The PEM is rebuilt from the checked base64 body, not from the caller's text.
        const std::string pem = certificate_pem_begin(base64) + kCertificateEnd;
        Owned<BIO> input(crypto, "BIO_free_all");
        Owned<X509> signer(crypto, "X509_free");
        // This first reset frees nothing. The later reset to the data BIO frees this PEM BIO.
        input.reset(memoryBio(crypto, pem));
        signer.reset(BY_NAME(crypto, PEM_read_bio_X509)(input.get(), nullptr, nullptr, nullptr));
        if (!signer.get()) tokenError(10602, address, kFunction, __LINE__);
        input.reset(memoryBio(crypto, data));
        logLine(log, "cms sign:rutoken: data loaded try sign");
        Owned<CMS_ContentInfo> message(crypto, "CMS_ContentInfo_free");
        // No extra certificates are added. A detached signature adds CMS_DETACHED to the fixed
        // flags.
        message.reset(BY_NAME(crypto, CMS_sign)(signer.get(), key.key(), nullptr, input.get(),
                                                kSignFlags | (detached ? CMS_DETACHED : 0)));
        // A failed signature is 10603, and a failed PEM output below is 10601.
        if (!message.get()) tokenError(10603, address, kFunction, __LINE__);
        logLine(log, "cms sign:rutoken: sign done, try to place sign to output buffer");
        Owned<BIO> output(crypto, "BIO_free_all");
        output.reset(outputBio(crypto));
        if (!output.get() || BY_NAME(crypto, PEM_write_bio_CMS)(output.get(), message.get()) != 1)
            tokenError(10601, address, kFunction, __LINE__);
        logLine(log, "cms sign:rutoken: sign placed to output buffer");
        // The PEM is copied out before the holders free the BIOs, the message, the certificate and
        // the wrapped key at scope end.
        return bioBytes(crypto, output.get());
    }
    if (backendName == "jacarta") {
        logLine(log, "cms sign:jacarta: try interface libraries");
        logLine(log, "cms sign:jacarta: try get ext lib funcs");
        SharedLibrary& vendor = vendorLibrary(*backend, address, kFunction);
        logLine(log, "cms sign:jacarta: ext lib funcs found, try sign ");
        CK_BYTE_PTR signature = nullptr;
        CK_ULONG length = 0;
        // The module signs with the certificate and private-key handles on this session. Its last
        // argument is 5 for a detached signature and 4 otherwise, values the module defines.
        const CK_RV rv = s_resolve_as<CadesSignFn>(vendor, "cadesBesSign")(
            o.handle(), bytes(data), data.size(), pair.certificate, &signature, &length, pair.privateKey,
            nullptr, 0, detached ? 5 : 4);
        // The signature is copied before the buffer is freed; on failure or a null buffer the copy
        // is empty.
        const std::string der(signature && rv == CKR_OK ? reinterpret_cast<const char*>(signature) : "",
                              signature && rv == CKR_OK ? length : 0);
        // The module's buffer goes back to the module.
        if (signature) reinterpret_cast<FreeBufferFn>(o.table()->free_buffer)(signature);
        // check throws for a failing rv only after the buffer has gone back to the module.
        check(rv);
        // A success that brings no bytes is reported as CKR_SIGNATURE_LEN_RANGE.
        if (der.empty()) check(CKR_SIGNATURE_LEN_RANGE);
        logLine(log, "cms sign:jacarta: signed, try prepare result ");
        std::string answer = pemCms(der);
        logLine(log, "cms sign:jacarta: result ready ");
        return answer;
    }
    return std::string();
}

// ---- verification --------------------------------------------------------------

bool cms_verify_sign(const std::string& address, const std::string& cmsText, const std::string& content,
                     std::vector<std::string>& signers, uint32_t flags, const debug::LogCallback& log) {
    static const char* const kFunction = "cms_verify_sign";
    // Signers are appended to the caller's vector, which is not cleared first.
    const bool returnSigners = (flags & kVerifyReturnSigners) != 0;
    logLine(log, "cms verify sign: try retrive backend");
    std::string backendName;
    const auto backend = slotBackend(address, &backendName);
    logLine(log, "cms verify sign: backend obtained. try open session ");
    SlotSession o(address);
    // The session is opened without a login.
    o.open();
    logLine(log, "cms verify sign: session retrived try verify ");
    // On either road the message is taken whole or refused: never a part of the text verified.
    const std::string der = whole_cms_der(cmsText);
    // Empty decoded bytes mean the text was refused; this is checked before either road is taken.
    if (der.empty()) throw operationError(2, "failed to load cms -> ill format", kFunction, __LINE__);

    if (backendName == "rutoken") {
        logLine(log, "cms verify sign:rutoken: try interface libraries");
        EngineRoad road = openEngineRoad(*backend, address, kFunction, log,
                                         "cms verify sign: libs is operational try open sign session ",
                                         "cms verify sign: sign session opened ");
        SharedLibrary& crypto = road.crypto;
        // The rutoken road reads the message as PEM, with bare base64 framed first.
        const std::string pem = wrap_cms_pem(cmsText);
        Owned<BIO> input(crypto, "BIO_free_all");
        input.reset(memoryBio(crypto, pem));
        Owned<CMS_ContentInfo> message(crypto, "CMS_ContentInfo_free");
        message.reset(BY_NAME(crypto, PEM_read_bio_CMS)(input.get(), nullptr, nullptr, nullptr));
        if (!message.get()) throw operationError(2, "failed to load cms -> ill format", kFunction, __LINE__);
        // The message says whether its content is outside it, so a detached
        // signature over empty content is checked over that empty content.
        const bool useContent = (flags & kVerifyDetachedContent) ||
                                BY_NAME(crypto, CMS_is_detached)(message.get()) == 1;
        // A detached message with empty content reads an empty memory BIO. A message carrying its
        // own content gets a null input.
        if (useContent) {
            logLine(log, "cms verify sign: detached signature. buff data to check ");
            input.reset(memoryBio(crypto, content));
        } else {
            logLine(log, "cms verify sign: signature. buff data not needed ");
            input.reset(nullptr);
        }
        logLine(log, "cms verify sign: prepare output buffer ");
        Owned<BIO> output(crypto, "BIO_free_all");
        output.reset(outputBio(crypto));
        logLine(log, "cms verify sign: try verify sign ");
        // Only this call's errors explain its failure.
        BY_NAME(crypto, ERR_clear_error)();
        // No certificates or trust store are passed, and CMS_NO_SIGNER_CERT_VERIFY leaves the
        // signers' chains unchecked. The signed content is written to output.
        if (BY_NAME(crypto, CMS_verify)(message.get(), nullptr, nullptr, input.get(), output.get(),
                                        kVerifyFlags) != 1) {
            // Only the oldest queued error becomes the message.
            const unsigned long code = BY_NAME(crypto, ERR_get_error)();
            throw operationError(2, std::string("CMS verify error: ") +
                                        BY_NAME(crypto, ERR_error_string)(code, nullptr),
                                 kFunction, __LINE__);
        }
        logLine(log, "cms verify sign: sign verifyed");
        if (!returnSigners) return true;
        logLine(log, "cms verify sign: try extract signers certs");
        // CMS_get0_signers hands back certificates that the message owns, so only the stack itself
        // is freed, not its entries.
        Owned<STACK_OF(X509)> stack([&crypto](STACK_OF(X509)* s) {
            BY_NAME(crypto, OPENSSL_sk_free)(reinterpret_cast<OPENSSL_STACK*>(s));
        });
        stack.reset(BY_NAME(crypto, CMS_get0_signers)(message.get()));
        // Verification has already succeeded, so a missing signer list still answers true, just
        // without signers.
        if (!stack.get()) {
            logLine(log, "cms verify sign: failed to extract signers info from sign");
            return true;
        }
        logLine(log, "cms verify sign: got signers info");
        const auto* all = reinterpret_cast<const OPENSSL_STACK*>(stack.get());
        const int count = BY_NAME(crypto, OPENSSL_sk_num)(all);
        logLine(log, "cms verify sign: total signers detected " + std::to_string(count));
        // A signer that cannot be read or written as PEM is logged and skipped, and the answer
        // stays true.
        for (int i = 0; i < count; ++i) {
            auto* x = static_cast<X509*>(BY_NAME(crypto, OPENSSL_sk_value)(all, i));
            if (!x) {
                logLine(log, "cms verify sign: failed to get signer " + std::to_string(i));
                continue;
            }
            // Each signer gets a fresh BIO; the reset frees the previous one.
            output.reset(outputBio(crypto));
            if (!output.get() || BY_NAME(crypto, PEM_write_bio_X509)(output.get(), x) != 1) {
                logLine(log, "cms verify sign: failed to convert x509 to pem for " + std::to_string(i));
                continue;
            }
            std::string pemText = bioBytes(crypto, output.get());
            logLine(log, "cms verify sign: signer data writen to output " + std::to_string(pemText.size()));
            signers.push_back(std::move(pemText));
        }
        return true;
    }
    if (backendName == "jacarta") {
        logLine(log, "cms verify sign:jacarta: try interface libraries");
        logLine(log, "cms verify sign:jacarta: try get raw sign");
        logLine(log, "cms verify sign:jacarta: try get ext lib funcs");
        SharedLibrary& vendor = vendorLibrary(*backend, address, kFunction);
        logLine(log, "cms verify sign:jacarta: got ext lib funcs, try parse sign");
        // All three functions are resolved before parsing, so a module lacking one fails before
        // any work is done.
        const auto parse = s_resolve_as<CadesParseFn>(vendor, "cadesBesParse");
        const auto verify = s_resolve_as<Pkcs7VerifyFn>(vendor, "pkcs7Verify");
        const auto release = s_resolve_as<FreeBufferFn>(vendor, "freeBuffer");
        ParseResult* record = nullptr;
        // check throws when the parse fails.
        check(parse(bytes(der), der.size(), &record));
        // Detachment is read from the DER with the libcrypto this library links, not the
        // backend's.
        const bool useContent = (flags & kVerifyDetachedContent) || derIsDetached(der);
        logLine(log, "cms verify sign:jacarta: parse done, try check signs");
        // A message without a signature proves nothing.
        bool result = record && record->count > 0;
        for (CK_ULONG i = 0; record && i < record->count; ++i) {
            const SignatureEntry& entry = record->entries[i];
            // Empty content gets a non-null pointer with length 0, so the module receives empty
            // content rather than none.
            static unsigned char none = 0;
            CK_BYTE_PTR data = useContent ? (content.empty() ? &none : bytes(content)) : nullptr;
            // One failing signature makes the whole answer false, yet the loop still visits every
            // entry.
            if (verify(entry.signature, entry.signature_len, data, useContent ? content.size() : 0) != CKR_OK)
                result = false;
            // The logged value is the running result, so after one failure every later entry also
            // logs 0.
            logLine(log, "cms verify sign:jacarta: check sign " + std::to_string(i) +
                             " result= " + (result ? "1" : "0"));
            // When signers are asked for, each entry's certificate is added, converted by
            // signerText when it is not text.
            if (!returnSigners) continue;
            if (entry.certificate && entry.certificate_len)
                signers.push_back(signerText(
                    std::string(reinterpret_cast<const char*>(entry.certificate), entry.certificate_len)));
            else
                logLine(log, "cms verify sign:jacarta: failt to obtain signer cert [" +
                                 std::to_string(entry.certificate_len) + "]");
        }
        // The parse answer goes back through the module's freeBuffer.
        if (record) release(record);
        return result;
    }
    return true;
}

// ---- enveloping ------------------------------------------------------------------

std::string cms_encrypt(const std::string& address, const std::string& pin, const std::string& data,
                        const std::vector<std::string>& certificates, int32_t cipherNid,
                        const debug::LogCallback& log) {
    static const char* const kFunction = "cms_encrypt";
    logLine(log, "cms encrypt: try retrive backend");
    std::string backendName;
    const auto backend = slotBackend(address, &backendName);
    // Only the rutoken road can envelope. Any other backend is refused before the certificates are
    // read.
    if (backendName != "rutoken") unsupported(backendName, kFunction, __LINE__);
    // An envelope for nobody could never be opened.
    if (certificates.empty()) throw operationError(2, "no recipient certificates", kFunction, __LINE__);
    // Each entry is one recipient's certificate, taken whole: a second certificate or stray bytes
    // after the first would be dropped by a reader that stops there, and that recipient silently
    // left out of an envelope reported as made.
    std::vector<std::string> ders;
    for (size_t i = 0; i < certificates.size(); ++i) {
        try {
            // certificate_der refuses a certificate with invalid_argument. That becomes 10602, and
            // no envelope is made.
            ders.push_back(certificate_der(certificates[i]));
        } catch (const std::invalid_argument&) {
            logLine(log, "cms encrypt: failed to read certificate " + std::to_string(i));
            tokenError(10602, address, kFunction, __LINE__);
        }
    }
    logLine(log, "cms encrypt: backend obtained. try open session ");
    SlotSession o(address);
    o.open();
    // A login happens only when a PIN is given.
    if (!pin.empty()) o.login(CKU_USER, pin);
    EngineRoad road = openEngineRoad(*backend, address, kFunction, log,
                                     "cms encrypt: libs is operational try open sign session ", "");
    SharedLibrary& crypto = road.crypto;
    logLine(log, "cms encrypt: setup supplimentary objects ");
    Owned<BIO> input(crypto, "BIO_free_all");
    Owned<BIO> output(crypto, "BIO_free_all");
    Owned<CMS_ContentInfo> message(crypto, "CMS_ContentInfo_free");
    // The stack owns its certificates: when the holder releases it, each certificate is freed with
    // X509_free along with the stack.
    Owned<STACK_OF(X509)> stack([&crypto](STACK_OF(X509)* s) {
        BY_NAME(crypto, OPENSSL_sk_pop_free)(reinterpret_cast<OPENSSL_STACK*>(s),
                                             reinterpret_cast<void (*)(void*)>(BY_NAME(crypto, X509_free)));
    });
    logLine(log, "cms encrypt: supplimentary objects prepared");
    logLine(log, "cms encrypt: get cypher");
    // The NID is turned into its short name, and that name is looked up as a cipher. An unknown
    // NID and a name with no cipher fail the same way.
    const char* name = BY_NAME(crypto, OBJ_nid2sn)(cipherNid);
    const EVP_CIPHER* cipher = name ? BY_NAME(crypto, EVP_get_cipherbyname)(name) : nullptr;
    if (!cipher) throw operationError(2, "failed to obtain cipher", kFunction, __LINE__);
    logLine(log, "cms encrypt: try allocate certificate stack");
    // The stack starts empty, and the certificates are pushed one by one below.
    stack.reset(reinterpret_cast<STACK_OF(X509)*>(BY_NAME(crypto, OPENSSL_sk_new_null)()));
    if (!stack.get()) throw operationError(2, "failed to create certs stack", kFunction, __LINE__);
    logLine(log, "cms encrypt: certificate stack allocated");
    for (size_t i = 0; i < ders.size(); ++i) {
        const std::string index = std::to_string(i);
        logLine(log, "cms encrypt: try load cert " + index);
        input.reset(memoryBio(crypto, ders[i]));
        logLine(log, "cms encrypt: created bio " + index);
        // Each DER is read straight from a memory BIO, and the reset frees the previous
        // certificate's BIO.
        X509* x = input.get() ? BY_NAME(crypto, d2i_X509_bio)(input.get(), nullptr) : nullptr;
        logLine(log, "cms encrypt: pem certificate readed " + index);
        if (!x) {
            // Leaving a recipient out would hand back an envelope that person
            // cannot open, reported as a success.
            logLine(log, "cms encrypt: failed to read certificate " + index);
            tokenError(10602, address, kFunction, __LINE__);
        }
        // A failed push leaves the certificate unowned, so it is freed here before throwing.
        if (!BY_NAME(crypto, OPENSSL_sk_push)(reinterpret_cast<OPENSSL_STACK*>(stack.get()), x)) {
            BY_NAME(crypto, X509_free)(x);
            throw operationError(2, "failed to add cert to stack", kFunction, __LINE__);
        }
        logLine(log, "cms encrypt: certificate pushed to stack " + index);
    }
    logLine(log, "cms encrypt: read data");
    input.reset(memoryBio(crypto, data));
    logLine(log, "cms encrypt: try encript");
    // The data BIO has replaced the last certificate's BIO. kEncryptFlags keeps the bytes binary
    // and allows key parameters.
    message.reset(BY_NAME(crypto, CMS_encrypt)(stack.get(), input.get(), cipher, kEncryptFlags));
    if (!message.get()) tokenError(10604, address, kFunction, __LINE__);
    logLine(log, "cms encrypt: create out bio");
    output.reset(outputBio(crypto));
    logLine(log, "cms encrypt: try write cms structure to bio");
    if (!output.get() || BY_NAME(crypto, PEM_write_bio_CMS)(output.get(), message.get()) != 1)
        tokenError(10601, address, kFunction, __LINE__);
    logLine(log, "cms encrypt: try place result to output buffer");
    return bioBytes(crypto, output.get());
}

std::string cms_decrypt(const std::string& address, const std::string& pin, const std::string& cmsText,
                        const std::string& certificate, const debug::LogCallback& log) {
    static const char* const kFunction = "cms_decrypt";
    logLine(log, "cms verify sign: try retrive backend");
    std::string backendName;
    const auto backend = slotBackend(address, &backendName);
    if (backendName != "rutoken") unsupported(backendName, kFunction, __LINE__);
    // The certificate is checked before any session is opened, as in cms_sign.
    const std::string der = strict_certificate_der(certificate);
    logLine(log, "cms verify sign: backend obtained. try open session ");
    SlotSession o(address);
    o.open();
    // The envelope is taken whole or refused: never a part of the text opened.
    if (whole_cms_der(cmsText).empty()) tokenError(10606, address, kFunction, __LINE__);
    // A login happens only when a PIN is given, and the private-key search follows it.
    if (!pin.empty()) o.login(CKU_USER, pin);
    logLine(log, "cms sign: session opened");
    const TokenKeyPair pair = findKeyPair(o, der, address, kFunction, log);
    EngineRoad road = openEngineRoad(*backend, address, kFunction, log,
                                     "cms verify sign: libs is operational try open sign session ",
                                     "cms sign:rutoken: sign session opened, try to load data to sign");
    SharedLibrary& crypto = road.crypto;
    // Wrap failures here report without the OpenSSL queue text.
    WrappedKey key(road, o, pair, false, kFunction);
    Owned<BIO> input(crypto, "BIO_free_all");
    Owned<X509> recipient(crypto, "X509_free");
    Owned<CMS_ContentInfo> message(crypto, "CMS_ContentInfo_free");
    // A memory BIO reads the caller's bytes in place: they outlive it.
    const std::string certificatePem = wrap_certificate_pem(certificate);
    const std::string messagePem = wrap_cms_pem(cmsText);
    input.reset(memoryBio(crypto, certificatePem));
    recipient.reset(BY_NAME(crypto, PEM_read_bio_X509)(input.get(), nullptr, nullptr, nullptr));
    input.reset(memoryBio(crypto, messagePem));
    message.reset(BY_NAME(crypto, PEM_read_bio_CMS)(input.get(), nullptr, nullptr, nullptr));
    // A certificate or message that fails to read is 10606, checked for both after both reads.
    if (!recipient.get() || !message.get()) tokenError(10606, address, kFunction, __LINE__);
    Owned<BIO> output(crypto, "BIO_free_all");
    output.reset(outputBio(crypto));
    // The private key comes from the wrapped token key, and the recipient certificate selects
    // which recipient entry is opened. No content BIO is passed, and the flags are 0.
    if (!output.get() || BY_NAME(crypto, CMS_decrypt)(message.get(), key.key(), recipient.get(), nullptr,
                                                      output.get(), 0) != 1)
        tokenError(10605, address, kFunction, __LINE__);
    logLine(log, "cms sign:rutoken: sign placed to output buffer");
    return bioBytes(crypto, output.get());
}
