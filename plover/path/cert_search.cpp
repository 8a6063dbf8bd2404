#include "path/cert_search.h"

#include <algorithm>
#include <vector>

#include "der/der_path.h"
#include "der/tlv.h"
#include "path/cert_status.h"
#include "path/search_internal.h"
#include "util/diag_log.h"
#include "provider/scoped_handle.h"

namespace plover {

namespace {

unsigned depth() { return static_cast<unsigned>(logIndent(0)); }

struct StoreRef {
    unsigned bit;
    const char* name;
};
constexpr StoreRef kStoreOrder[] = {{storemask::kMy, "My"}, {storemask::kCa, "CA"}, {storemask::kRoot, "Root"},
                                    {storemask::kAddressBook, "AddressBook"}};

std::string foundText(PCCERT_CONTEXT found) {
    if (!found) return "не найден";
    std::string name = subjectForLog(found, dername::kCommonNameOnly | dername::kValuesOnly);
    return name.empty() ? "найден" : "найден, владелец: " + name;
}

// One query in the stores of the mask; the first store that answers ends the search.
PCCERT_CONTEXT searchStoresByMask(CryptoProxy* proxy, unsigned mask, DWORD findType, const void* para,
                                  const char* opening) {
    logMessage(logmask::kProgress, depth(), opening, mask);
    logIndent(1);
    PCCERT_CONTEXT found = nullptr;
    for (bool machine : {false, true}) {
        for (const StoreRef& store : kStoreOrder) {
            if (!(mask & store.bit) || found) continue;
            ScopedCertStore h(*proxy, openSystemStore(proxy, store.name, machine));
            if (!h) continue;
            found = proxy->CertFindCertificateInStore(h.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, findType,
                                                      para, nullptr);
        }
    }
    logMessage(logmask::kProgress, depth(), "...сертификат %s\n", foundText(found).c_str());
    logIndent(-1);
    return found;
}

}  // namespace

bool forEachElementAt(const uint8_t* data, unsigned length, const char* path,
                      const std::function<bool(const uint8_t*, unsigned)>& visit) {
    size_t at = 0, co = 0, cl = 0;
    if (!data || !findDerPath(reinterpret_cast<const char*>(data), 0, length, path, &at, &co, &cl)) return false;
    const char* bytes = reinterpret_cast<const char*>(data);
    size_t end = co + cl;
    for (size_t pos = co; pos < end;) {
        size_t eco = 0, ecl = 0;
        size_t total = parseTlvHeader(bytes, pos, end, &eco, &ecl);
        if (total == 0) break;
        if (visit(data + pos, static_cast<unsigned>(total))) break;
        pos += total;
    }
    return true;
}

HCERTSTORE openSystemStore(const CryptoProxy* proxy, const char* name, bool localMachine) {
    DWORD flags = (localMachine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER) |
                  CERT_STORE_READONLY_FLAG;
    HCERTSTORE h = proxy->CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, flags, name);
    if (!h) {
        uint32_t error = proxy->getLastError();
        logMessage(logmask::kError, depth(), "Ошибка открытия хранилища сертификатов '%s' (%s), код ошибки: %u (0x%08x)\n",
                   name, localMachine ? "machine" : "user", error, error);
    }
    return h;
}

PCCERT_CONTEXT searchCertificateContainer(CryptoProxy* proxy, const uint8_t* data, unsigned length,
                                          const char* containerPath, const uint8_t* name, unsigned nameLength,
                                          const std::function<bool(const uint8_t*, unsigned)>& accept,
                                          const char* opening, const char* closing) {
    if (!data) return nullptr;
    logMessage(logmask::kProgress, depth(), "%s", opening);
    logIndent(1);
    PCCERT_CONTEXT found = nullptr;
    forEachElementAt(data, length, containerPath, [&](const uint8_t* element, unsigned elementLength) {
        const uint8_t* subject = nullptr;
        size_t subjectLength = 0;
        if (!derAt(element, elementLength, kSubjectPath, &subject, &subjectLength)) return false;
        if (!sameBytes(subject, subjectLength, name, nameLength)) return false;
        if (accept && !accept(element, elementLength)) return false;
        // A match ends the walk, whether or not its context can be made.
        found = proxy->CertCreateCertificateContext(X509_ASN_ENCODING, element, elementLength);
        return true;
    });
    logMessage(logmask::kProgress, depth(), closing, foundText(found).c_str());
    logIndent(-1);
    return found;
}

PCCERT_CONTEXT findCertificateBySubjectInSignature(CryptoProxy* proxy, const uint8_t* signature, unsigned length,
                                                   const uint8_t* name, unsigned nameLength) {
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
    CERT_NAME_BLOB blob{nameLength, const_cast<BYTE*>(name)};
    return searchStoresByMask(proxy, mask, CERT_FIND_SUBJECT_NAME, &blob,
                              "Поиск сертификата по наименованию владельца в хранилище сертификатов 0x%02X...\n");
}

PCCERT_CONTEXT findCertificateByIssuerSerial(CryptoProxy* proxy, const uint8_t* issuer, unsigned issuerLength,
                                             const uint8_t* serial, unsigned serialLength, unsigned mask) {
    // CryptoAPI keeps integers least significant byte first.
    std::vector<BYTE> reversed(serial, serial + serialLength);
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
