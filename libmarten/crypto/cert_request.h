#pragma once
// The procedural certificate-request library: every function answers an
// integer code (0 on success) and throws nothing.

#include <functional>
#include <string>

int CreateKeyContainer(const std::u16string& container_name, std::u16string& created_name,
                       const std::u16string& provider_name, int provider_type, unsigned flags);
int InstallCertificateToContainer(const std::u16string& certificate_path,
                                  const std::u16string& provider_name, int provider_type,
                                  const std::u16string& container_name, unsigned flags);
// Asked before an existing request file at the path is replaced; without it
// (or with a no) only a new file is written.
using ConfirmRequestReplace = std::function<bool(const std::u16string& path)>;
int CreateCertificateRequest(const std::u16string& description,
                             const std::u16string& container_name,
                             const std::u16string& provider_name, int provider_type,
                             const std::u16string& output_path, std::string& detail,
                             unsigned flags, const ConfirmRequestReplace& confirm_replace = {});
// The public key of the PEM request text `request`, as upper-case hexadecimal
// text.
int GetRequestPublicKey(const std::wstring& request, std::wstring& public_key_hex);
// A new container and a request signed with its key, in one call.
int CreateContainerAndRequest(const std::u16string& description,
                              const std::u16string& container_name, std::u16string& created_name,
                              const std::u16string& provider_name, int provider_type,
                              const std::u16string& output_path, unsigned flags);
// The SHA-1 of the public key of the PEM request in the file, as hexadecimal text.
int GetRequestKeyIdentifier(const std::u16string& request_path, std::u16string& key_identifier);
std::u16string LocaleToU16String(const std::string& text);
// Why a file a page named during the calling thread's request call was not read or written: under
// sudo, when the kernel refused the user the host serves, whose refusal it was (the served user's
// refusal text); for a file not written, the writer's reason (a full disk, a read-only file, a
// protected place); else empty. The caller clears it before a call: the codes carry no text of
// their own.
std::string& RequestFailureReason();

// The provider library handles the request library resolves its provider
// functions from (the secondary one only for names the primary lacks). They
// matter until the first successful initialisation.
void SetCspLibraryHandles(void* primary, void* secondary);
// The one-time initialisation every API function runs first: 0, or 150, 151,
// 35 or 206.
int InitCertRequestLibrary();

// Codes of the library's own initialisation.
enum CertRequestInitCode {
    kNoProviderLibraryHandle = 150,
    kProviderFunctionsMissing = 151,
    kInitialisationFailed = 206,
};

class CTCLError {
public:
    CTCLError() = default;
    explicit CTCLError(int code) : code_(code) {}
    virtual ~CTCLError() = default;
    int code() const { return code_; }
    void setCode(int code) { code_ = code; }
    // The message of the code, or "Ошибка " and the number for an unknown code.
    std::wstring GetText() const;

private:
    int code_ = 0;
};

// Lookups of the request library: whether the provider opens a container, and,
// for a certificate in "MY" found by serial number and whole issuer name,
// whether it links to a private key and the name of that key's container.
int IsContainerAvailable(bool& available, const std::u16string& container_name,
                         const std::u16string& provider_name, int provider_type);
int HasCertificateKeyLink(bool& linked, const std::u16string& serial,
                          const std::u16string& issuer, unsigned flags);
int GetCertificateContainerName(std::u16string& container_name, const std::u16string& serial,
                                const std::u16string& issuer, unsigned flags);
