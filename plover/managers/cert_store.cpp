/*
 * Wraps a set of system certificate stores reached through a CryptoProxy: open fills the set with
 * read-only handles, the find methods search every store in order and wrap each hit as an
 * IStlCryptoCert, and import and delete first swap the first store for a writable handle to the
 * same system store. The kind and location of the first store that opened decide which store is
 * written and where downloaded revocation lists go. Search inputs from the page arrive
 * base64-encoded and are decoded before being handed to the provider.
 */
#include "managers/cert_store.h"

#include <cstring>

#include "provider/scoped_handle.h"
#include "provider/win_certificate.h"
#include "managers/signing.h"
#include "util/codec.h"
#include "util/status.h"
#include "util/text.h"

namespace plover {

namespace {

// Used for every store opened and every search, so all certificates are matched with the same
// encoding.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

DWORD locationFlag(int location) {
    // Any location other than local machine, including 0, maps to the current user.
    return location == storeloc::kLocalMachine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
}

// Widens unit by unit; no conversion to the platform wide encoding takes place.
std::wstring wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

// Returns a new certificate the caller owns, or null when the encoded bytes fail to parse; only
// StlCryptoException is turned into null.
IStlCryptoCert* certificateOf(PCCERT_CONTEXT context, int version) {
    auto* cert = new StlCryptoCert;
    try {
        cert->init(context->pbCertEncoded, context->cbCertEncoded, version);
    } catch (const StlCryptoException&) {
        delete cert;
        return nullptr;
    }
    return cert;
}

}  // namespace

const char* storeNameOfKind(int kind) {
    switch (kind) {
    case storekind::kAddressBook: return "AddressBook";
    case storekind::kCa: return "CA";
    case storekind::kRoot: return "Root";
    // Any unknown kind falls back to the personal store.
    default: return "My";
    }
}

std::string quoteNameValue(const std::string& text) {
    // Quotes when the text holds a name separator or special character or starts or ends with a
    // space; embedded quotes are doubled, so A, B becomes "A, B" and a"b becomes "a""b". Empty
    // text stays unquoted.
    bool quote = text.find_first_of("\n\"#+,;<=>") != std::string::npos ||
                 (!text.empty() && (text.front() == ' ' || text.back() == ' '));
    if (!quote) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// openWritable may have placed m_writable in the set; it is closed separately only when it is not
// there, so no handle is closed twice.
StlCryptoCertStore::~StlCryptoCertStore() {
    bool writableInSet = false;
    for (HCERTSTORE store : m_stores) {
        if (store == m_writable) writableInSet = true;
        m_proxy.CertCloseStore(store, 0);
    }
    if (m_writable && !writableInSet) m_proxy.CertCloseStore(m_writable, 0);
}

void StlCryptoCertStore::open(const CryptoProxy& managerProxy, int kind, int location, int compatibilityVersion) {
    // The proxy is copied in, so it must be loaded before open.
    if (!managerProxy.isLoaded()) throw StlCryptoException(status::kInvalidParameter);
    m_proxy = managerProxy;
    m_compatibilityVersion = compatibilityVersion;
    auto openOne = [&](int k, int loc) {
        HCERTSTORE store = m_proxy.CertOpenStore(CERT_STORE_PROV_SYSTEM_A, kEncoding, 0,
                                                 locationFlag(loc) | CERT_STORE_READONLY_FLAG, storeNameOfKind(k));
        if (store) {
            if (m_stores.empty()) {
                m_firstKind = k;
                // Only the first store that opens sets the kind and location later used for
                // writing, which may differ from the requested values in the sweep below.
                m_firstLocation = loc == storeloc::kLocalMachine ? storeloc::kLocalMachine : storeloc::kCurrentUser;
            }
            m_stores.push_back(store);
        }
        return store;
    };
    // With both kind and location given, exactly one store is opened and failure throws; an
    // unknown kind here still opens the personal store through storeNameOfKind.
    if (kind != 0 && location != 0) {
        if (!openOne(kind, location)) throw StlCryptoException(static_cast<int>(m_proxy.getLastError()));
        return;
    }
    std::vector<int> locations;
    // A nonzero location outside the two known values leaves the list empty, and a kind outside 1
    // to 4 does the same for kinds, so the sweep opens nothing and raises no error.
    if (location == 0) locations = {storeloc::kLocalMachine, storeloc::kCurrentUser};
    else if (location == storeloc::kCurrentUser || location == storeloc::kLocalMachine) locations = {location};
    std::vector<int> kinds;
    if (kind == 0) kinds = {1, 2, 3, 4};
    else if (kind >= 1 && kind <= 4) kinds = {kind};
    // Stores that fail to open in the sweep are skipped silently, so the set may end up empty.
    for (int loc : locations)
        for (int k : kinds) openOne(k, loc);
}

template <typename Visit>
void StlCryptoCertStore::walk(DWORD findType, const void* para, Visit visit) {
    for (HCERTSTORE store : m_stores) {
        PCCERT_CONTEXT context = nullptr;
        // Passing the previous context continues the enumeration, and the provider frees that
        // previous context on each call, so visit must not keep it.
        while ((context = m_proxy.CertFindCertificateInStore(store, kEncoding, 0, findType, para, context)))
            visit(context);
        uint32_t code = m_proxy.getLastError();
        // The loop ends on a null result; anything other than not-found throws and abandons the
        // remaining stores, leaving already visited certificates in the caller's list.
        if (code != CRYPT_E_NOT_FOUND) throw StlCryptoException(static_cast<int>(code));
    }
}

int StlCryptoCertStore::getAllCertificates(CertHolderList* out) {
    return runSlot([&] {
        out->clear();
        walk(CERT_FIND_ANY, nullptr, [&](PCCERT_CONTEXT c) {
            // Certificates that fail to parse are left out without an error.
            if (IStlCryptoCert* cert = certificateOf(c, m_compatibilityVersion)) out->emplace_back(cert, true);
        });
        return 0;
    });
}

int StlCryptoCertStore::findCertBySubject(const std::u16string& subject, CertHolderList* out) {
    return runSlot([&] {
        out->clear();
        // The subject goes UTF-16 to UTF-8 to be quoted like a name value, then back to UTF-16 and
        // widened; the provider's subject string search matches it as a substring, ignoring case.
        std::wstring text = wide(utf8ToU16(quoteNameValue(u16ToUtf8(subject)).c_str()));
        walk(CERT_FIND_SUBJECT_STR_W, text.c_str(), [&](PCCERT_CONTEXT c) {
            if (IStlCryptoCert* cert = certificateOf(c, m_compatibilityVersion)) out->emplace_back(cert, true);
        });
        return 0;
    });
}

int StlCryptoCertStore::findCertBySerialNumber(const char16_t* serial, size_t length, const std::u16string& issuer,
                                               CertHolderList* out) {
    return runSlot([&] {
        std::string wanted = decodePageBase64(serial, length);
        // The size cap is checked before anything is searched, and the output list is cleared only
        // afterwards.
        if (wanted.size() > status::kMaxCertSize) throw StlCryptoException(status::kCertTooLarge);
        out->clear();
        std::wstring text = wide(issuer);
        walk(CERT_FIND_ISSUER_STR_W, text.c_str(), [&](PCCERT_CONTEXT c) {
            std::unique_ptr<IStlCryptoCert> cert(certificateOf(c, m_compatibilityVersion));
            std::string number;
            // Candidates come from the issuer string search; only those whose serial bytes exactly
            // equal the decoded value are kept, and the rest are freed by the unique_ptr.
            if (!cert || cert->getSerialNumber(&number) != 0 || number != wanted) return;
            out->emplace_back(cert.release(), true);
        });
        return 0;
    });
}

PCCERT_CONTEXT StlCryptoCertStore::findById(CERT_ID* id, bool* failed, int* code) const {
    *failed = false;
    for (HCERTSTORE store : m_stores) {
        // The returned context belongs to the caller; the first store holding the certificate
        // wins.
        PCCERT_CONTEXT found = m_proxy.CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_CERT_ID, id, nullptr);
        if (found) return found;
        uint32_t last = m_proxy.getLastError();
        // A real error stops the search and is reported through failed and code, while not-found
        // moves on to the next store.
        if (last != CRYPT_E_NOT_FOUND) {
            *failed = true;
            *code = static_cast<int>(last);
            return nullptr;
        }
    }
    return nullptr;
}

int StlCryptoCertStore::findOne(CERT_ID* id, IStlCryptoCert** out) const {
    bool failed = false;
    int code = 0;
    // The scoped holder releases the found context once it has been copied into a new certificate.
    ScopedCertContext found(m_proxy, findById(id, &failed, &code));
    if (failed) return code;
    // Not found leaves *out untouched and still returns 0; callers set it to null beforehand, and
    // a parse failure also leaves null.
    if (found) *out = certificateOf(found.get(), m_compatibilityVersion);
    return 0;
}

int StlCryptoCertStore::findCertByIssuerAndSerialNumber(const char16_t* issuer, size_t issuerLength,
                                                        const char16_t* serial, size_t serialLength,
                                                        IStlCryptoCert** out) {
    return runSlot([&] {
        *out = nullptr;
        std::string name = decodePageBase64(issuer, issuerLength), number = decodePageBase64(serial, serialLength);
        CERT_ID id{};
        id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
        id.IssuerSerialNumber.Issuer.cbData = static_cast<DWORD>(name.size());
        // The id points into name and reversed, which live until findOne returns inside this
        // lambda.
        id.IssuerSerialNumber.Issuer.pbData = reinterpret_cast<BYTE*>(&name[0]);
        // The provider keeps serial numbers least significant byte first.
        std::string reversed(number.rbegin(), number.rend());
        id.IssuerSerialNumber.SerialNumber.cbData = static_cast<DWORD>(reversed.size());
        id.IssuerSerialNumber.SerialNumber.pbData = reinterpret_cast<BYTE*>(&reversed[0]);
        return findOne(&id, out);
    });
}

int StlCryptoCertStore::findCertByThumbprint(const char16_t* thumbprint, size_t length, IStlCryptoCert** out) {
    return runSlot([&] {
        *out = nullptr;
        std::string hash = decodePageBase64(thumbprint, length);
        // Only an oversized thumbprint is rejected; a value of any other length is searched as
        // given.
        if (hash.size() > status::kMaxCertSize) throw StlCryptoException(status::kCertTooLarge);
        CERT_ID id{};
        id.dwIdChoice = CERT_ID_SHA1_HASH;
        id.HashId.cbData = static_cast<DWORD>(hash.size());
        id.HashId.pbData = reinterpret_cast<BYTE*>(&hash[0]);
        return findOne(&id, out);
    });
}

// Copies the recipient's issuer and serial blobs by pointer, so recipient must outlive the search;
// unlike findById, a store error is treated the same as not found.
PCCERT_CONTEXT StlCryptoCertStore::findByIssuerAndSerial(const CERT_INFO* recipient) const {
    CERT_ID id{};
    id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
    id.IssuerSerialNumber.Issuer = recipient->Issuer;
    id.IssuerSerialNumber.SerialNumber = recipient->SerialNumber;
    for (HCERTSTORE store : m_stores)
        if (PCCERT_CONTEXT found = m_proxy.CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_CERT_ID, &id, nullptr))
            return found;
    return nullptr;
}

std::u16string StlCryptoCertStore::writableStoreName() const {
    // openWritable's choice: the first kind's store at the first location.
    std::string name = m_firstLocation == storeloc::kLocalMachine ? "LocalMachine\\" : "CurrentUser\\";
    // For example, the Root kind at the local machine gives LocalMachine\Root.
    return toU16(name + storeNameOfKind(m_firstKind));
}

void StlCryptoCertStore::openWritable() {
    if (!m_writable) {
        // Opens the same system store as the first set entry but without the read-only flag, and
        // only once per object.
        m_writable = m_proxy.CertOpenStore(CERT_STORE_PROV_SYSTEM_A, kEncoding, 0,
                                           locationFlag(m_firstLocation), storeNameOfKind(m_firstKind));
        if (!m_writable) throw StlCryptoException(static_cast<int>(m_proxy.getLastError()));
    }
    // Replaces the read-only first handle with the writable one so later searches see changes;
    // with an empty set the writable handle stays outside it and the destructor closes it
    // separately.
    if (!m_stores.empty() && m_stores.front() != m_writable) {
        m_proxy.CertCloseStore(m_stores.front(), 0);
        m_stores.front() = m_writable;
    }
}

int StlCryptoCertStore::importCertificate(IStlCryptoCert* cert) {
    return runSlot([&] {
        if (!cert) throw StlCryptoException(status::kInvalidParameter);
        openWritable();
        std::string der;
        cert->doExport(&der);
        WinCertificate context(reinterpret_cast<const uint8_t*>(der.data()), static_cast<unsigned>(der.size()), &m_proxy);
        // CERT_STORE_ADD_NEW makes adding an already present certificate fail, and that failure's
        // provider error code is returned.
        if (!context.get() || !m_proxy.CertAddCertificateContextToStore(m_writable, context.get(), CERT_STORE_ADD_NEW, nullptr))
            return static_cast<int>(m_proxy.getLastError());
        return 0;
    });
}

int StlCryptoCertStore::deleteCertificate(IStlCryptoCert* cert) {
    return runSlot([&] {
        if (!cert) throw StlCryptoException(status::kInvalidParameter);
        std::string thumbprint;
        int result = cert->getThumbprint(&thumbprint);
        if (result != 0) return result;
        if (thumbprint.size() > status::kMaxCertSize) throw StlCryptoException(status::kCertTooLarge);
        openWritable();
        CERT_ID id{};
        id.dwIdChoice = CERT_ID_SHA1_HASH;
        id.HashId.cbData = static_cast<DWORD>(thumbprint.size());
        id.HashId.pbData = reinterpret_cast<BYTE*>(&thumbprint[0]);
        // Only the writable store is searched, by SHA-1 thumbprint, so a copy present only in
        // another opened store reports kCertNotInStore.
        PCCERT_CONTEXT found = m_proxy.CertFindCertificateInStore(m_writable, kEncoding, 0, CERT_FIND_CERT_ID, &id, nullptr);
        if (!found) return status::kCertNotInStore;
        // Deleting frees the context, whatever the outcome.
        if (!m_proxy.CertDeleteCertificateFromStore(found)) return static_cast<int>(m_proxy.getLastError());
        return 0;
    });
}

int StlCryptoCertStore::updateCertificateRevocationList(const CertHolderList& certs, bool force, bool* obtained) {
    *obtained = false;
    std::vector<std::vector<uint8_t>> crls;
    for (const CertHolder& holder : certs) {
        if (!holder.get()) continue;
        std::string der;
        holder.get()->doExport(&der);
        StlCryptoCert cert;
        // Each certificate is re-parsed from its DER export so the internal certificate type can
        // list its OCSP addresses.
        cert.initFromString(der, kInternalCertVersion);
        std::list<std::string> ocsp;
        cert.getOcspUrls(&ocsp);
        // Certificates that name an OCSP responder are skipped unless force is set; a failed
        // download is skipped too.
        if (!ocsp.empty() && !force) continue;
        std::vector<uint8_t> crl;
        if (downloadCrlForCertificate(m_proxy, cert, &crl)) crls.push_back(crl);
    }
    // Nothing downloaded returns 0 with obtained false, and the CA store is never opened.
    if (crls.empty()) return 0;
    // What was obtained is kept where chains look for it: the CA store of the set's location.
    ScopedCertStore ca(m_proxy,
                       m_proxy.CertOpenStore(CERT_STORE_PROV_SYSTEM_A, kEncoding, 0, locationFlag(m_firstLocation), "CA"));
    if (!ca) throw StlCryptoException(static_cast<int>(m_proxy.getLastError()));
    bool added = false;
    for (const auto& crl : crls)
        if (m_proxy.CertAddEncodedCRLToStore(ca.get(), kEncoding, crl.data(), static_cast<DWORD>(crl.size()),
                                              CERT_STORE_ADD_NEWER, nullptr) ||
            m_proxy.getLastError() == CRYPT_E_EXISTS)
            added = true;
    // The store is closed before obtained is reported, so the added lists are in place when the
    // caller sees true.
    ca.reset();
    *obtained = added;
    return 0;
}

}  // namespace plover
