/*
 * Finds certificates by subject, key identifier or issuer and serial number, either among the DER
 * elements of a signature's certificate containers or in the system stores a mask selects, and
 * writes indented progress lines around each search. Store searches get their stores from
 * storeForSearch: while a CheckStoresScope is open on the thread, it hands out handles kept in the
 * thread-local scope list, and otherwise it opens a store for one query. offerInStores visits the
 * current user's stores and then the machine's, in kStoreOrder, and feeds each match to a taker.
 * searchStoresByMask adds the log lines, and the public find and offer functions build the query
 * blob. Container searches first collect the elements whose subject bytes match, may move the
 * likely ones to the front, and then create a context for the first one `accept` allows.
 */
#include "path/cert_search.h"

#include <algorithm>
#include <string>
#include <vector>

#include "der/der_path.h"
#include "der/tlv.h"
#include "path/cert_status.h"
#include "path/search_internal.h"
#include "util/diag_log.h"
#include "provider/scoped_handle.h"

namespace plover {

namespace {

// The level given to each log line here; searches wrap their inner lines in logIndent(1) and
// logIndent(-1), so a nested search prints deeper.
unsigned depth() { return static_cast<unsigned>(logIndent(0)); }

struct StoreRef {
    unsigned bit;
    const char* name;
};
// Visit order is fixed by this table, not by bit value: Root is bit 0x1 but comes third.
constexpr StoreRef kStoreOrder[] = {{storemask::kMy, "My"}, {storemask::kCa, "CA"}, {storemask::kRoot, "Root"},
                                    {storemask::kAddressBook, "AddressBook"}};

// At log levels where names come back empty, the line falls back to the short form without the
// owner.
std::string foundText(PCCERT_CONTEXT found) {
    if (!found) return "не найден";
    std::string name = subjectForLog(found, dername::kCommonNameOnly | dername::kValuesOnly);
    return name.empty() ? "найден" : "найден, владелец: " + name;
}

// The stores a check has opened on this thread, while its scope lives.
struct ScopeStore {
    const CryptoProxy* proxy;
    std::string name;
    bool machine;
    // Kept even when null, so later requests in the same scope return that null without opening
    // the store again or logging again.
    HCERTSTORE handle;  // null: it could not be opened
};
struct OpenScope {
    // Set only by the outermost CheckStoresScope on the thread; nested scopes see it already true.
    bool open = false;
    std::vector<ScopeStore> stores;
};
// The host serves one request at a time, but the library may be driven from other threads by
// tests and tools: each thread has its own scope.
thread_local OpenScope t_scope;

// The query in each store of the mask, in order, each continued past every certificate `take`
// refuses; the certificate taken (the caller frees it), or null.
PCCERT_CONTEXT offerInStores(CryptoProxy* proxy, unsigned mask, DWORD findType, const void* para,
                             const CertificateTaker& take) {
    // Current user first: a mask of kRoot|kCa searches user CA, user Root, machine CA and then
    // machine Root.
    for (bool machine : {false, true}) {
        for (const StoreRef& store : kStoreOrder) {
            if (!(mask & store.bit)) continue;
            // Without a scope, this closes the store at the end of the iteration; with a scope,
            // storeForSearch leaves it empty and the scope keeps the handle.
            ScopedCertStore owned(*proxy);
            HCERTSTORE h = storeForSearch(proxy, store.name, machine, &owned);
            // A store that cannot be opened is skipped, and the search goes on in the next one.
            if (!h) continue;
            // Each query releases the candidate it continues from; the one taken is the caller's.
            ScopedCertContext candidate(*proxy);
            // The previous match is passed as pPrevCertContext, which CertFindCertificateInStore
            // frees, so a null result leaves nothing to free. The first call passes null and
            // starts at the beginning of the store.
            while (PCCERT_CONTEXT next = proxy->CertFindCertificateInStore(h, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                                           findType, para, candidate.release())) {
                candidate.reset(next);
                // Released so the scoped holder does not free the context handed to the caller.
                if (take(next)) return candidate.release();
            }
        }
    }
    return nullptr;
}

// A query in the stores of the mask with its lines; `take` (when given) chooses among the
// certificates it finds, else the first found is taken. The caller frees what is returned.
PCCERT_CONTEXT searchStoresByMask(CryptoProxy* proxy, unsigned mask, DWORD findType, const void* para,
                                  const char* opening, const CertificateTaker& take = nullptr) {
    // The opening text takes the mask as its one format argument.
    logMessage(logmask::kProgress, depth(), opening, mask);
    logIndent(1);
    // Used when no taker is given, so the first match in visit order ends the search.
    const CertificateTaker first = [](PCCERT_CONTEXT) { return true; };
    PCCERT_CONTEXT found = offerInStores(proxy, mask, findType, para, take ? take : first);
    logMessage(logmask::kProgress, depth(), "...сертификат %s\n", foundText(found).c_str());
    logIndent(-1);
    return found;
}

// The offer functions only report whether `take` accepted; the taken context is freed here, which
// is why it is valid only during the call.
bool offerAndRelease(CryptoProxy* proxy, PCCERT_CONTEXT taken) {
    if (!taken) return false;
    proxy->CertFreeCertificateContext(taken);
    return true;
}

}  // namespace

// findDerPath gives the container's content offset (co) and length (cl). Each element is then
// stepped over by the full TLV size that parseTlvHeader returns. The result is true once the
// container is found, even when the walk stops early.
bool forEachElementAt(const uint8_t* data, unsigned length, const char* path,
                      const std::function<bool(const uint8_t*, unsigned)>& visit) {
    size_t at = 0, co = 0, cl = 0;
    if (!data || !findDerPath(reinterpret_cast<const char*>(data), 0, length, path, &at, &co, &cl)) return false;
    const char* bytes = reinterpret_cast<const char*>(data);
    size_t end = co + cl;
    for (size_t pos = co; pos < end;) {
        size_t eco = 0, ecl = 0;
        size_t total = parseTlvHeader(bytes, pos, end, &eco, &ecl);
        // A header that does not parse inside the container ends the walk, and the elements after
        // it are not visited.
        if (total == 0) break;
        if (visit(data + pos, static_cast<unsigned>(total))) break;
        pos += total;
    }
    return true;
}

HCERTSTORE openSystemStore(const CryptoProxy* proxy, const char* name, bool localMachine, bool logFailure) {
    DWORD flags = (localMachine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER) |
                  CERT_STORE_READONLY_FLAG;
    HCERTSTORE h = proxy->CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, flags, name);
    if (!h && logFailure) {
        // Read straight after the failed open, before logging can overwrite it.
        uint32_t error = proxy->getLastError();
        logMessage(logmask::kError, depth(), "Ошибка открытия хранилища сертификатов '%s' (%s), код ошибки: %u (0x%08x)\n",
                   name, localMachine ? "machine" : "user", error, error);
    }
    return h;
}

CheckStoresScope::CheckStoresScope() {
    // A nested scope leaves m_opened false, so its destructor does nothing and the outer scope's
    // stores stay open.
    if (t_scope.open) return;
    t_scope.open = true;
    m_opened = true;
}

CheckStoresScope::~CheckStoresScope() {
    if (!m_opened) return;
    // Closes each handle that opened during the scope; clearing the list lets the next check
    // reopen the stores and see any changes.
    for (const ScopeStore& store : t_scope.stores)
        if (store.handle) store.proxy->CertCloseStore(store.handle, 0);
    t_scope.stores.clear();
    t_scope.open = false;
}

HCERTSTORE storeForSearch(CryptoProxy* proxy, const char* name, bool localMachine, ScopedCertStore* owned,
                          bool logFailure) {
    if (!t_scope.open) {
        // With no scope, the caller's holder owns the new store and closes it.
        owned->reset(openSystemStore(proxy, name, localMachine, logFailure));
        return owned->get();
    }
    for (const ScopeStore& store : t_scope.stores)
        if (store.proxy == proxy && store.machine == localMachine && store.name == name) return store.handle;
    // Held by a scoped handle until push_back succeeds, then released so the scope list alone owns
    // the store and the caller's holder stays empty.
    ScopedCertStore opened(*proxy, openSystemStore(proxy, name, localMachine, logFailure));
    t_scope.stores.push_back({proxy, name, localMachine, opened.get()});
    return opened.release();
}

PCCERT_CONTEXT searchCertificateContainer(CryptoProxy* proxy, const uint8_t* data, unsigned length,
                                          const char* containerPath, const uint8_t* name, unsigned nameLength,
                                          const std::function<bool(const uint8_t*, unsigned)>& accept,
                                          const char* opening, const char* closing,
                                          const std::function<bool(const uint8_t*, unsigned)>& likely) {
    // The result is null when data is null, when no element has the name, when none is accepted,
    // or when the context cannot be created.
    if (!data) return nullptr;
    logMessage(logmask::kProgress, depth(), "%s", opening);
    logIndent(1);
    // The namesakes, read in place: comparing a name costs little beside what accept may do.
    std::vector<std::pair<const uint8_t*, unsigned>> namesakes;
    // The visitor returns false so every element is seen; an absent container simply leaves the
    // list empty.
    forEachElementAt(data, length, containerPath, [&](const uint8_t* element, unsigned elementLength) {
        const uint8_t* subject = nullptr;
        size_t subjectLength = 0;
        if (derAt(element, elementLength, kSubjectPath, &subject, &subjectLength) &&
            sameBytes(subject, subjectLength, name, nameLength))
            namesakes.emplace_back(element, elementLength);
        return false;
    });
    // stable_partition keeps the container order within each group: with namesakes A, B, C and
    // only C likely, the order becomes C, A, B.
    if (likely)
        std::stable_partition(namesakes.begin(), namesakes.end(),
                              [&](const auto& n) { return likely(n.first, n.second); });
    PCCERT_CONTEXT found = nullptr;
    for (const auto& [element, elementLength] : namesakes) {
        if (accept && !accept(element, elementLength)) continue;
        // A match ends the walk, whether or not its context can be made.
        found = proxy->CertCreateCertificateContext(X509_ASN_ENCODING, element, elementLength);
        break;
    }
    // The closing text takes the found/not-found text as its one %s argument.
    logMessage(logmask::kProgress, depth(), closing, foundText(found).c_str());
    logIndent(-1);
    return found;
}

PCCERT_CONTEXT findCertificateBySubjectInSignature(CryptoProxy* proxy, const uint8_t* signature, unsigned length,
                                                   const uint8_t* name, unsigned nameLength) {
    // No accept or likely predicate is given, so the first namesake in container order is taken.
    return searchCertificateContainer(
        proxy, signature, length, kSignatureCertificatesPath, name, nameLength, nullptr,
        "Поиск сертификата по наименованию его владельца в поле 'signedData/certificates' PKCS#7 подписи...\n",
        "...сертификат %s\n");
}

PCCERT_CONTEXT findCertificateBySubjectInCertValues(CryptoProxy* proxy, const uint8_t* signerInfo, unsigned length,
                                                    const uint8_t* name, unsigned nameLength) {
    return searchCertificateContainer(proxy, signerInfo, length, kCertValuesPath, name, nameLength, nullptr,
                                      "Поиск сертификата по наименованию его владельца в неподписываемом "
                                      "certificate-values атрибуте 'id-aa-ets-certValues' PKCS#7 подписи...\n",
                                      "...сертификат %s\n");
}

PCCERT_CONTEXT findCertificateBySubjectInStores(CryptoProxy* proxy, const uint8_t* name, unsigned nameLength,
                                                unsigned mask) {
    // The blob only points at the caller's name, which must stay valid until the search returns.
    CERT_NAME_BLOB blob{nameLength, const_cast<BYTE*>(name)};
    return searchStoresByMask(proxy, mask, CERT_FIND_SUBJECT_NAME, &blob,
                              "Поиск сертификата по наименованию владельца в хранилище сертификатов 0x%02X...\n");
}

bool offerCertificatesBySubjectInStores(CryptoProxy* proxy, const uint8_t* name, unsigned nameLength, unsigned mask,
                                        const CertificateTaker& take) {
    CERT_NAME_BLOB blob{nameLength, const_cast<BYTE*>(name)};
    return offerAndRelease(
        proxy, searchStoresByMask(proxy, mask, CERT_FIND_SUBJECT_NAME, &blob,
                                  "Поиск сертификата по наименованию владельца в хранилище сертификатов 0x%02X...\n", take));
}

bool offerCertificatesByKeyIdInStores(CryptoProxy* proxy, const uint8_t* keyId, unsigned keyIdLength, unsigned mask,
                                      const CertificateTaker& take) {
    CRYPT_HASH_BLOB blob{keyIdLength, const_cast<BYTE*>(keyId)};
    return offerAndRelease(
        proxy, searchStoresByMask(proxy, mask, CERT_FIND_KEY_IDENTIFIER, &blob,
                                  "Поиск сертификата по идентификатору ключа владельца в хранилище сертификатов 0x%02X...\n",
                                  take));
}

PCCERT_CONTEXT findCertificateByIssuerSerial(CryptoProxy* proxy, const uint8_t* issuer, unsigned issuerLength,
                                             const uint8_t* serial, unsigned serialLength, unsigned mask) {
    // CryptoAPI keeps integers least significant byte first.
    std::vector<BYTE> reversed(serial, serial + serialLength);
    // For example, serial bytes 01 02 03 become 03 02 01; the copy lives until the search below
    // has finished.
    std::reverse(reversed.begin(), reversed.end());
    CERT_ID id{};
    id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
    id.IssuerSerialNumber.Issuer = {issuerLength, const_cast<BYTE*>(issuer)};
    id.IssuerSerialNumber.SerialNumber = {serialLength, reversed.data()};
    return searchStoresByMask(
        proxy, mask, CERT_FIND_CERT_ID, &id,
        "Поиск сертификата по его наименованию издателя и серийному номеру в хранилище сертификатов 0x%02X...\n");
}

}  // namespace plover
