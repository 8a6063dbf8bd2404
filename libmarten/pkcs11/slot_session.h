#pragma once
// What the token operations share: a slot's session on the module its
// backend keeps initialised, the object search, attribute reads and the
// token layer's errors and log lines.

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "addin/component_log.h"
#include "pkcs11/pkcs11_layer.h"
#include "pkcs11/pkcs11_wrapper.h"
#include "pkcs11/token.h"

namespace token_detail {

using namespace detail::pkcs11_wrapper;

constexpr CK_ULONG kRwSerial = CKF_RW_SESSION | CKF_SERIAL_SESSION;

inline CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
inline CK_OBJECT_CLASS kPublicClass = CKO_PUBLIC_KEY, kPrivateClass = CKO_PRIVATE_KEY,
                       kCertificateClass = CKO_CERTIFICATE;

// A numbered token error with the slot address as detail.
[[noreturn]] inline void tokenError(int code, const std::string& address, const char* function, int line) {
    throw make_wrapper_error(code, player::shared::String(address), player::shared::String(),
                             player::shared::String(function), line);
}

inline void check(CK_RV rv) {
    if (rv != CKR_OK) throw addon_exception::PKCS11Exception(rv);
}

inline void logLine(const debug::LogCallback& log, const std::string& text) {
    if (log && !text.empty()) debug::MessageBuilder(log) << text;
}

inline CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG size) {
    return CK_ATTRIBUTE{type, const_cast<void*>(value), size};
}

inline CK_ATTRIBUTE textAttr(CK_ATTRIBUTE_TYPE type, const std::string& text) {
    return attr(type, text.data(), text.size());
}

inline CK_BYTE_PTR bytes(const std::string& s) {
    return reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(s.data()));
}

// A slot resolved on its backend's initialised module and a session opened
// on it, logged out and closed when the scope ends.
class SlotSession {
public:
    SlotSession(const std::string& address, const debug::LogCallback& log = {},
           const char* beforeInit = nullptr)
        : address_(address), table_(getWraperFor(address, &slot_, &backend_)), session_(table_) {
        logLine(log, beforeInit ? beforeInit : "");
        refresh_slot_list(table_, "jacarta", address_);
    }
    void open() { check(session_.open_session(slot_, kRwSerial)); }
    void login(CK_USER_TYPE user, const std::string& pin) { check(session_.login(user, pin)); }
    void openAndLogin(const std::string& pin) {
        open();
        login(CKU_USER, pin);
    }
    CK_SESSION_HANDLE handle() const { return session_.handle(); }
    PKCS11Functions* table() const { return table_; }
    CK_SLOT_ID slot() const { return slot_; }
    const std::string& address() const { return address_; }
    const std::string& backend() const { return backend_; }
    bool jacarta() const { return address_.find("jacarta") != std::string::npos; }

    // The objects matching the template, in the module's order. A module that never ends the
    // search, or hands over more objects than a search takes, is refused (10701).
    std::vector<CK_OBJECT_HANDLE> find(std::vector<CK_ATTRIBUTE> tmpl) {
        std::vector<CK_OBJECT_HANDLE> found;
        CK_RV rv = table_->find_objects_init(handle(), tmpl.data(), tmpl.size());
        if (rv == CKR_OK) {
            for (;;) {
                CK_OBJECT_HANDLE h = 0;
                CK_ULONG n = 0;
                rv = table_->find_objects(handle(), &h, 1, &n);
                if (rv != CKR_OK) {
                    table_->find_objects_final(handle());
                    break;
                }
                if (n == 0) {
                    rv = table_->find_objects_final(handle());
                    break;
                }
                if (found.size() == kMaxSearchObjects) {
                    table_->find_objects_final(handle());
                    module_limit_error(address_ + ": more than " + std::to_string(kMaxSearchObjects) +
                                           " objects in one search",
                                       "find", __LINE__);
                }
                found.push_back(h);
            }
        }
        check(rv);
        return found;
    }

    // One attribute in two steps: its length, then its bytes.
    std::string attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        check(table_->get_attribute_value(handle(), object, &a, 1));
        if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) check(CKR_ATTRIBUTE_TYPE_INVALID);
        within_limit(a.ulValueLen, kMaxAttributeBytes, "bytes in one attribute", address_, "attribute",
                     __LINE__);
        within_limit(bytesTaken_ + a.ulValueLen, kMaxOperationAttributeBytes, "attribute bytes in one operation",
                     address_, "attribute", __LINE__);
        bytesTaken_ += a.ulValueLen;
        std::string value(a.ulValueLen, '\0');
        a.pValue = value.empty() ? nullptr : &value[0];
        check(table_->get_attribute_value(handle(), object, &a, 1));
        value.resize(std::min<CK_ULONG>(a.ulValueLen, value.size()));
        return value;
    }

    CK_KEY_TYPE keyType(CK_OBJECT_HANDLE key) {
        const std::string bytes = attribute(key, CKA_KEY_TYPE);
        // A key type of another size is not one this layer knows.
        if (bytes.size() != sizeof(CK_KEY_TYPE)) check(CKR_KEY_TYPE_INCONSISTENT);
        CK_KEY_TYPE type = 0;
        std::memcpy(&type, bytes.data(), sizeof type);
        return type;
    }

private:
    std::string address_;
    CK_SLOT_ID slot_ = 0;
    std::string backend_;
    PKCS11Functions* table_;
    PKCS11Session session_;
    // The attribute bytes the module has handed over to this operation so far: what its
    // searches found costs the operation at most kMaxOperationAttributeBytes in all.
    size_t bytesTaken_ = 0;
};


}  // namespace token_detail
