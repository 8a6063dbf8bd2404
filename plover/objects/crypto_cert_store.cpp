/*
 * Implements the method table of the CryptoCertStore object over a held library store. The search
 * methods turn every certificate the library returns into a new CryptoCert and return the
 * descriptions of those objects. Import and delete first ask the user, naming the certificate by
 * its subject and SHA-1 thumbprint and naming the writable store. The revocation-list refresh
 * collects the certificates behind an array of CryptoCert arguments. Every entry reaches the store
 * through held().
 */
#include "objects/crypto_cert_store.h"

#include "cms/signed_data.h"
#include "util/text.h"
#include "objects/crypto_cert.h"
#include "util/codec.h"

namespace plover {

namespace {

IStlCryptoCertStore& held(CryptoCertStore& o) { return heldObject(o.store()); }

// A CryptoCert that holds no library certificate counts as an invalid argument and is never passed
// to the library as null.
IStlCryptoCert* certificateOf(const objargs::ObjectRef<CryptoCert>& ref) {
    IStlCryptoCert* cert = ref.get()->certificate();
    if (!cert) throw invalid_args();
    return cert;
}

// The certificate as the store questions name it: its subject and its SHA-1 thumbprint, which
// tells apart certificates whose subjects a page made look alike.
std::u16string certificateForQuestion(IStlCryptoCert* cert) {
    std::string der, subject, thumbprint, hex;
    // Each part is filled in only when its own library call returns 0; otherwise it stays empty in
    // the question.
    if (cert->doExport(&der) == 0) subject = certificateSubjectText(der);
    if (cert->getThumbprint(&thumbprint) == 0)
        bytesToHex(reinterpret_cast<const uint8_t*>(thumbprint.data()), static_cast<unsigned>(thumbprint.size()), &hex);
    // For subject "CN=Test" this gives u"CN=Test (SHA-1 " followed by the 40 hex digits of the
    // 20-byte thumbprint and ")".
    return utf8ToU16Strict(subject.data(), subject.size()) + u" (SHA-1 " + toU16(hex) + u")";
}

// Adding a trust anchor or taking away a certificate changes what the user's signatures and
// checks rest on: asked like a file, by the certificate and the store it changes.
bool confirmStoreChange(CryptoCertStore& o, int prompt, IStlCryptoCert* cert) {
    // The writable store's name is passed to confirmAction as the second piece of the question.
    std::u16string store = held(o).writableStoreName();
    return confirmAction(o, prompt, certificateForQuestion(cert), &store);
}

}  // namespace

CryptoCertStore::CryptoCertStore() : ObjectFrame("CryptoCertStore") {}

CryptoCertStore::~CryptoCertStore() = default;

void CryptoCertStore::setStore(IStlCryptoCertStore* store) {
    // A store that is already held is not reset, because resetting it would delete it while it is
    // still in use.
    if (store != m_store.get()) m_store.reset(store);
}

const std::vector<CryptoCertStore::MethodEntry>& CryptoCertStore::methods() {
    static const std::vector<MethodEntry> table = {
        {"getAllCertificates",
         [](CryptoCertStore& o, const Json::Value&, Json::Value& result) {
             CertHolderList list;
             IStlCryptoCertStore& store = held(o);
             libraryCall(o, [&] { return store.getAllCertificates(&list); });
             // Every certificate that is found becomes a new CryptoCert, and result is the array
             // of their descriptions.
             result = describeNewCerts(list);
         }},
        {"findCertBySubject",
         [](CryptoCertStore& o, const Json::Value& params, Json::Value& result) {
             ArgString subject = objargs::text(params, 0);
             CertHolderList list;
             IStlCryptoCertStore& store = held(o);
             int code = libraryCall(o, [&] { return store.findCertBySubject(subject.get(), &list); }, nullptr);
             // Whatever the library found becomes objects before a failure is reported.
             result = describeNewCerts(list);
             // Any nonzero code is reported as the same generic runtime error, whatever the
             // library's own code was.
             if (code != 0) throw lib_exception("Runtime error", 0);
         }},
        {"findCertBySerialNumber",
         [](CryptoCertStore& o, const Json::Value& params, Json::Value& result) {
             ArgString serial = objargs::text(params, 0);
             ArgString issuer = objargs::text(params, 1);
             // These references stay valid as long as serial and issuer live, which covers the
             // library call.
             const std::u16string& serialText = serial.get();
             const std::u16string& issuerText = issuer.get();
             CertHolderList list;
             IStlCryptoCertStore& store = held(o);
             int code = libraryCall(
                 o, [&] { return store.findCertBySerialNumber(serialText.data(), serialText.size(), issuerText, &list); },
                 nullptr);
             result = describeNewCerts(list);
             if (code != 0) throw lib_exception("Runtime error", 0);
         }},
        {"findCertByThumbprint",
         [](CryptoCertStore& o, const Json::Value& params, Json::Value& result) {
             ArgString thumbprint = objargs::text(params, 0);
             const std::u16string& text = thumbprint.get();
             IStlCryptoCert* found = nullptr;
             IStlCryptoCertStore& store = held(o);
             libraryCall(o, [&] { return store.findCertByThumbprint(text.data(), text.size(), &found); });
             // With no match, found stays null and result stays untouched; a match is owned from
             // here on by a new CryptoCert.
             if (found) result = describeNewCert(found);
         }},
        {"importCertificate",
         [](CryptoCertStore& o, const Json::Value& params, Json::Value&) {
             auto ref = objargs::object<CryptoCert>(params, 0);
             // The certificate is resolved before the question, so a bad argument is refused
             // without asking the user anything.
             IStlCryptoCert* cert = certificateOf(ref);
             IStlCryptoCertStore& store = held(o);
             // If the user refuses, the method returns without calling the library.
             if (!confirmStoreChange(o, kPromptImportCertificate, cert)) return;
             libraryCall(o, [&] { return store.importCertificate(cert); });
         }},
        {"deleteCertificate",
         [](CryptoCertStore& o, const Json::Value& params, Json::Value&) {
             auto ref = objargs::object<CryptoCert>(params, 0);
             IStlCryptoCert* cert = certificateOf(ref);
             IStlCryptoCertStore& store = held(o);
             if (!confirmStoreChange(o, kPromptDeleteCertificate, cert)) return;
             libraryCall(o, [&] { return store.deleteCertificate(cert); });
         }},
        {"updateCertificateRevocationList",
         [](CryptoCertStore& o, const Json::Value& params, Json::Value& result) {
             ArgValue array = objargs::array(params, 0);
             ArgBool force = objargs::flag(params, 1);
             const Json::Value& items = array.get();
             CertHolderList certs;
             // Every element is checked before the library runs, so a single bad element refuses
             // the whole call.
             for (const Json::Value& item : items) {
                 IStlCryptoCert* cert = objargs::toObject<CryptoCert>(item)->certificate();
                 if (!cert) throw invalid_args();
                 certs.emplace_back(cert, false);
             }
             // The force flag is read only after the whole array has passed.
             bool forced = objargs::require(force);
             bool obtained = false;
             IStlCryptoCertStore& store = held(o);
             libraryCall(o, [&] { return store.updateCertificateRevocationList(certs, forced, &obtained); });
             // The result is false unless the library reports that it obtained a list.
             result = obtained;
         }},
    };
    return table;
}

}  // namespace plover
