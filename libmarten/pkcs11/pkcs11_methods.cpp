// The component's token methods: one frame around one token-layer call. A
// method never fails towards the host; every error ends in the error list,
// the last error and (for most methods) the log.

#include <exception>
#include <functional>
#include <string>

#include <utf8.h>

#include "addin/method_support.h"
#include "addin/method_table.h"
#include "crypto/crypto_exception.h"
#include "pkcs11/pkcs11_layer.h"
#include "pkcs11/token.h"
#include "pkcs11/token_cms.h"
#include "pkcs11/token_keys.h"

namespace {

// Converts strict UTF-8 to UTF-16. Inside a token frame an invalid sequence ends as an error
// record instead of a result.
std::u16string Utf8ToU16Checked(const std::string& text) {
    std::u16string out;
    utf8::utf8to16(text.begin(), text.end(), std::back_inserter(out));  // throws on invalid UTF-8
    return out;
}

// A byte or text answer the host's memory could not take.
[[noreturn]] void ResultNotFormed(const char* body) {
    // Raises code 2 of the program kind, carrying the body's name so the record shows which method
    // could not hand over its result.
    throw player::Error(player::ErrorKindProgram, 2, player::shared::String("failed to form result value"),
                        player::shared::String("TollundAddInNative"), player::shared::String(body), __LINE__);
}

// A PIN read from a parameter, wiped when the body is done with it.
class Secret {
public:
    // Reads the parameter as UTF-8 once; the destructor wipes that copy however the body exits,
    // including by exception.
    explicit Secret(const _tVariant* v) : text_(VariantToUtf8(v)) {}
    ~Secret() { wipe(text_); }
    // Copying is deleted, so no second, unwiped copy of the PIN can be made through a Secret.
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    // Callees receive a reference to the held text. A temporary Secret, as in the enum_public_keys
    // call, is wiped only when the whole expression, a.text included, has finished.
    operator const std::string&() const { return text_; }

private:
    std::string text_;
};

}  // namespace

// How a token method answers: its result, or an entry in the error records
// (logged when the method logs its errors).
struct CTollund::TokenAnswer {
    // Gives access to the component's log, error state and memory; result is the host's answer
    // slot, and logErrors is fixed by the frame.
    CTollund& self;
    _tVariant* result;
    bool logErrors;

    // The log gets caption, text and code text run together, but only when logErrors is set. The
    // last error is set unless messages are suppressed. The error list gets listLine only when
    // toList is true.
    void record(const addon_exception::AddonException& e, bool toList, const std::u16string& listLine) const {
        if (logErrors) debug::MessageBuilder(self.log_) << U16ToUtf8(e.caption() + e.text() + e.code_text());
        if (!self.doNotShowErrorMessage_) self.setLastError(e.code(), e.caption(), e.text(), e.code_text());
        if (toList) self.errorList_ += listLine;
    }
    // If the host memory cannot take the text, a CryptoException(3, 0) is recorded without a list
    // line and the result is voided. Nothing is thrown, so the frame treats the body as finished.
    void text(const std::u16string& value) const {
        if (!SetWStringResult(result, value, self.memory_)) {
            record(addon_exception::CryptoException(3, 0), false, u"");
            SetVoid(result);
        }
    }
    // Handles a failure to store a boolean the same way.
    void boolean(bool value) const {
        if (!SetBoolResult(result, value)) {
            record(addon_exception::CryptoException(3, 0), false, u"");
            SetVoid(result);
        }
    }
};

// Runs one method body and turns anything it throws into records, always returning true so the
// host never sees the call fail.
bool CTollund::TokenFrame(const char* name, TokenLog logging, _tVariant* result,
                          const std::function<void(const TokenAnswer&)>& body) {
    // Errors are logged only for TokenLog::all with a log callback present. nameOnly logs just the
    // method name, and none logs nothing.
    const bool logErrors = logging == TokenLog::all && static_cast<bool>(log_);
    if (log_ && logging != TokenLog::none) debug::MessageBuilder(log_) << "Meth" << name;
    const TokenAnswer answer{*this, result, logErrors};
    // Shared by the std::exception and catch-all handlers: records a TollundAddInException(1, 1)
    // whose list line is its text followed directly by the exception's message.
    auto unexpected = [&](const std::string& what) {
        // The exception's own text follows the generic one, so the page can
        // tell a malformed settings text from a missing file.
        const addon_exception::TollundAddInException e(1, 1);
        std::u16string line = e.text();
        // A message that is not valid UTF-8 is dropped, leaving the generic text alone, rather
        // than letting the conversion throw out of the handler.
        try {
            line += Utf8ToU16Checked(what);
        } catch (...) {
        }
        answer.record(e, true, line + u"\n");
        SetVoid(result);
    };
    // Every handler below voids the result, so an answer written before the throw does not reach
    // the host.
    try {
        body(answer);
    } catch (const player::Error& e) {
        if (logErrors) debug::MessageBuilder(log_) << e.toText().toUtf8();
        if (!doNotShowErrorMessage_) setLastError(e.code(), u"", e.description().toU16String(), u"");
        errorList_ += format_token_error(e);
        SetVoid(result);
    } catch (const addon_exception::AddonException& e) {
        answer.record(e, true, format_pkcs11_error(e));
        SetVoid(result);
    } catch (const std::u16string& text) {
        const addon_exception::TollundAddInException e(1, 1);
        answer.record(e, true, text + u"\n");
        SetVoid(result);
    } catch (const std::exception& e) {
        unexpected(e.what());
    } catch (...) {
        unexpected(std::string());
    }
    return true;
}

// ---- the token methods ------------------------------------------------------

bool CTollund::MethPKCS11Init(_tVariant* result, _tVariant* params, long count) {
    const Params p{params, count};
    return TokenFrame("PKCS11Init", TokenLog::all, result, [&](const TokenAnswer& a) {
        // The path parameter reaches init_library as UTF-16, and its boolean becomes the answer.
        a.boolean(init_library(VariantToU16String(p.at(0)), log_));
    });
}

bool CTollund::MethPKCS11GetSlotList(_tVariant* result, _tVariant* params, long count) {
    const Params p{params, count};
    return TokenFrame("PKCS11GetSlotList", TokenLog::all, result, [&](const TokenAnswer& a) {
        // The first parameter selects present-only slots as CK_TRUE or CK_FALSE; the second names
        // the backend.
        const bool present = VariantToBool(p.at(0));
        const std::string backend = VariantToUtf8(p.at(1));
        a.text(Utf8ToU16Checked(get_slot_list(present ? CK_TRUE : CK_FALSE, backend, log_)));
    });
}

bool CTollund::MethPKCS11GetTokenInfo(_tVariant* result, _tVariant* params, long count) {
    const Params p{params, count};
    return TokenFrame("PKCS11GetTokenInfo", TokenLog::all, result, [&](const TokenAnswer& a) {
        a.text(Utf8ToU16Checked(get_token_info(VariantToUtf8(p.at(0)), log_)));
    });
}

bool CTollund::MethPKCS11GetSlotInfo(_tVariant* result, _tVariant* params, long count) {
    const Params p{params, count};
    return TokenFrame("PKCS11GetSlotInfo", TokenLog::all, result, [&](const TokenAnswer& a) {
        a.text(Utf8ToU16Checked(get_slot_info(VariantToUtf8(p.at(0)), log_)));
    });
}

bool CTollund::MethPKCS11GetSupportMechanism(_tVariant* result, _tVariant* params, long count) {
    const Params p{params, count};
    return TokenFrame("PKCS11GetSupportMechanism", TokenLog::all, result, [&](const TokenAnswer& a) {
        a.text(Utf8ToU16Checked(get_support_mechanisms(VariantToUtf8(p.at(0)), log_)));
    });
}

bool CTollund::MethPKCS11EnumPublicKeys(_tVariant* result, _tVariant* params, long count) {
    const Params p{params, count};
    return TokenFrame("PKCS11EnumPublicKeys", TokenLog::all, result, [&](const TokenAnswer& a) {
        a.text(Utf8ToU16Checked(enum_public_keys(VariantToUtf8(p.at(0)), Secret(p.at(1)), log_)));
    });
}

bool CTollund::MethPKCS11InitToken(_tVariant* result, _tVariant* params, long count) {
    const Params p{params, count};
    return TokenFrame("PKCS11InitToken", TokenLog::all, result, [&](const TokenAnswer& a) {
        const std::string address = VariantToUtf8(p.at(0));
        Secret pin(p.at(1));
        const std::string label = VariantToUtf8(p.at(2));
        Secret soPin(p.at(3));
        // init_token gets an empty log callback, so it writes nothing to the component's log; the
        // frame still logs any error it throws.
        a.boolean(init_token(address, pin, label, soPin, debug::LogCallback()));
    });
}

bool CTollund::MethPKCS11CreateKeyPair(_tVariant* result, _tVariant* params, long count) {
    const Params p{params, count};
    return TokenFrame("PKCS11CreateKeyPair", TokenLog::all, result, [&](const TokenAnswer& a) {
        const std::string address = VariantToUtf8(p.at(0));
        Secret pin(p.at(1));
        const auto mechanism = static_cast<uint32_t>(VariantToLong(p.at(2)));
        a.boolean(create_key_pair(address, pin, mechanism, VariantToUtf8(p.at(3)), log_));
    });
}

bool CTollund::MethPKCS11DeleteKeyPair(_tVariant* result, _tVariant* params, long count) {
    const Params p{params, count};
    // The body sets the result itself rather than through the answer, so a failure to store the
    // boolean is never recorded.
    return TokenFrame("PKCS11DeleteKeyPair", TokenLog::all, result, [&](const TokenAnswer&) {
        const std::string address = VariantToUtf8(p.at(0));
        Secret pin(p.at(1));
        SetBoolResult(result, delete_key_pair(address, pin, VariantToUtf8(p.at(2)), debug::LogCallback()));
    });
}

bool CTollund::MethPKCS11GetPublicKey(_tVariant* result, _tVariant* params, long count) {
    const Params p{params, count};
    return TokenFrame("PKCS11GetPublicKey", TokenLog::all, result, [&](const TokenAnswer&) {
        const std::string address = VariantToUtf8(p.at(0));
        Secret pin(p.at(1));
        // The key comes back as raw bytes and is answered as a blob.
        const std::string value = get_public_key(address, pin, VariantToUtf8(p.at(2)), debug::LogCallback());
        SetVoid(result);
        // An empty key, a null result slot, or a blob the host memory refuses all throw a
        // player::Error. The frame turns it into a "[token:2] Failed to transfer operation result
        // to output" list line and a void result.
        if (!result || value.empty() ||
            !SetBlobResult(result, reinterpret_cast<const uint8_t*>(value.data()),
                           static_cast<uint32_t>(value.size()), memory_)) {
            SetVoid(result);
            throw player::Error(player::ErrorKindProgram, 2,
                                player::shared::String("Failed to transfer operation result to output"),
                                player::shared::String(__FILE__),
                                player::shared::String("MethPKCS11GetPublicKey"), __LINE__);
        }
    });
}

bool CTollund::MethPKCS11CreateCSR(_tVariant* result, _tVariant* params, long count) {
    const Params p{params, count};
    // Logs the method name but not its errors; the error list and last error still receive them.
    return TokenFrame("PKCS11CreateCSR", TokenLog::nameOnly, result, [&](const TokenAnswer& a) {
        const std::string address = VariantToUtf8(p.at(0));
        Secret pin(p.at(1));
        const std::string label = VariantToUtf8(p.at(2));
        const std::u16string subject = VariantToU16String(p.at(3));
        const std::u16string extensions = VariantToU16String(p.at(4));
        a.text(Utf8ToU16Checked(create_csr(address, pin, label, subject, extensions)));
    });
}

bool CTollund::MethPKCS11Hash(_tVariant* result, _tVariant* params, long count) {
    const Params p{params, count};
    return TokenFrame("PKCS11Hash", TokenLog::nameOnly, result, [&](const TokenAnswer& a) {
        const std::string address = VariantToUtf8(p.at(0));
        Secret pin(p.at(1));
        const std::string label = VariantToUtf8(p.at(2));
        const std::string input = VariantToUtf8(p.at(3));
        a.text(Utf8ToU16Checked(compute_hash(address, pin, label, input)));
    });
}

bool CTollund::MethPKCS11Sign(_tVariant* result, _tVariant* params, long count) {
    const Params p{params, count};
    return TokenFrame("PKCS11Sign", TokenLog::nameOnly, result, [&](const TokenAnswer& a) {
        const std::string address = VariantToUtf8(p.at(0));
        Secret pin(p.at(1));
        const std::string label = VariantToUtf8(p.at(2));
        const std::string input = VariantToUtf8(p.at(3));
        a.text(Utf8ToU16Checked(sign(address, pin, label, input)));
    });
}

bool CTollund::MethPKCS11SignWithHash(_tVariant* result, _tVariant* params, long count) {
    const Params p{params, count};
    return TokenFrame("PKCS11SignWithHash", TokenLog::nameOnly, result, [&](const TokenAnswer& a) {
        const std::string address = VariantToUtf8(p.at(0));
        Secret pin(p.at(1));
        const std::string label = VariantToUtf8(p.at(2));
        const std::string input = VariantToUtf8(p.at(3));
        a.text(Utf8ToU16Checked(sign_with_hash(address, pin, label, input)));
    });
}

bool CTollund::MethPKCS11VerifySign(_tVariant* result, _tVariant* params, long count) {
    const Params p{params, count};
    return TokenFrame("PKCS11VerifySign", TokenLog::nameOnly, result, [&](const TokenAnswer& a) {
        const std::string address = VariantToUtf8(p.at(0));
        Secret pin(p.at(1));
        const std::string label = VariantToUtf8(p.at(2));
        const std::string signature = VariantToUtf8(p.at(3));
        a.boolean(verify_sign(address, pin, label, signature, VariantToUtf8(p.at(4))));
    });
}

bool CTollund::MethPKCS11GetLibraryPaths(_tVariant* result, _tVariant*, long) {
    return TokenFrame("PKCS11GetLibraryPaths", TokenLog::nameOnly, result, [&](const TokenAnswer& a) {
        a.text(get_library_paths());
    });
}

bool CTollund::MethPKCS11ImportCertificate(_tVariant* result, _tVariant* params, long count) {
    const Params p{params, count};
    return TokenFrame("PKCS11ImportCertificate", TokenLog::all, result, [&](const TokenAnswer& a) {
        const std::string address = VariantToUtf8(p.at(0));
        Secret pin(p.at(1));
        const std::string certificate = VariantToUtf8(p.at(2));
        const std::string label = VariantToUtf8(p.at(3));
        // An empty label is refused before the token call is made, and the list gets "Cannot find
        // key label." as its line.
        if (label.empty()) throw std::u16string(u"Cannot find key label.");
        a.boolean(import_certificate(address, pin, label, certificate, log_));
    });
}

bool CTollund::MethPKCS11ListCertificates(_tVariant* result, _tVariant* params, long count) {
    const Params p{params, count};
    return TokenFrame("PKCS11ListCertificates", TokenLog::all, result, [&](const TokenAnswer& a) {
        const std::string address = VariantToUtf8(p.at(0));
        const std::string ignored = VariantToUtf8(p.at(1));
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const std::string& pem : list_certificates(address, ignored, log_)) list.push_back(pem);
        a.text(Utf8ToU16Checked(write_json(list)));
    });
}

bool CTollund::MethPKCS11CMSSign(_tVariant* result, _tVariant* params, long count) {
    const Params p{params, count};
    return TokenFrame("PKCS11CMSSign", TokenLog::all, result, [&](const TokenAnswer& a) {
        const std::string address = VariantToUtf8(p.at(0));
        Secret pin(p.at(1));
        const std::string certificate = VariantToUtf8(p.at(2));
        const std::string data = VariantToUtf8(p.at(3));
        // Parameters 4 and 6 are converted but their values go unused; if a conversion throws, the
        // method still ends through the frame.
        VariantToInt(p.at(4));
        const bool detached = VariantToBool(p.at(5));
        VariantToInt(p.at(6));
        a.text(Utf8ToU16Checked(cms_sign(address, pin, certificate, data, detached, log_)));
    });
}

bool CTollund::MethPKCS11CMSVerifySign(_tVariant* result, _tVariant* params, long count) {
    const Params p{params, count};
    return TokenFrame("PKCS11CMSVerifySign", TokenLog::all, result, [&](const TokenAnswer&) {
        const std::string address = VariantToUtf8(p.at(0));
        const std::string message = VariantToUtf8(p.at(1));
        const std::string content = VariantToUtf8(p.at(2));
        // Signers are returned unless parameter 3 reads as kNoSignerOutput. A parameter that
        // cannot be read as an integer keeps the default of returning them.
        bool returnSigners = true;
        try {
            returnSigners = VariantToInt(p.at(3)) != kNoSignerOutput;
        } catch (...) {
        }
        uint32_t flags = returnSigners ? kVerifyReturnSigners : 0;
        // Non-empty content makes the check a detached one against that content.
        if (!content.empty()) flags |= kVerifyDetachedContent;
        std::vector<std::string> signers;
        const bool valid = cms_verify_sign(address, message, content, signers, flags, log_);
        if (returnSigners) {
            if (log_)
                debug::MessageBuilder(log_) << "cms verify sign: found " << signers.size()
                                            << " signer certs. try form output";
            const std::string list = signer_list_json(signers);
            if (log_) debug::MessageBuilder(log_) << "cms verify sign: out signers certs data " << list;
            // The signer list is written back into parameter 3, not the result. A failed write is
            // only logged, and the validity answer is still given.
            if (!SetWStringResult(p.at(3), Utf8ToU16Checked(list), memory_) && log_)
                debug::MessageBuilder(log_) << "cms verify sign: failed form return signers certs value";
        }
        // Set directly, so a failure to store the boolean is not recorded.
        SetBoolResult(result, valid);
    });
}

bool CTollund::MethPKCS11GetSupportedBackends(_tVariant* result, _tVariant*, long) {
    return TokenFrame("PKCS11GetSupportedBackends", TokenLog::none, result, [&](const TokenAnswer& a) {
        a.text(get_supported_backends());
    });
}

bool CTollund::MethPKCS11GetDefaultBackendSettings(_tVariant* result, _tVariant* params, long count) {
    const Params p{params, count};
    // Neither backend method logs anything, not even its name.
    return TokenFrame("PKCS11GetDefaultBackendSettings", TokenLog::none, result, [&](const TokenAnswer& a) {
        a.text(get_default_backend_settings(VariantToU16String(p.at(0))));
    });
}

bool CTollund::MethPKCS11CMSEncrypt(_tVariant* result, _tVariant* params, long count) {
    const Params p{params, count};
    return TokenFrame("PKCS11CMSEncrypt", TokenLog::all, result, [&](const TokenAnswer&) {
        const std::string address = VariantToUtf8(p.at(0));
        const std::string data = VariantToUtf8(p.at(1));
        const std::vector<std::string> recipients = recipient_certificates(VariantToUtf8(p.at(2)));
        // Falls back to kDefaultCipherNid when parameter 3 cannot be read as an integer.
        int32_t nid = kDefaultCipherNid;
        try {
            nid = VariantToInt(p.at(3));
        } catch (...) {
        }
        const std::string pem = cms_encrypt(address, std::string(), data, recipients, nid, log_);
        // An empty PEM leaves the result unwritten. Only a non-empty one that the host memory
        // cannot take throws, through ResultNotFormed.
        if (!pem.empty() && !SetWStringResult(result, Utf8ToU16Checked(pem), memory_))
            ResultNotFormed("MethPKCS11CMSEncrypt");
    });
}

bool CTollund::MethPKCS11CMSDecrypt(_tVariant* result, _tVariant* params, long count) {
    const Params p{params, count};
    return TokenFrame("PKCS11CMSDecrypt", TokenLog::all, result, [&](const TokenAnswer&) {
        const std::string address = VariantToUtf8(p.at(0));
        Secret pin(p.at(1));
        const std::string message = VariantToUtf8(p.at(2));
        const std::string certificate = VariantToUtf8(p.at(3));
        const std::string content = cms_decrypt(address, pin, message, certificate, log_);
        // Decrypted content follows the same rule, answered as bytes.
        if (!content.empty() &&
            !SetBlobResult(result, reinterpret_cast<const uint8_t*>(content.data()),
                           static_cast<uint32_t>(content.size()), memory_))
            ResultNotFormed("MethPKCS11CMSDecrypt");
    });
}

bool CTollund::MethPKCS11Deinit(_tVariant* result, _tVariant*, long) {
    return TokenFrame("PKCS11Deinit", TokenLog::all, result, [&](const TokenAnswer&) {
        // The answer reads false until deinit_library returns and true afterwards. If it throws,
        // the frame voids the result instead.
        if (result) {
            result->vt = VTYPE_BOOL;
            result->value.b = false;
        }
        // The log tells when each backend's module is finalized.
        deinit_library(log_);
        if (result) {
            result->vt = VTYPE_BOOL;
            result->value.b = true;
        }
    });
}
