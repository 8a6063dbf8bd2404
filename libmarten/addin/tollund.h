/*
 * Declares the add-in class that the host drives through lifecycle calls, property access by index
 * and method calls by index. Every method body shares one signature (result, parameters, count),
 * so a table can hold them as MethodBody member pointers and CallAsFunc can invoke any of them the
 * same way. The error-recording members are public, so code outside the class can report into the
 * same last-error text and error list. Token bodies are handed to TokenFrame, which turns every
 * failure into recorded text instead of a false answer.
 */
#pragma once
// The component object the host creates through GetClassObject.

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "addin/addon_exception.h"
#include "addin/component_base.h"
#include "addin/component_log.h"
#include "crypto/crypto_api.h"

class CTollund;
class CTCLError;
using MethodBody = bool (CTollund::*)(_tVariant* result, _tVariant* params, long count);

// Holds per-object provider settings, the OID map and error state; instances_ is the one member
// shared between objects.
class CTollund : public IComponentBase {
public:
    CTollund();
    // The last object destroyed passes log_ to the signing session reset.
    ~CTollund() override;

    // IInitDoneBase
    bool Initialize(IAddInDefBaseEx* connection) override;
    // Must succeed before any text result can be produced, because allocText and the result
    // writers need the manager.
    bool SetMemoryManager(IMemoryManager* memoryManager) override;
    long GetInterfaceVersion() override;
    void Shutdown() override;

    // ILanguageExtenderBase
    bool GetExtensionName(char16_t** name) override;
    long GetPropCount() override;
    long LookupProp(const char16_t* name) override;
    const char16_t* GetPropName(long index, long alias) override;
    bool GetPropVal(long index, _tVariant* value) override;
    bool SetPropVal(long index, _tVariant* value) override;
    bool IsPropReadable(long index) override;
    bool IsPropWritable(long index) override;
    long GetMethodCount() override;
    long LookupMethod(const char16_t* name) override;
    const char16_t* GetMethodName(long index, long alias) override;
    long GetNParams(long methodIndex) override;
    bool GetParamDefValue(long methodIndex, long paramIndex, _tVariant* defaultValue) override;
    bool HasRetVal(long methodIndex) override;
    // Accepts only methods 10 and 28.
    bool CallAsProc(long methodIndex, _tVariant* params, long paramCount) override;
    // Runs the body from the method table and turns its exceptions into false, except bad_alloc,
    // which reaches the host.
    bool CallAsFunc(long methodIndex, _tVariant* result, _tVariant* params,
                    long paramCount) override;

    // LocaleBase, UserLanguageBase
    void ApplyLocale(const char16_t* locale) override;
    void ApplyUserLanguage(const char16_t* language) override;

    // Error recording.
    void setLastError(int code, const std::u16string& caption, const std::u16string& text,
                      const std::u16string& codeText);
    // By default the exception's text also goes to the error list; the last error is written only
    // while messages are not suppressed.
    void recordError(const addon_exception::AddonException& e, bool toErrorList = true);
    void recordClassError(int code, const std::u16string& description, bool toErrorList = true);
    // Records an internal crypto error as the last error only, never in the error list.
    void recordInternal(uint8_t entry);
    void appendErrorLine(const std::u16string& text);
    // Holds only the newest recorded error.
    const std::u16string& lastError() const { return lastError_; }

    // May be null until the host calls SetMemoryManager.
    IMemoryManager* memory() const { return memory_; }

    // Method bodies, by index (see the method table).
    bool MethC14N(_tVariant*, _tVariant*, long);
    bool MethHash(_tVariant*, _tVariant*, long);
    bool MethSignedInfo(_tVariant*, _tVariant*, long);
    bool MethGetSignOIDFromCert(_tVariant*, _tVariant*, long);
    bool MethSign(_tVariant*, _tVariant*, long);
    bool MethVerifySign(_tVariant*, _tVariant*, long);
    bool MethSignedSignatureTag(_tVariant*, _tVariant*, long);
    bool MethCMSSign(_tVariant*, _tVariant*, long);
    bool MethCMSVerifySign(_tVariant*, _tVariant*, long);
    bool MethXadesTSign(_tVariant*, _tVariant*, long);
    // Also reachable through CallAsProc as method 10, with a result variant that the host never
    // reads.
    bool MethExportKey(_tVariant*, _tVariant*, long);
    bool MethCreateContainer(_tVariant*, _tVariant*, long);
    bool MethEnumCert(_tVariant*, _tVariant*, long);
    bool MethFindCertificate(_tVariant*, _tVariant*, long);
    bool MethImportCertificate(_tVariant*, _tVariant*, long);
    bool MethImportCRu(_tVariant*, _tVariant*, long);
    bool MethVerificationCertificate(_tVariant*, _tVariant*, long);
    bool MethEnumCryptoProviders(_tVariant*, _tVariant*, long);
    bool MethGetNextAlgorithm(_tVariant*, _tVariant*, long);
    bool MethEnumKeyContainers(_tVariant*, _tVariant*, long);
    bool MethGetParentalCertificate(_tVariant*, _tVariant*, long);
    bool MethCreateRequestCertificate(_tVariant*, _tVariant*, long);
    bool MethCreateContainerAndRequestCertificate(_tVariant*, _tVariant*, long);
    bool MethBindCertToContainerAndSystemStore(_tVariant*, _tVariant*, long);
    bool MethGetPublicKey(_tVariant*, _tVariant*, long);
    bool MethGetTempFolder(_tVariant*, _tVariant*, long);
    // Called through CallAsProc with a null result.
    bool MethCreateCryptoManager(_tVariant*, _tVariant*, long);
    bool MethGetPublicKeyAlgorithmOIDFromCert(_tVariant*, _tVariant*, long);
    bool Methc14n_body(_tVariant*, _tVariant*, long);
    bool MethTransformSMEV(_tVariant*, _tVariant*, long);
    bool MethGetLastError(_tVariant*, _tVariant*, long);
    bool MethGetVersion(_tVariant*, _tVariant*, long);
    bool MethGetCryptoProviderProperties(_tVariant*, _tVariant*, long);
    bool MethGetListCryptoProviders(_tVariant*, _tVariant*, long);
    bool MethFindContainers(_tVariant*, _tVariant*, long);
    bool MethGetCetificateFromContainer(_tVariant*, _tVariant*, long);
    bool MethInstallCertificateToContainer(_tVariant*, _tVariant*, long);
    bool MethGetCertificateProperties(_tVariant*, _tVariant*, long);
    bool MethGetCertificateChain(_tVariant*, _tVariant*, long);
    bool MethBindCertToStore(_tVariant*, _tVariant*, long);
    bool MethCertContainedInStore(_tVariant*, _tVariant*, long);
    bool MethGetOSVersion(_tVariant*, _tVariant*, long);
    bool MethSetLog(_tVariant*, _tVariant*, long);
    // The token methods: each body runs inside TokenFrame.
    bool MethPKCS11Init(_tVariant*, _tVariant*, long);
    bool MethPKCS11GetSlotList(_tVariant*, _tVariant*, long);
    bool MethPKCS11GetTokenInfo(_tVariant*, _tVariant*, long);
    bool MethPKCS11GetSlotInfo(_tVariant*, _tVariant*, long);
    bool MethPKCS11GetSupportMechanism(_tVariant*, _tVariant*, long);
    bool MethPKCS11EnumPublicKeys(_tVariant*, _tVariant*, long);
    bool MethPKCS11InitToken(_tVariant*, _tVariant*, long);
    bool MethPKCS11CreateKeyPair(_tVariant*, _tVariant*, long);
    bool MethPKCS11DeleteKeyPair(_tVariant*, _tVariant*, long);
    bool MethPKCS11GetPublicKey(_tVariant*, _tVariant*, long);
    bool MethPKCS11CreateCSR(_tVariant*, _tVariant*, long);
    bool MethPKCS11Hash(_tVariant*, _tVariant*, long);
    bool MethPKCS11Sign(_tVariant*, _tVariant*, long);
    bool MethPKCS11SignWithHash(_tVariant*, _tVariant*, long);
    bool MethPKCS11VerifySign(_tVariant*, _tVariant*, long);
    bool MethPKCS11GetLibraryPaths(_tVariant*, _tVariant*, long);
    bool MethPKCS11ImportCertificate(_tVariant*, _tVariant*, long);
    bool MethPKCS11ListCertificates(_tVariant*, _tVariant*, long);
    bool MethPKCS11CMSSign(_tVariant*, _tVariant*, long);
    bool MethPKCS11CMSVerifySign(_tVariant*, _tVariant*, long);
    bool MethPKCS11GetSupportedBackends(_tVariant*, _tVariant*, long);
    bool MethPKCS11GetDefaultBackendSettings(_tVariant*, _tVariant*, long);
    bool MethPKCS11CMSEncrypt(_tVariant*, _tVariant*, long);
    bool MethPKCS11CMSDecrypt(_tVariant*, _tVariant*, long);
    bool MethPKCS11Deinit(_tVariant*, _tVariant*, long);

private:
    friend struct CTollundAccess;
    // Which of a token method's records reach the log: its name and its errors, its name
    // only, or nothing.
    enum class TokenLog { all, nameOnly, none };
    // TokenFrame hands one to each token body.
    struct TokenAnswer;
    // Runs a token method's body; a method never fails towards the host: every error
    // ends in the error list, the last error and (as `logging` says) the log.
    bool TokenFrame(const char* name, TokenLog logging, _tVariant* result,
                    const std::function<void(const TokenAnswer&)>& body);
    // Replaces the map from text of <key> <value> pairs; returns false when nothing was parsed.
    bool oidMapFromText(const std::u16string& text);
    // Serialises the map back into that form, one pair per line.
    std::u16string oidMapText() const;
    // Checks each ':'-separated library path and records the first refusal.
    bool acceptProviderPaths(const std::u16string& paths);
    // Asks the user through the host's message box; false without one.
    bool askUser(const std::u16string& question);
    // A certificate-request library error: its text goes to the error list,
    // and to the last error unless messages are suppressed.
    void recordRequestLibraryError(const CTCLError& e);
    // Records a text block through the host's memory manager.
    char16_t* allocText(const std::u16string& text);

    // Set by Initialize; askUser reaches the host's message box through it.
    IAddInDefBaseEx* connection_ = nullptr;
    // Set by SetMemoryManager; every text returned to the host is allocated from it.
    IMemoryManager* memory_ = nullptr;
    // Property 0, changed only after acceptProviderPaths approves the new value.
    std::u16string cryptoProviderPath_;
    // Starts with one entry, so property 5 reads back as non-empty until a write replaces the map.
    std::map<std::string, std::string> oidMap_{{"", ""}};
    bool silentMode_ = true;
    // Property 2, stored as given without checks.
    std::u16string cryptoProviderName_;
    // Property 3, written only from a VTYPE_UINT.
    int32_t cryptoProviderType_ = 0;
    // Property 4, read-only to the host and converted from wide text when read.
    std::wstring storeName_;
    // The certificate the store methods placed last (an issuer, an import).
    CertificateSlot currentCertificate_;
    // Property 6: one line per recorded failure, cleared when the host reads it.
    std::u16string errorList_;
    // Property 7: when true, errors skip lastError_ but still reach the error list.
    bool doNotShowErrorMessage_ = false;
    // Filled at construction; empty when the folder could not be made.
    std::u16string tempFolder_;
    std::u16string lastError_;
    // Passed to the signing session reset when the last object goes.
    debug::LogCallback log_;
    std::mutex logMutex_;
    uint32_t providerIndex_ = 0;

    // Count of live objects across every instance.
    static std::atomic<int> instances_;
};

extern const char16_t* const kClassName;  // "Marten"
