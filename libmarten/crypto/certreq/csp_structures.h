/*
 * Plain data structures laid out like the CryptoAPI encode structures, so their addresses can be
 * handed to the provider's encoder as they are. Each count field gives the length of the array
 * pointer beside it (cRDN with rgRDN, cExtension with rgExtension, cValue with rgValue and so on),
 * and nesting goes down through such arrays to blobs and object-identifier strings. The structures
 * own nothing: every pointer refers to memory the caller keeps alive until encoding is done.
 */
#pragma once
// The CryptoAPI structures the request builder hands to the provider's
// encoder, in the provider's layout.

#include "crypto/certreq/csp_functions.h"

namespace certreq {

struct RdnAttr {
    char* pszObjId;
    DWORD dwValueType;
    CryptBlob Value;
};
struct Rdn {
    DWORD cRDNAttr;
    RdnAttr* rgRDNAttr;
};
struct NameInfo {
    DWORD cRDN;
    Rdn* rgRDN;
};
struct NameValue {
    DWORD dwValueType;
    CryptBlob Value;
};
struct Extension {
    char* pszObjId;
    BOOL fCritical;
    CryptBlob Value;
};
struct Extensions {
    DWORD cExtension;
    Extension* rgExtension;
};
struct TemplateExt {
    char* pszObjId;
    DWORD dwMajorVersion;
    BOOL fMinorVersion;
    DWORD dwMinorVersion;
};
struct CtlUsage {
    DWORD cUsageIdentifier;
    char** rgpszUsageIdentifier;
};
struct SmimeCapability {
    char* pszObjId;
    CryptBlob Parameters;
};
struct SmimeCapabilities {
    DWORD cCapability;
    SmimeCapability* rgCapability;
};
struct PolicyQualifierInfo {
    char* pszPolicyQualifierId;
    CryptBlob Qualifier;
};
struct PolicyInfo {
    char* pszPolicyIdentifier;
    DWORD cPolicyQualifier;
    PolicyQualifierInfo* rgPolicyQualifier;
};
struct PoliciesInfo {
    DWORD cPolicyInfo;
    PolicyInfo* rgPolicyInfo;
};
// dwAltNameChoice selects which member of the union is meant; the pointer and the directory-name
// blob share the same storage.
struct AltNameEntry {
    DWORD dwAltNameChoice;
    union {
        void* pointer;
        CryptBlob DirectoryName;
    };
};
struct AltNameInfo {
    DWORD cAltEntry;
    AltNameEntry* rgAltEntry;
};
struct SequenceOfAny {
    DWORD cValue;
    CryptBlob* rgValue;
};

constexpr DWORD kValueNumeric = 3;
constexpr DWORD kValuePrintable = 4;
constexpr DWORD kValueIa5 = 7;
constexpr DWORD kValueUtf8 = 13;

// Follows the CryptoAPI convention that a predefined structure type is passed as a small integer
// cast to a string pointer rather than as real text.
inline const char* StructType(uintptr_t number) { return reinterpret_cast<const char*>(number); }

}  // namespace certreq
