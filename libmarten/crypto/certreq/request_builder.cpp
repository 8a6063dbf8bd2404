// Request assembly and signing.

#include "crypto/certreq/request_builder.h"

#include <fstream>
#include <sstream>

#include "crypto/certreq/key_container.h"
#include "crypto/certreq/library.h"
#include "crypto/certreq/request_encoding.h"
#include "crypto/certreq/request_pem.h"

namespace certreq {

namespace {

// Reads the whole file into one string. When the file is absent or unreadable, the result is
// empty, and the request then gets no OS version attribute.
std::string ReadOsRelease() {
    std::ifstream f("/etc/os-release");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

// An empty DER or path fails with 1 before any PEM text is built. RunStep turns each Fail inside
// the lambda into the returned code.
int WriteRequestPem(const std::vector<uint8_t>& der, const std::wstring& path,
                    const std::function<bool()>& confirm) {
    return RunStep([&] {
        if (der.empty() || path.empty()) Fail(1);
        const std::string pem = RequestPemText(der);
        // A request is a few kilobytes; a bigger file is something else.
        const size_t kLargestRequestFile = 1 << 20;
        // The file writer gets the 1 << 20 = 1,048,576-byte limit, IsRequestPemText and the
        // caller's confirm. Any nonzero code it returns becomes this function's code.
        if (int code = WriteNewOrConfirmedFile(path, pem, IsRequestPemText, kLargestRequestFile, confirm))
            Fail(code);
    });
}

namespace {

// Steps of every request: the parts, the key, the signature, the file. With no
// context given, the container is opened here and released afterwards.
void SignRequest(HCRYPTPROV given, const RequestDescription& description,
                 const std::wstring& container, const ProviderDescriptor& descriptor,
                 const std::wstring& outputPath, std::string* detail, unsigned flags,
                 const std::function<bool()>& confirmReplace) {
    // This is checked before any encoding, so an empty container or output path fails with 1 even
    // when the caller already holds a context.
    if (container.empty() || outputPath.empty()) Fail(1);
    const CspFunctionTable& fn = State().fn;
    Bytes subject;
    if (int code = EncodeSubjectName(description.CertAttrs, subject, flags)) Fail(code);
    // The OS version attribute takes the first slot and is dropped when it has no value. The order
    // is therefore OS version (if any), extensions, then the key usage period (if any).
    std::vector<RequestAttribute> attributes(1);
    if (int code = EncodeOsVersionAttribute(attributes[0], ReadOsRelease())) Fail(code);
    if (attributes[0].values.empty()) attributes.clear();
    attributes.emplace_back();
    if (int code = BuildExtensionsAttribute(description, attributes.back())) Fail(code);
    // The period attribute appears only when at least one bound is non-empty text;
    // EncodeKeyUsagePeriodAttribute fills in a missing bound.
    const bool period = (description.NotBefore && !description.NotBefore->empty()) ||
                        (description.NotAfter && !description.NotAfter->empty());
    if (period) {
        attributes.emplace_back();
        if (int code = EncodeKeyUsagePeriodAttribute(attributes.back(), description.NotBefore,
                                                     description.NotAfter))
            Fail(code);
    }

    // Only a context acquired here goes into `opened`; a context passed by the caller is used
    // through `context` and never stored in it.
    ProviderContext opened;
    HCRYPTPROV context = given;
    if (!context) {
        if (int code = AcquireProviderContext(*opened.out(), &descriptor, &container, flags)) Fail(code);
        context = opened.get();
    }

    // The first call asks only for the size; a failure or a size of 0 gives code 19.
    DWORD size = 0;
    if (!fn.CryptExportPublicKeyInfo(context, AT_KEYEXCHANGE, kCertEncoding, nullptr, &size) ||
        size == 0)
        Fail(19);
    // The buffer is built from 8-byte words so the CERT_PUBLIC_KEY_INFO at its start is aligned:
    // 101 bytes round up to 13 words, which is 104 bytes.
    std::vector<uint64_t> keyBuffer((size + 7) / 8);
    auto* key = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(keyBuffer.data());
    if (!fn.CryptExportPublicKeyInfo(context, AT_KEYEXCHANGE, kCertEncoding, key, &size))
        Fail(19);

    // The blob arrays and attrs point into `attributes` (its OIDs and value bytes), so
    // `attributes` must stay unchanged until both signing calls are done.
    std::vector<std::vector<CRYPT_ATTR_BLOB>> blobs;
    std::vector<CRYPT_ATTRIBUTE> attrs;
    blobs.reserve(attributes.size());
    for (RequestAttribute& a : attributes) {
        blobs.emplace_back();
        for (Bytes& v : a.values) blobs.back().push_back({DWORD(v.size()), v.data()});
        attrs.push_back({&a.oid[0], DWORD(blobs.back().size()), blobs.back().data()});
    }
    CERT_REQUEST_INFO info{};
    info.dwVersion = 0;
    info.Subject = {DWORD(subject.size()), subject.data()};
    info.SubjectPublicKeyInfo = *key;
    info.cAttribute = DWORD(attrs.size());
    info.rgAttribute = attrs.data();

    // Role 3 is the signature entry in the algorithm set of the context's provider; without it
    // there is no signature OID, and the code is 130.
    const std::string* oid = SignatureOidOfContext(context, 3);
    if (!oid) Fail(130);
    std::string signatureOid = *oid;
    CRYPT_ALGORITHM_IDENTIFIER algorithm{&signatureOid[0], {0, nullptr}};

    const auto sign = fn.CryptSignAndEncodeCertificate;
    // This is a size query, like the one for the key: a failed call gives 114, and a reported size
    // of 0 gives 19.
    DWORD signedSize = 0;
    if (!sign(context, AT_KEYEXCHANGE, kCertEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &info, &algorithm, nullptr,
              nullptr, &signedSize))
        Fail(114);
    if (signedSize == 0) Fail(19);
    Bytes request(signedSize);
    if (!sign(context, AT_KEYEXCHANGE, kCertEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &info, &algorithm, nullptr,
              request.data(), &signedSize)) {
        // The provider's own error number tells what went wrong.
        if (detail)
            *detail = "CryptSignAndEncodeCertificate : " + std::to_string(fn.GetLastError()) + " : ";
        Fail(114);
    }
    // The second call may report fewer bytes than the first, so the buffer is cut to what was
    // written.
    request.resize(signedSize);
    // The file is written only after signing succeeds, so a failed signature leaves the output
    // path untouched.
    if (int code = WriteRequestPem(request, outputPath, confirmReplace)) Fail(code);
    opened.release();
}

}  // namespace

int BuildSignedRequest(const RequestDescription& description, const std::wstring& container,
                       const ProviderDescriptor& descriptor, const std::wstring& outputPath,
                       std::string& detail, unsigned flags,
                       const std::function<bool()>& confirmReplace) {
    return RunStep([&] {
        // Context 0 makes SignRequest acquire the container itself; `detail` is filled only when
        // the second signing call fails.
        SignRequest(0, description, container, descriptor, outputPath, &detail, flags, confirmReplace);
    });
}

int BuildSignedRequestWithContext(HCRYPTPROV context, const RequestDescription& description,
                                  const std::wstring& container, const ProviderDescriptor& descriptor,
                                  const std::wstring& outputPath, unsigned flags) {
    return RunStep([&] {
        // A null context is refused here with 1, instead of SignRequest opening the container
        // itself.
        if (!context) Fail(1);
        SignRequest(context, description, container, descriptor, outputPath, nullptr, flags, {});
    });
}

int CreateContainerAndBuildRequest(const RequestDescription& description,
                                   const std::wstring& container, std::wstring& uniqueName,
                                   const ProviderDescriptor& descriptor,
                                   const std::wstring& outputPath, unsigned flags) {
    return RunStep([&] {
        if (container.empty() || outputPath.empty()) Fail(1);
        HCRYPTPROV handle = 0;
        std::wstring unique;
        if (int code = CreateContainerKeepContext(handle, container, unique, &descriptor, flags))
            Fail(code);
        ProviderContext context;
        *context.out() = handle;
        if (int code = BuildSignedRequestWithContext(context.get(), description, container,
                                                     descriptor, outputPath, flags)) {
            // No half-made container is left for a retry to meet.
            { ProviderContext drop; *drop.out() = context.take(); }
            RemoveContainer(container, descriptor, flags);
            Fail(code);
        }
        context.release();
        // The unique name reaches the caller only when the request was written.
        uniqueName = unique;
    });
}

}  // namespace certreq
