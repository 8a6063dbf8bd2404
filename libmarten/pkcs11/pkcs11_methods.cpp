// The component's token methods: one frame around one token-layer call. A
// method never fails towards the host; every error ends in the error list,
// the last error and (for most methods) the log.

#include <exception>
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

std::u16string Utf8ToU16Checked(const std::string& text) {
    std::u16string out;
    utf8::utf8to16(text.begin(), text.end(), std::back_inserter(out));  // throws on invalid UTF-8
    return out;
}

// Methods whose bodies do not log their errors.
bool LogsErrors(long index) {
    return !((index >= 54 && index <= 59) || index == 64 || index == 65);
}

// Token operations of this build: the remaining methods answer as with no
// ready backend.
[[noreturn]] void NotAvailable() {
    throw detail::pkcs11_wrapper::make_wrapper_error(10102, player::shared::String(),
                                                     player::shared::String(),
                                                     player::shared::String("MethPKCS11"), __LINE__);
}

// A byte or text answer the host's memory could not take.
[[noreturn]] void ResultNotFormed(const char* body) {
    throw player::Error(player::ErrorKindProgram, 2, player::shared::String("failed to form result value"),
                        player::shared::String("TollundAddInNative"), player::shared::String(body), __LINE__);
}

// A PIN read from a parameter, wiped when the body is done with it.
class Secret {
public:
    explicit Secret(const _tVariant* v) : text_(VariantToUtf8(v)) {}
    ~Secret() { wipe(text_); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    operator const std::string&() const { return text_; }

private:
    std::string text_;
};

}  // namespace

bool CTollund::MethPKCS11(long index, _tVariant* result, _tVariant* params, long count) {
    const Params p{params, count};
    const bool logErrors = LogsErrors(index) && static_cast<bool>(log_);
    if (log_ && index != 64 && index != 65)
        debug::MessageBuilder(log_) << "Meth" << U16ToUtf8(MethodAt(index).english);
    auto logText = [&](const std::u16string& text) {
        if (logErrors) debug::MessageBuilder(log_) << U16ToUtf8(text);
    };
    auto recordEntry = [&](const addon_exception::AddonException& e, bool toList,
                           const std::u16string& listLine) {
        logText(e.caption() + e.text() + e.code_text());
        if (!doNotShowErrorMessage_) setLastError(e.code(), e.caption(), e.text(), e.code_text());
        if (toList) errorList_ += listLine;
    };
    auto writeText = [&](const std::u16string& text) {
        if (!SetWStringResult(result, text, memory_)) {
            recordEntry(addon_exception::CryptoException(3, 0), false, u"");
            SetVoid(result);
        }
    };
    auto writeBool = [&](bool value) {
        if (!SetBoolResult(result, value)) {
            recordEntry(addon_exception::CryptoException(3, 0), false, u"");
            SetVoid(result);
        }
    };
    auto unexpected = [&](const std::string& what) {
        // The exception's own text follows the generic one, so the page can
        // tell a malformed settings text from a missing file.
        const addon_exception::TollundAddInException e(1, 1);
        std::u16string line = e.text();
        try {
            line += Utf8ToU16Checked(what);
        } catch (...) {
        }
        recordEntry(e, true, line + u"\n");
        SetVoid(result);
    };
    try {
        switch (index) {
        case 44: writeBool(init_library(VariantToU16String(p.at(0)), log_)); break;
        case 45: {
            const bool present = VariantToBool(p.at(0));
            const std::string backend = VariantToUtf8(p.at(1));
            writeText(Utf8ToU16Checked(get_slot_list(present ? CK_TRUE : CK_FALSE, backend, log_)));
            break;
        }
        case 46: writeText(Utf8ToU16Checked(get_token_info(VariantToUtf8(p.at(0)), log_))); break;
        case 47: writeText(Utf8ToU16Checked(get_slot_info(VariantToUtf8(p.at(0)), log_))); break;
        case 48: writeText(Utf8ToU16Checked(get_support_mechanisms(VariantToUtf8(p.at(0)), log_))); break;
        case 49:
            writeText(Utf8ToU16Checked(enum_public_keys(VariantToUtf8(p.at(0)), Secret(p.at(1)), log_)));
            break;
        case 50: {
            const std::string address = VariantToUtf8(p.at(0));
            Secret pin(p.at(1));
            const std::string label = VariantToUtf8(p.at(2));
            Secret soPin(p.at(3));
            writeBool(init_token(address, pin, label, soPin, debug::LogCallback()));
            break;
        }
        case 51: {
            const std::string address = VariantToUtf8(p.at(0));
            Secret pin(p.at(1));
            const auto mechanism = static_cast<uint32_t>(VariantToLong(p.at(2)));
            writeBool(create_key_pair(address, pin, mechanism, VariantToUtf8(p.at(3)), log_));
            break;
        }
        case 52: {
            const std::string address = VariantToUtf8(p.at(0));
            Secret pin(p.at(1));
            SetBoolResult(result, delete_key_pair(address, pin, VariantToUtf8(p.at(2)), debug::LogCallback()));
            break;
        }
        case 53: {
            const std::string address = VariantToUtf8(p.at(0));
            Secret pin(p.at(1));
            const std::string value = get_public_key(address, pin, VariantToUtf8(p.at(2)), debug::LogCallback());
            SetVoid(result);
            if (!result || value.empty() ||
                !SetBlobResult(result, reinterpret_cast<const uint8_t*>(value.data()),
                               static_cast<uint32_t>(value.size()), memory_)) {
                SetVoid(result);
                throw player::Error(player::ErrorKindProgram, 2,
                                    player::shared::String("Failed to transfer operation result to output"),
                                    player::shared::String(__FILE__),
                                    player::shared::String("MethPKCS11GetPublicKey"), __LINE__);
            }
            break;
        }
        case 54: {
            const std::string address = VariantToUtf8(p.at(0));
            Secret pin(p.at(1));
            const std::string label = VariantToUtf8(p.at(2));
            const std::u16string subject = VariantToU16String(p.at(3));
            const std::u16string extensions = VariantToU16String(p.at(4));
            writeText(Utf8ToU16Checked(create_csr(address, pin, label, subject, extensions)));
            break;
        }
        case 55: case 56: case 57: {
            const std::string address = VariantToUtf8(p.at(0));
            Secret pin(p.at(1));
            const std::string label = VariantToUtf8(p.at(2));
            const std::string input = VariantToUtf8(p.at(3));
            auto operation = index == 55 ? compute_hash : index == 56 ? sign : sign_with_hash;
            writeText(Utf8ToU16Checked(operation(address, pin, label, input)));
            break;
        }
        case 58: {
            const std::string address = VariantToUtf8(p.at(0));
            Secret pin(p.at(1));
            const std::string label = VariantToUtf8(p.at(2));
            const std::string signature = VariantToUtf8(p.at(3));
            writeBool(verify_sign(address, pin, label, signature, VariantToUtf8(p.at(4))));
            break;
        }
        case 59: writeText(get_library_paths()); break;
        case 60: {
            const std::string address = VariantToUtf8(p.at(0));
            Secret pin(p.at(1));
            const std::string certificate = VariantToUtf8(p.at(2));
            const std::string label = VariantToUtf8(p.at(3));
            if (label.empty()) throw std::u16string(u"Cannot find key label.");
            writeBool(import_certificate(address, pin, label, certificate, log_));
            break;
        }
        case 61: {
            const std::string address = VariantToUtf8(p.at(0));
            const std::string ignored = VariantToUtf8(p.at(1));
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const std::string& pem : list_certificates(address, ignored, log_)) list.push_back(pem);
            writeText(Utf8ToU16Checked(write_json(list)));
            break;
        }
        case 62: {
            const std::string address = VariantToUtf8(p.at(0));
            Secret pin(p.at(1));
            const std::string certificate = VariantToUtf8(p.at(2));
            const std::string data = VariantToUtf8(p.at(3));
            VariantToInt(p.at(4));
            const bool detached = VariantToBool(p.at(5));
            VariantToInt(p.at(6));
            writeText(Utf8ToU16Checked(cms_sign(address, pin, certificate, data, detached, log_)));
            break;
        }
        case 63: {
            const std::string address = VariantToUtf8(p.at(0));
            const std::string message = VariantToUtf8(p.at(1));
            const std::string content = VariantToUtf8(p.at(2));
            bool returnSigners = true;
            try {
                returnSigners = VariantToInt(p.at(3)) != kNoSignerOutput;
            } catch (...) {
            }
            uint32_t flags = returnSigners ? kVerifyReturnSigners : 0;
            if (!content.empty()) flags |= kVerifyDetachedContent;
            std::vector<std::string> signers;
            const bool valid = cms_verify_sign(address, message, content, signers, flags, log_);
            if (returnSigners) {
                if (log_)
                    debug::MessageBuilder(log_) << "cms verify sign: found " << signers.size()
                                                << " signer certs. try form output";
                const std::string list = signer_list_json(signers);
                if (log_) debug::MessageBuilder(log_) << "cms verify sign: out signers certs data " << list;
                if (!SetWStringResult(p.at(3), Utf8ToU16Checked(list), memory_) && log_)
                    debug::MessageBuilder(log_) << "cms verify sign: failed form return signers certs value";
            }
            SetBoolResult(result, valid);
            break;
        }
        case 64: writeText(get_supported_backends()); break;
        case 65: writeText(get_default_backend_settings(VariantToU16String(p.at(0)))); break;
        case 67: {
            const std::string address = VariantToUtf8(p.at(0));
            const std::string data = VariantToUtf8(p.at(1));
            const std::vector<std::string> recipients = recipient_certificates(VariantToUtf8(p.at(2)));
            int32_t nid = kDefaultCipherNid;
            try {
                nid = VariantToInt(p.at(3));
            } catch (...) {
            }
            const std::string pem = cms_encrypt(address, std::string(), data, recipients, nid, log_);
            if (!pem.empty() && !SetWStringResult(result, Utf8ToU16Checked(pem), memory_))
                ResultNotFormed("MethPKCS11CMSEncrypt");
            break;
        }
        case 68: {
            const std::string address = VariantToUtf8(p.at(0));
            Secret pin(p.at(1));
            const std::string message = VariantToUtf8(p.at(2));
            const std::string certificate = VariantToUtf8(p.at(3));
            const std::string content = cms_decrypt(address, pin, message, certificate, log_);
            if (!content.empty() &&
                !SetBlobResult(result, reinterpret_cast<const uint8_t*>(content.data()),
                               static_cast<uint32_t>(content.size()), memory_))
                ResultNotFormed("MethPKCS11CMSDecrypt");
            break;
        }
        case 69:
            if (result) {
                result->vt = VTYPE_BOOL;
                result->value.b = false;
            }
            deinit_library(debug::LogCallback());
            if (result) {
                result->vt = VTYPE_BOOL;
                result->value.b = true;
            }
            break;
        default: NotAvailable();
        }
    } catch (const player::Error& e) {
        if (logErrors) debug::MessageBuilder(log_) << e.toText().toUtf8();
        if (!doNotShowErrorMessage_) setLastError(e.code(), u"", e.description().toU16String(), u"");
        errorList_ += format_token_error(e);
        SetVoid(result);
    } catch (const addon_exception::AddonException& e) {
        recordEntry(e, true, format_pkcs11_error(e));
        SetVoid(result);
    } catch (const std::u16string& text) {
        const addon_exception::TollundAddInException e(1, 1);
        recordEntry(e, true, text + u"\n");
        SetVoid(result);
    } catch (const std::exception& e) {
        unexpected(e.what());
    } catch (...) {
        unexpected(std::string());
    }
    return true;
}
