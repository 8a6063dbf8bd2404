// Method bodies that call the CryptoAPI layer and the certificate-request
// library, and the methods that need neither.

#include <cstring>

#include "addin/crypto_helpers.h"
#include "addin/method_support.h"
#include "addin/request_messages.h"
#include "addin/temp_folder.h"
#include "crypto/cert_request.h"
#include "crypto/crypto_api.h"
#include "crypto/page_files.h"
#include "player/encoding.h"
#include "xml/signature_builder.h"
#include "path_text.h"

using addon_exception::AddonException;
using addon_exception::CryptoException;
using addon_exception::TollundAddInException;

namespace {

// Process-wide restart flags of the step-by-step enumerations.
bool g_algorithmRestart = true;
// Like g_algorithmRestart, this flag lives at namespace level, so every component instance in the
// process shares it. It is handed to get_next_key_container with each step.
bool g_containerRestart = true;

// Data parameter of Hash and Sign: WSTR text (read in place), or a BLOB of
// UTF-8 bytes (decoded into `holder`). False (with the conversion failure
// recorded) for anything else.
bool DataText(CTollund& c, const Params& p, std::u16string& holder, std::u16string_view& out) {
    // Anything thrown while reading or decoding a parameter is folded into the same refusal as a
    // parameter of the wrong type.
    try {
        // A missing parameter reads as type 0xFFFF, so a call with no data parameter matches
        // neither branch and reaches the refusal.
        if (p.type(0) == VTYPE_PWSTR) {
            const _tVariant* v = p.at(0);
            // A null text pointer gives an empty view instead of a view over null. The view points
            // into the host's variant, so it is usable only while that memory is.
            out = v->value.wstr.ptr ? std::u16string_view(v->value.wstr.ptr, v->value.wstr.len)
                                    : std::u16string_view();
            return true;
        }
        if (p.type(0) == VTYPE_BLOB) {
            const _tVariant* v = p.at(0);
            // The BLOB is taken as a sized range of bytes and decoded from UTF-8. A null pointer
            // gives empty text.
            holder = v->value.blob.ptr ? Utf8ToU16(std::string(v->value.blob.ptr, v->value.blob.len))
                                       : std::u16string();
            // `out` views `holder`, so the holder must outlive every use of the data. In MethHash
            // and MethSign both are locals of the method that outlive the work.
            out = holder;
            return true;
        }
    } catch (...) {
    }
    // This is the same record that Guarded makes for std::invalid_argument, so a refused data
    // parameter looks to the page like any other refused type.
    c.recordError(TollundAddInException(8, 1));
    return false;
}

// A block over a BLOB's bytes, or over the UTF-8 form of a WSTR kept in
// `holder`; any other type gives the default (invalid) block.
PMemoryRef BlockOf(const _tVariant* v, std::string& holder) {
    // A missing parameter (null from Params::at) gives the default block, just as an unsupported
    // type does.
    if (!v) return PMemoryRef();
    if (v->vt == VTYPE_BLOB) return PMemoryRef(v->value.blob.ptr, v->value.blob.len);
    if (v->vt == VTYPE_PWSTR) {
        // The returned block points into `holder`, so the holder must neither die nor be
        // reassigned while the block is in use.
        holder = VariantToUtf8(v);
        return PMemoryRef(holder.data(), holder.size());
    }
    return PMemoryRef();
}

// Records a program-kind player error numbered 2 that names the calling function and this source
// line, then clears the result. Methods call it when the host passed no parameter array at all.
void RecordMissingParams(CTollund& c, _tVariant* result, const char16_t* function) {
    RecordPlayerError(c, player::Error(player::ErrorKindProgram, 2,
                                       player::shared::String(u"Method parameters corrupted"),
                                       player::shared::String(u"methods.cpp"),
                                       player::shared::String(function), __LINE__));
    SetVoid(result);
}

// Text parameter of the certificate-request methods: STR through the
// request library's conversion, WSTR copied, anything else is code 1.
std::u16string RequestText(const _tVariant* v) {
    // Narrow text goes through the request library's locale conversion, and a null pointer is
    // treated as empty text.
    if (v && v->vt == VTYPE_PSTR)
        return LocaleToU16String(v->value.str.ptr ? std::string(v->value.str.ptr, v->value.str.len)
                                                  : std::string());
    if (v && v->vt == VTYPE_PWSTR)
        return v->value.wstr.ptr ? std::u16string(v->value.wstr.ptr, v->value.wstr.len)
                                 : std::u16string();
    // The `return {}` is reached only if ThrowRequestLibraryError returns. It keeps every path of
    // the function returning a value.
    ThrowRequestLibraryError(1);
    return {};
}

// A missing flags parameter means 0. The value is read from the u32 member whatever the variant's
// type is.
uint32_t RequestFlags(const _tVariant* v) { return v ? v->value.u32 : 0; }

// A request failure for ErrorList: the code's message, or its number when it
// has none (0 included: a failure is never reported as success).
[[noreturn]] void ThrowRequestFailure(int code) {
    // A nonzero code goes first to the library's own thrower. If that throws std::wstring, the
    // catch below extends it. If it returns, the generic text is thrown with the number, so code 0
    // gives text ending in "Ошибка 0".
    try {
        if (code != 0) ThrowRequestLibraryError(code);
        throw std::wstring(L"Дополнительный криптографический функционал : Ошибка ") +
            std::to_wstring(code);
    } catch (std::wstring& text) {
        // The code's text stays as callers know it; the reason (a refusal of the user the host
        // serves, the writer's: a full disk, a read-only file) follows.
        if (!RequestFailureReason().empty()) text += L" " + Utf8ToWideSkipInvalid(RequestFailureReason());
        // `text` is a reference to the caught object, so `throw;` rethrows that same string with
        // the reason already appended.
        throw;
    }
}

// Runs a certificate-request body. A request-library error (thrown as text)
// passes through with the result VOID; anything else is reported as the
// library's error `code` (read when it is caught).
template <typename F>
bool RequestGuarded(_tVariant* result, const int& code, F&& work) {
    // The reason is cleared at the start of each request. Otherwise a reason left by an earlier
    // call would be appended to this call's failure text.
    RequestFailureReason().clear();
    try {
        // The body's bool becomes the method's return value, so each request body decides its own
        // answer on success.
        return work();
    } catch (const std::wstring&) {
        // Text errors already have the final form that ThrowRequestFailure builds, so they leave
        // unchanged, with only the result cleared.
        SetVoid(result);
        throw;
    } catch (...) {
        SetVoid(result);
        // `code` is a reference, so this reads what the body last stored in it. In
        // MethCreateRequestCertificate that is CreateCertificateRequest's result. Elsewhere it is
        // the literal 0, which still yields failure text.
        ThrowRequestFailure(code);
    }
}

}  // namespace

// ---- hashing and signing --------------------------------------------------

bool CTollund::MethHash(_tVariant* result, _tVariant* params, long count) {
    // Parameters are the data (WSTR or UTF-8 BLOB), the hash algorithm OID, and an integer type.
    // The answer is the hash as text.
    Params p{params, count};
    std::u16string holder;
    std::u16string_view data;
    // DataText has already recorded the refusal, so the method answers true and leaves the result
    // as the host passed it.
    if (!DataText(*this, p, holder, data)) return true;
    // The data view was taken before the lambda and is captured by reference, so `holder` must
    // stay in scope until TextMethod returns.
    return TextMethod(*this, result, [&] {
        std::u16string oid = VariantToU16String(p.at(1));
        int32_t type = VariantToInt(p.at(2));
        return hash_data(data, oid, type);
    });
}

// Parameters are the data, the certificate and the PIN. Signing uses silentMode_ and oidMap_ from
// the component's settings.
bool CTollund::MethSign(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    std::u16string holder;
    std::u16string_view data;
    if (!DataText(*this, p, holder, data)) return true;
    std::u16string signature;
    // Guarded<true> records a player::Error thrown while signing with its own code and
    // description, rather than as a generic failure.
    if (!Guarded<true>(*this, result, [&] {
            std::u16string certificate = VariantToU16String(p.at(1));
            std::u16string pin = VariantToU16String(p.at(2));
            // The PIN's copy is wiped whether signing succeeds or not.
            struct Wipe {
                std::u16string& text;
                // &text[0] is valid even for an empty string, and the byte count is size times
                // sizeof(char16_t), so every code unit is cleared. Only this local copy is wiped,
                // not the host's variant.
                ~Wipe() { explicit_bzero(&text[0], text.size() * sizeof(char16_t)); }
            } wipe{pin};
            signature = sign_with_certificate(data, certificate, pin, silentMode_, oidMap_);
        }))
        return true;
    // An empty signature without an exception still counts as a failure: internal error 1 is
    // recorded and the result is VOID, so the page never receives empty text as a signature.
    if (signature.empty()) {
        recordInternal(1);
        SetVoid(result);
        return true;
    }
    WriteText(*this, result, signature);
    return true;
}

// Parameters are the data, the signature, the certificate and an integer type. Any throw leaves
// the result VOID and returns true.
bool CTollund::MethVerifySign(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    return BoolMethod(*this, result, [&] {
        std::u16string data = VariantToU16String(p.at(0));
        std::u16string signature = VariantToU16String(p.at(1));
        std::u16string certificate = VariantToU16String(p.at(2));
        int32_t type = VariantToInt(p.at(3));
        return verify_signature(data, signature, certificate, type, silentMode_, oidMap_);
    });
}

// All four parameters must be WSTR before any work starts. A refusal is recorded and the result
// keeps whatever the host passed.
bool CTollund::MethSignedSignatureTag(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    for (long i = 0; i < 4; ++i) {
        if (p.type(i) != VTYPE_PWSTR) {
            recordError(TollundAddInException(8, 1));
            return true;
        }
    }
    return TextMethod<true>(*this, result, [&] {
        // The PIN is the fourth parameter, and WipeOnExit clears this copy when the lambda ends.
        std::u16string pin = VariantToU16String(p.at(3));
        marten_xmlsig::WipeOnExit wipe{pin};
        // The two zero arguments and silentMode_ are passed as they stand. The builder is local to
        // the call, so each call builds its signature anew.
        Tollund builder(VariantToU16String(p.at(0)), VariantToU16String(p.at(1)),
                        VariantToU16String(p.at(2)), pin, 0, 0, silentMode_);
        return builder.buildSignature();
    });
}

// Takes seven parameters: document, element, suffix, certificate, PIN, signing time and an
// enveloped flag.
bool CTollund::MethXadesTSign(_tVariant* result, _tVariant* params, long count) {
    // With no parameter array, a player error naming this method is recorded and the result is
    // VOID. Without this check, each converter would record a refused type instead.
    if (!params) {
        RecordMissingParams(*this, result, u"MethXadesTSign");
        return true;
    }
    Params p{params, count};
    return TextMethod<true>(*this, result, [&] {
        std::u16string document = VariantToU16String(p.at(0));
        std::u16string element = VariantToU16String(p.at(1));
        std::u16string suffix = VariantToU16String(p.at(2));
        std::u16string certificate = VariantToU16String(p.at(3));
        std::u16string pin = VariantToU16String(p.at(4));
        marten_xmlsig::WipeOnExit wipe{pin};
        std::u16string signingTime = VariantToU16String(p.at(5));
        // Parameter 6 is read as a Boolean. The call takes `enveloped` and `signingTime` before
        // the certificate and PIN, so the order differs from the parameter order.
        bool enveloped = VariantToBool(p.at(6));
        return Tollund::buildXadesSignature(document, element, suffix, enveloped, signingTime,
                                            certificate, pin, true);
    });
}

// ---- CMS ------------------------------------------------------------------

bool CTollund::MethCMSSign(_tVariant* result, _tVariant* params, long count) {
    // A missing parameter array is reported the same way as in MethXadesTSign.
    if (!params) {
        RecordMissingParams(*this, result, u"MethCMSSign");
        return true;
    }
    Params p{params, count};
    // `message` is declared outside the lambda so the signed block is still at hand after Guarded
    // returns, when it is handed to the result.
    PMemoryRef message;
    if (!Guarded<true>(*this, result, [&] {
            std::string dataHolder;
            // The data may be a BLOB or a WSTR that is converted to UTF-8. Any other type gives
            // the default block, which is passed on as it is.
            PMemoryRef data = BlockOf(p.at(0), dataHolder);
            std::u16string certificate;
            // A WSTR certificate is used as text. A BLOB is taken as raw bytes, base64-encoded,
            // and widened one char per code unit, which keeps the ASCII output intact. Any other
            // type leaves the certificate empty.
            if (p.type(1) == VTYPE_PWSTR) certificate = VariantToU16String(p.at(1));
            else if (p.type(1) == VTYPE_BLOB) {
                std::string b64 = player::Base64Encode(VariantToUtf8(p.at(1)));
                certificate.assign(b64.begin(), b64.end());
            }
            std::u16string pin = VariantToU16String(p.at(2));
            // Parameter 3 is read and forwarded to cms_sign_with_certificate as `unused`.
            int32_t unused = VariantToInt(p.at(3));
            bool detached = VariantToBool(p.at(4));
            int32_t inclusion = VariantToInt(p.at(5));
            message = cms_sign_with_certificate(data, memory_, certificate, pin, unused, detached,
                                                inclusion, silentMode_);
        }))
        return true;
    // The BLOB takes the block's pointer and size, with the length narrowed to uint32_t.
    if (result) {
        result->value.blob.ptr = static_cast<char*>(message.data());
        result->value.blob.len = static_cast<uint32_t>(message.size());
        result->vt = VTYPE_BLOB;
    }
    return true;
}

// Parameters are the message BLOB, the detached flag, the data, an integer type, and an
// out-parameter that receives the signer's bytes.
bool CTollund::MethCMSVerifySign(_tVariant* result, _tVariant* params, long count) {
    if (!params) {
        RecordMissingParams(*this, result, u"MethCMSVerifySign");
        return true;
    }
    Params p{params, count};
    // The out-parameter is cleared first, so every failure path below leaves it EMPTY rather than
    // holding the caller's old value.
    if (p.at(4)) p.at(4)->vt = VTYPE_EMPTY;
    bool verdict = false;
    player::shared::ByteArray signer;
    if (!Guarded<true>(*this, result, [&] {
            // The message must be a BLOB before its data pointer means anything.
            if (p.type(0) != VTYPE_BLOB) throw TollundAddInException(2, 0);
            // The block points straight into the host's BLOB, with no copy.
            PMemoryRef msg(p.at(0)->value.blob.ptr, p.at(0)->value.blob.len);
            bool detached = false;
            // GetBoolParam takes the whole array and an index. When parameter 1 is absent it gets
            // null instead of the array, and `detached` keeps its initial false unless the call
            // sets it.
            GetBoolParam(p.at(1) ? params : nullptr, 1, detached);
            std::string dataHolder;
            PMemoryRef data = BlockOf(p.at(2), dataHolder);
            int32_t type = 0;
            // The integer type is read the same way as the detached flag, starting at 0.
            GetIntParam(p.at(3) ? params : nullptr, 3, type);
            // cms_verify fills `signer`, which is declared outside the lambda so it can be copied
            // out below.
            verdict = cms_verify(msg, data, signer, type, detached, silentMode_);
        }))
        return true;
    // The signer is copied into a block from the host's memory manager only when a manager exists,
    // the signer is non-empty and a fifth parameter was passed. If allocation fails, the parameter
    // stays EMPTY and the verdict is still answered.
    if (memory_ && signer.size() != 0 && p.at(4)) {
        void* block = nullptr;
        if (memory_->AllocateBlock(&block, signer.size()) && block) {
            std::memcpy(block, signer.constData(), signer.size());
            p.at(4)->value.blob.ptr = static_cast<char*>(block);
            p.at(4)->value.blob.len = static_cast<uint32_t>(signer.size());
            p.at(4)->vt = VTYPE_BLOB;
        }
    }
    // The verdict is written whether or not the signer could be delivered.
    SetBoolResult(result, verdict);
    return true;
}

// ---- certificate inspection ----------------------------------------------

namespace {
// This is the shared body of the OID getters. `op` receives the certificate text and fills `oid`.
// A false answer or an empty OID records internal error 1 and leaves the result VOID, instead of
// answering empty text.
template <typename Op>
bool OidMethod(CTollund& c, _tVariant* result, _tVariant* params, long count, Op op) {
    Params p{params, count};
    std::u16string oid;
    bool ok = false;
    // Plain Guarded is used here, so a player::Error from either getter is recorded as a generic
    // failure.
    if (!Guarded(c, result, [&] { ok = op(VariantToU16String(p.at(0)), oid); })) return true;
    if (ok && !oid.empty()) {
        WriteText(c, result, oid);
    } else {
        c.recordInternal(1);
        SetVoid(result);
    }
    return true;
}
}  // namespace

bool CTollund::MethGetSignOIDFromCert(_tVariant* result, _tVariant* params, long count) {
    return OidMethod(*this, result, params, count, get_signature_oid_from_certificate);
}

bool CTollund::MethGetPublicKeyAlgorithmOIDFromCert(_tVariant* result, _tVariant* params,
                                                    long count) {
    return OidMethod(*this, result, params, count, get_public_key_algorithm_oid);
}

// A BLOB is decoded as a crypto message. Type 2 gives the signed message's certificate JSON and
// type 3 the enveloped message's certificates. Any other message type answers empty text.
bool CTollund::MethGetCertificateProperties(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    return TextMethod(*this, result, [&] {
        std::u16string text;
        if (p.type(0) == VTYPE_BLOB) {
            detail::crypto::DecodedMessage message = decode_crypt_message(VariantToBytes(p.at(0)));
            // release_crypt_message runs on both the normal path and the throwing path of the JSON
            // step, so the decoded message is released exactly once.
            try {
                if (message.type == 2) text = signed_message_certificate_json(message);
                else if (message.type == 3) text = enveloped_message_certificates_json(message);
            } catch (...) {
                release_crypt_message(message);
                throw;
            }
            release_crypt_message(message);
        } else {
            // Anything that is not a BLOB is taken as certificate text through its UTF-8 form.
            detail::crypto::certificate::Certificate certificate(VariantToUtf8(p.at(0)));
            text = certificate_json_text(certificate);
        }
        return text;
    });
}

// The certificate comes from parameter 0's UTF-8 text, and the answer is the chain as JSON text.
bool CTollund::MethGetCertificateChain(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    return TextMethod(*this, result, [&] {
        detail::crypto::certificate::Certificate certificate(VariantToUtf8(p.at(0)));
        return get_certificate_chain_json(certificate);
    });
}

// Looks up the parent by serial and issuer, using the provider and store name set by earlier
// calls. For example, MethEnumCert sets storeName_.
bool CTollund::MethGetParentalCertificate(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    return BoolMethod<true>(*this, result, [&] {
        std::wstring serial = VariantToWString(p.at(0));
        std::wstring issuer = VariantToWString(p.at(1));
        return get_parent_certificate(serial, issuer, cryptoProviderName_, cryptoProviderType_,
                                      storeName_, currentCertificate_);
    });
}

// On success the result variant is never written, and the verdict comes back as the method's
// return value. A caught error gives true with the result VOID.
bool CTollund::MethVerificationCertificate(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    bool outcome = false;
    if (!Guarded<true>(*this, result, [&] {
            std::wstring first = VariantToWString(p.at(0));
            std::wstring second = VariantToWString(p.at(1));
            outcome = verify_certificate(first, second, cryptoProviderName_, cryptoProviderType_,
                                         storeName_);
        }))
        return true;
    return outcome;
}

// Handles its exceptions itself rather than through Guarded, because it must also catch the
// request library's CTCLError and its errors thrown as std::wstring.
bool CTollund::MethGetPublicKey(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    std::u16string text;
    try {
        std::wstring request = VariantToWString(p.at(0));
        std::wstring key;
        int code = GetRequestPublicKey(request, key);
        // A nonzero code or an empty key answers false with the result VOID, and no error is
        // recorded.
        if (code != 0 || key.empty()) {
            SetVoid(result);
            return false;
        }
        text = WideToU16(key);
    } catch (const std::invalid_argument&) {
        recordError(TollundAddInException(8, 1));
        SetVoid(result);
        return true;
    } catch (const AddonException& e) {
        recordError(e);
        SetVoid(result);
        return true;
    } catch (const CTCLError& e) {
        recordRequestLibraryError(e);
        SetVoid(result);
        return true;
    } catch (const player::Error& e) {
        RecordPlayerError(*this, e);
        SetVoid(result);
        return true;
    } catch (const std::wstring& w) {
        // The wide text is narrowed to char16_t one element at a time. It is added to the error
        // list and becomes last error 1006 with the class name.
        std::u16string message(w.begin(), w.end());
        appendErrorLine(message);
        setLastError(1006, kClassName, message, u"-1");
        return true;
    } catch (...) {
        recordError(TollundAddInException(1, 1));
        SetVoid(result);
        return true;
    }
    // The early `return true` leaves the result untouched when no text was produced.
    if (text.empty()) return true;
    WriteText(*this, result, text);
    return true;
}

// Parameters are serial, issuer, target path and an integer passed on as `unused`.
bool CTollund::MethExportKey(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    bool outcome = false;
    if (!Guarded<true>(*this, result, [&] {
            std::wstring serial = VariantToWString(p.at(0));
            std::wstring issuer = VariantToWString(p.at(1));
            // The page names the path: an earlier key there is replaced only when the user says
            // so, and the question names the very file that is then written.
            const std::wstring given = VariantToWString(p.at(2));
            int32_t unused = VariantToInt(p.at(3));
            // The host stands in a folder no page chose: a relative path names no file it meant.
            if (!given.empty() && given.front() != L'/')
                throw player::Error(player::ErrorKindSystem, EACCES,
                                    player::shared::String(core::relativePathRefusal(WideToUtf8SkipInvalid(given))));
            // An empty path passes the absolute-path test above and goes to normalisation as it
            // is.
            const std::wstring path = detail::crypto::NormalisedPagePath(given);
            // export_public_key calls `confirm` only when it needs the user's answer. The lambda
            // captures `path` by reference, which stays valid until the export returns.
            auto confirm = [this, &path] {
                return askUser(u"Файл \"" + WideToU16(path) +
                               u"\" уже содержит открытый ключ. Заменить его новым ключом?");
            };
            outcome = export_public_key(cryptoProviderName_, cryptoProviderType_, serial, issuer,
                                        path, unused, confirm);
        }))
        return true;
    // As in MethVerificationCertificate, the answer is the return value and the result variant is
    // left alone on success.
    return outcome;
}

// The last error is set only when messages are not suppressed, but the message always goes into
// the error list.
void CTollund::recordRequestLibraryError(const CTCLError& e) {
    std::u16string message = WideToU16(e.GetText());
    if (!doNotShowErrorMessage_) setLastError(e.code(), u"Ошибка криптографии (Wren)", message, u"");
    appendErrorLine(message);
}

// ---- certificate stores ---------------------------------------------------

bool CTollund::MethEnumCert(_tVariant* result, _tVariant* params, long count) {
    // A non-text store name is refused before any work, and the method answers false.
    Params p{params, count};
    if (p.type(0) != VTYPE_PWSTR) {
        recordError(TollundAddInException(8, 1));
        return false;
    }
    return BoolMethod<true>(*this, result, [&] {
        // storeName_ is assigned before the enumeration and stays even if it fails.
        // MethFindCertificate, MethGetParentalCertificate, MethVerificationCertificate and
        // MethImportCertificate read it later.
        storeName_ = VariantToWString(p.at(0));
        return enum_certificates(storeName_, cryptoProviderName_, cryptoProviderType_);
    });
}

// Looks up the certificate in the store named by the last MethEnumCert call.
bool CTollund::MethFindCertificate(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    return BoolMethod<true>(*this, result, [&] {
        std::wstring serial = VariantToWString(p.at(0));
        std::wstring issuer = VariantToWString(p.at(1));
        return find_certificate(serial, issuer, cryptoProviderName_, cryptoProviderType_, storeName_);
    });
}

// Both parameters must be text. Only parameter 0, the path, is read below.
bool CTollund::MethImportCertificate(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    if (p.type(0) != VTYPE_PWSTR || p.type(1) != VTYPE_PWSTR) {
        recordError(TollundAddInException(8, 1));
        return false;
    }
    bool imported = false;
    try {
        std::wstring path = VariantToWString(p.at(0));
        imported = import_certificate_to_store(
            path, cryptoProviderName_, cryptoProviderType_, storeName_, currentCertificate_,
            [this](const std::u16string& question) { return askUser(question); });
    } catch (const ImportRefused& e) {
        // A refusal is an answer, not a failure of the call.
        recordError(e);
        // A refusal is recorded and the call continues, so the result is false rather than VOID.
        imported = false;
    } catch (const CTCLError& e) {
        recordRequestLibraryError(e);
        SetVoid(result);
        return true;
    } catch (const AddonException& e) {
        recordError(e);
        SetVoid(result);
        return true;
    } catch (const player::Error& e) {
        RecordPlayerError(*this, e);
        SetVoid(result);
        return true;
    } catch (...) {
        recordError(TollundAddInException(1, 1));
        SetVoid(result);
        return true;
    }
    // The result holds the outcome and the return value matches it, so a refusal also returns
    // false.
    SetBoolResult(result, imported);
    return imported;
}

namespace {
// A refused Boolean write records CryptoException 3 instead of the internal error 3 that the text
// methods record.
void WriteBool(CTollund& c, _tVariant* result, bool value) {
    if (!SetBoolResult(result, value)) {
        c.recordError(CryptoException(3, 0));
        SetVoid(result);
    }
}

// BoolMethod for the store methods, which record a refused write.
template <bool PlayerErrors = false, typename F>
bool StoreBoolMethod(CTollund& c, _tVariant* result, F&& work) {
    // This is the same pattern as BoolMethod, except that WriteBool records a refused write.
    bool value = false;
    if (Guarded<PlayerErrors>(c, result, [&] { value = work(); })) WriteBool(c, result, value);
    return true;
}
}  // namespace

// The path is parameter 0 and the store is parameter 1, even though they are read in the other
// order.
bool CTollund::MethImportCRu(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    return StoreBoolMethod(*this, result, [&] {
        std::u16string store = VariantToU16String(p.at(1));
        std::u16string path = VariantToU16String(p.at(0));
        return detail::crypto::import_crl(path, store);
    });
}

bool CTollund::MethCertContainedInStore(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    return StoreBoolMethod(*this, result, [&] {
        // The provider library is loaded with an empty path list before the certificate is parsed.
        LoadCspLibrary(u"");
        std::string text = VariantToUtf8(p.at(0));
        std::u16string store = VariantToU16String(p.at(1));
        detail::crypto::certificate::Certificate certificate(text);
        return certificate.contained_in_store(store);
    });
}

// Guarded<true> lets a player::Error from binding keep its own code and description.
bool CTollund::MethBindCertToStore(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    return StoreBoolMethod<true>(*this, result, [&] {
        std::string text = VariantToUtf8(p.at(0));
        std::u16string store = VariantToU16String(p.at(1));
        detail::crypto::certificate::Certificate certificate(text);
        return certificate.bind2store(store);
    });
}

// ---- providers, containers and system information ------------------------

bool CTollund::MethGetTempFolder(_tVariant* result, _tVariant*, long) {
    // tempFolder_ is whatever MethCreateCryptoManager last stored. Unlike the text methods, a
    // refused write answers false.
    if (SetWStringResult(result, tempFolder_, memory_)) return true;
    recordInternal(3);
    SetVoid(result);
    return false;
}

bool CTollund::MethGetVersion(_tVariant* result, _tVariant*, long) {
    // The version text is fixed and converted from UTF-8 on each call.
    WriteText(*this, result, Utf8ToU16("3.1.3.15"));
    return true;
}

bool CTollund::MethGetOSVersion(_tVariant* result, _tVariant*, long) {
    return TextMethod(*this, result, [] { return DescribeOperatingSystem(); });
}

// With no last error, or a refused write, the answer is a WSTR with a null pointer and length 0,
// that is, empty text rather than VOID.
bool CTollund::MethGetLastError(_tVariant* result, _tVariant*, long) {
    if (!result) return true;
    if (lastError_.empty() || !SetWStringResult(result, lastError_, memory_)) {
        result->vt = VTYPE_PWSTR;
        result->value.wstr.ptr = nullptr;
        result->value.wstr.len = 0;
    }
    return true;
}

bool CTollund::MethGetCryptoProviderProperties(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    return TextMethod(*this, result, [&] {
        detail::crypto::certificate::Certificate certificate(VariantToUtf8(p.at(0)));
        return provider_json_text(certificate.provider());
    });
}

bool CTollund::MethGetListCryptoProviders(_tVariant* result, _tVariant*, long) {
    return TextMethod(*this, result, [] { return list_providers_json(); });
}

// Out-parameter 0 receives the provider name and out-parameter 1 receives its type. The position
// is kept in providerIndex_ between calls.
bool CTollund::MethEnumCryptoProviders(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    std::u16string name;
    bool found = false;
    // get_next_provider reads the current position from providerIndex_. The index moves only
    // below, after a provider is found.
    if (!Guarded<true>(*this, result, [&] { found = get_next_provider(name, providerIndex_); }))
        return true;
    // Each call reports the next provider; after the last one the answer is
    // false once and the next call starts again from the first.
    if (!found) {
        providerIndex_ = 0;
        SetBoolResult(result, false);
        return true;
    }
    // The index advances before the name is written, so a refused write still skips that provider
    // on the next call.
    ++providerIndex_;
    // An empty name leaves parameter 0 unwritten, but the call still answers true.
    if (!name.empty() && !SetWStringResult(p.at(0), name, memory_)) {
        recordInternal(3);
        SetVoid(result);
        return true;
    }
    // The type is always reported as 0. The found name and type 0 become the current provider that
    // MethGetNextAlgorithm and MethEnumKeyContainers use.
    SetScalarResult(p.at(1), 0, VTYPE_I4);
    cryptoProviderName_ = name;
    cryptoProviderType_ = 0;
    SetBoolResult(result, true);
    return true;
}

bool CTollund::MethGetNextAlgorithm(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    AlgorithmRecord record;
    if (!Guarded<true>(*this, result, [&] {
            // g_algorithmRestart is shared process-wide, and get_next_algorithm reads it and may
            // change it on each step.
            get_next_algorithm(cryptoProviderName_, cryptoProviderType_, g_algorithmRestart, record);
        }))
        return true;
    // The identifier is cast to uint32_t and stored as an I4.
    if (!SetScalarResult(p.at(0), static_cast<uint32_t>(record.identifier), VTYPE_I4)) {
        recordInternal(3);
        SetVoid(result);
        return false;
    }
    if (!record.name.empty()) {
        std::u16string name;
        if (!Guarded<true>(*this, result, [&] { name = Utf8ToU16(record.name); })) return true;
        if (!SetWStringResult(p.at(1), name, memory_)) {
            recordInternal(3);
            SetVoid(result);
            return true;
        }
    }
    if (!SetScalarResult(p.at(2), record.key_length, VTYPE_I4) ||
        !SetScalarResult(p.at(3), record.class_code, VTYPE_I4)) {
        recordInternal(3);
        SetVoid(result);
        return false;
    }
    // The answer is the negation of the flag as get_next_algorithm left it: true while the flag is
    // false, false once it is set again.
    SetBoolResult(result, !g_algorithmRestart);
    return true;
}

// Parameter 0 is the WSTR that receives the name, and parameter 1 is a Boolean passed to the
// enumeration as `unique`.
bool CTollund::MethEnumKeyContainers(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    if (p.type(0) != VTYPE_PWSTR || p.type(1) != VTYPE_BOOL) {
        recordError(TollundAddInException(8, 1));
        return false;
    }
    // The Boolean is read from the variant's u8 member, and any nonzero byte counts as true.
    bool unique = p.at(1)->value.u8 != 0;
    std::string name;
    try {
        get_next_key_container(cryptoProviderName_, cryptoProviderType_, g_containerRestart, unique,
                               name);
    } catch (const AddonException& e) {
        recordError(e);
        // Only the length is zeroed, so the host's text reads as empty while its pointer is kept.
        p.at(0)->value.wstr.len = 0;
        // A failed step ends the enumeration: a loop over the answer stops.
        SetBoolResult(result, false);
        return true;
    } catch (const player::Error& e) {
        RecordPlayerError(*this, e);
        p.at(0)->value.wstr.len = 0;
        SetBoolResult(result, false);
        return true;
    } catch (...) {
        // Unlike the two cases above, this path records the error but leaves the result as passed.
        recordError(TollundAddInException(1, 1));
        return true;
    }
    // With an empty name this leaves the host's text at length 0, and the false answer ends the
    // caller's loop.
    p.at(0)->value.wstr.len = static_cast<uint32_t>(name.size());
    if (name.empty()) {
        SetBoolResult(result, false);
        return true;
    }
    std::u16string name16;
    // A name that fails to convert is recorded by Guarded, and the result is VOID.
    if (!Guarded(*this, result, [&] { name16 = Utf8ToU16(name); })) return true;
    if (!SetWStringResult(p.at(0), name16, memory_)) {
        recordInternal(3);
        SetVoid(result);
        return true;
    }
    SetBoolResult(result, true);
    return true;
}

bool CTollund::MethFindContainers(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    // The provider comes from parameters 0 and 1 rather than from the component's settings, and
    // the certificate from parameter 2's UTF-8 text.
    return TextMethod(*this, result, [&] {
        int32_t type = VariantToInt(p.at(0));
        std::u16string name = VariantToU16String(p.at(1));
        std::string certText = VariantToUtf8(p.at(2));
        detail::crypto::provider::Provider provider(name, type);
        detail::crypto::certificate::Certificate certificate(certText);
        return detail::crypto::find_containers(provider, certificate);
    });
}

bool CTollund::MethGetCetificateFromContainer(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    std::string text;
    if (!Guarded(*this, result, [&] {
            int32_t type = VariantToInt(p.at(0));
            std::u16string name = VariantToU16String(p.at(1));
            std::u16string containerName = VariantToU16String(p.at(2));
            detail::crypto::provider::Provider provider(name, type);
            detail::crypto::container::Container container(provider, containerName);
            // The certificate is answered as base64 text written from UTF-8 bytes.
            text = container.certificate().base64();
        }))
        return true;
    if (!SetUtf8Result(result, text, memory_)) {
        recordInternal(3);
        SetVoid(result);
    }
    return true;
}

// The result variant is never touched. The return value is the whole answer: true when the manager
// was set up, false otherwise.
bool CTollund::MethCreateCryptoManager(_tVariant*, _tVariant* params, long count) {
    Params p{params, count};
    try {
        std::u16string name = VariantToU16String(p.at(0));
        std::u16string paths = VariantToU16String(p.at(1));
        int32_t type = VariantToInt(p.at(2));
        // A refusal from acceptProviderPaths answers false. Nothing is recorded here, and the
        // settings stay unchanged.
        if (!acceptProviderPaths(paths)) return false;
        LoadCspLibrary(paths);
        cryptoProviderType_ = type;
        cryptoProviderName_ = name;
        tempFolder_ = MakeComponentTempFolder();
        // Each new manager resets oidMap_ to one entry with an empty key and an empty value.
        oidMap_.clear();
        oidMap_.emplace("", "");
        // A temp folder that cannot be made does not fail the call. Last error 1006 is set and the
        // call still answers true.
        if (tempFolder_.empty()) setLastError(1006, kClassName, u"getTempFolder error", u"-1");
        return true;
    } catch (const std::invalid_argument&) {
        recordError(TollundAddInException(8, 1));
    } catch (...) {
        recordError(TollundAddInException(1, 1));
    }
    return false;
}

// ---- key containers and certificate requests ------------------------------

bool CTollund::MethCreateContainer(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    // The code is the literal 0, so any throw that is not text reports the generic failure text
    // numbered 0.
    return RequestGuarded(result, 0, [&] {
        uint32_t flags = RequestFlags(p.at(1));
        std::u16string container = RequestText(p.at(0));
        std::u16string created;
        int code = CreateKeyContainer(container, created, cryptoProviderName_, cryptoProviderType_,
                                      flags);
        // Library codes are thrown as text, and RequestGuarded lets that text out unchanged.
        if (code != 0) {
            SetVoid(result);
            ThrowRequestFailure(code);
        }
        // Success with no created name is still treated as a failure and reported with code 0.
        if (created.empty()) {
            SetVoid(result);
            ThrowRequestFailure(0);
        }
        // A refused write gives empty WSTR text, and the method still answers true.
        if (!SetWStringResult(result, created, memory_) && result) {
            result->vt = VTYPE_PWSTR;
            result->value.wstr.ptr = nullptr;
            result->value.wstr.len = 0;
        }
        return true;
    });
}

bool CTollund::MethCreateRequestCertificate(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    // With fewer than four parameters the library's error for code 1 is raised straight from the
    // method, outside RequestGuarded.
    if (count < 4) {
        SetVoid(result);
        ThrowRequestLibraryError(1);
        return false;
    }
    // `code` is read by reference in RequestGuarded, so a throw after CreateCertificateRequest
    // reports that call's code.
    int code = 0;
    return RequestGuarded(result, code, [&] {
        uint32_t flags = RequestFlags(p.at(3));
        std::u16string description = RequestText(p.at(0));
        std::u16string container = RequestText(p.at(1));
        // The page names the path: an existing request there is replaced only when the user
        // says so, and the question names the very file that is then written.
        const std::u16string given = RequestText(p.at(2));
        // The host stands in a folder no page chose: a relative path names no file it meant.
        if (!given.empty() && given.front() != u'/') {
            // Unlike MethExportKey, a relative path is not thrown. It is added to the error list
            // and the method answers false.
            appendErrorLine(Utf8ToU16(core::relativePathRefusal(U16ToUtf8(given))));
            SetBoolResult(result, false);
            return true;
        }
        const std::u16string output = detail::crypto::NormalisedPagePath(given);
        std::string detail;
        auto confirm = [this](const std::u16string& path) {
            return askUser(u"Файл \"" + path +
                           u"\" уже содержит запрос на сертификат. Заменить его новым запросом?");
        };
        code = CreateCertificateRequest(description, container, cryptoProviderName_,
                                        cryptoProviderType_, output, detail, flags, confirm);
        // Any detail text makes the answer false, even when the code is 0, and the code itself is
        // then not reported.
        if (!detail.empty()) {
            std::u16string line;
            try {
                // If the detail is not valid UTF-8 for Utf8ToU16, each byte is widened on its own.
                line = Utf8ToU16(detail);
            } catch (...) {
                line.assign(detail.begin(), detail.end());
            }
            appendErrorLine(line);
            SetBoolResult(result, false);
            return true;
        }
        if (code != 0) {
            SetVoid(result);
            ThrowRequestFailure(code);
        }
        SetBoolResult(result, true);
        return true;
    });
}

bool CTollund::MethCreateContainerAndRequestCertificate(_tVariant* result, _tVariant*, long) {
    // The operation does no work: answering success would tell the page a
    // container and a request exist when neither does.
    (void)create_container_and_request();
    SetVoid(result);
    const std::u16string text =
        u"Метод CreateContainerAndRequestCertificate не поддерживается: "
        u"используйте CreateContainer и CreateRequestCertificate";
    // The last error follows doNotShowErrorMessage_, but the line is added to the error list in
    // every case.
    if (!doNotShowErrorMessage_) setLastError(1006, kClassName, text, u"-1");
    appendErrorLine(text);
    return false;
}

bool CTollund::MethBindCertToContainerAndSystemStore(_tVariant* result, _tVariant* params,
                                                     long count) {
    Params p{params, count};
    // As in MethCreateRequestCertificate, too few parameters raise the code 1 error outside
    // RequestGuarded.
    if (count < 3) {
        SetVoid(result);
        ThrowRequestLibraryError(1);
        return false;
    }
    return RequestGuarded(result, 0, [&] {
        uint32_t flags = RequestFlags(p.at(2));
        std::u16string path = RequestText(p.at(0));
        std::u16string container = RequestText(p.at(1));
        // The path is parameter 0, the container is parameter 1 and the flags are parameter 2.
        // Provider name and type come from the component's settings.
        int code = InstallCertificateToContainer(path, cryptoProviderName_, cryptoProviderType_,
                                                 container, flags);
        if (code != 0) {
            SetVoid(result);
            ThrowRequestFailure(code);
        }
        SetBoolResult(result, true);
        return true;
    });
}

// Parameters are provider type, provider name, container name and certificate text. The answer
// tells whether the import succeeded.
bool CTollund::MethInstallCertificateToContainer(_tVariant* result, _tVariant* params, long count) {
    Params p{params, count};
    bool installed = false;
    if (!Guarded(*this, result, [&] {
            int32_t type = VariantToInt(p.at(0));
            std::u16string providerName = VariantToU16String(p.at(1));
            std::u16string containerName = VariantToU16String(p.at(2));
            std::string certText = VariantToUtf8(p.at(3));
            detail::crypto::certificate::Certificate certificate(certText);
            detail::crypto::provider::Provider provider(providerName, type);
            detail::crypto::container::Container container(provider, containerName);
            try {
                installed = container.Import(certificate);
            } catch (const CryptoException& e) {
                // Only entry 39 is taken as a false answer. Every other CryptoException goes on to
                // Guarded.
                if (e.entry() != 39) throw;
                installed = false;
            }
            // The store binding runs whether the import succeeded or ended in entry 39. A throw
            // here discards `installed` and leaves the result VOID.
            container.BindCertificate2Store(u"My");
        }))
        return true;
    // A refused write records internal error 3 and the result is VOID, while the method still
    // returns true.
    if (!SetBoolResult(result, installed)) {
        recordInternal(3);
        SetVoid(result);
    }
    return true;
}
