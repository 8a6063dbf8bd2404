/*
 * Holds the component's property and method names in English and Russian, and maps a name the host
 * sends to its index. kPropNames and kMethods are the fixed tables. NameLists copies both into
 * std::u16string arrays once, when kNames is built. FindName then compares whole strings against
 * those copies. It returns the column index that both languages share, so either name of an entry
 * selects the same slot in kMethods, and MethodAt hands out that slot.
 */
#include "addin/method_table.h"

#include <array>
#include <string>

// Row 0 is English and row 1 is Russian. The column is the property index that FindName returns,
// so both rows must list the properties in the same order, with exactly kPropCount entries each.
const char16_t* const kPropNames[2][kPropCount] = {
    {u"CryptoProviderPath", u"SilentMode", u"CryptoProviderName", u"CryptoProviderType",
     u"StoreName", u"OIDMap", u"ErrorList", u"DoNotShowErrorMessage"},
    {u"ПутьККриптопровайдеру", u"ЗапретитьПользовательскийИнтерфейс", u"ИмяКриптопровайдера",
     u"ТипКриптопровайдера", u"ИмяХранилища", u"СоответствиеOID", u"СписокОшибок",
     u"НеВыводитьСообщенияОбОшибках"},
};

namespace {
// Verify (14) and GetCRu (22) have no body.
const std::array<MethodInfo, kMethodCount> kMethods = {{
    {u"C14N", u"C14N", 2, true, &CTollund::MethC14N},  // 0
    {u"Hash", u"Hash", 3, true, &CTollund::MethHash},  // 1
    {u"SignedInfo", u"SignedInfo", 1, true, &CTollund::MethSignedInfo},  // 2
    {u"GetSignOIDFromCert", u"GetSignOIDFromCert", 1, true, &CTollund::MethGetSignOIDFromCert},  // 3
    {u"Sign", u"Sign", 3, true, &CTollund::MethSign},  // 4
    {u"VerifySign", u"VerifySign", 4, true, &CTollund::MethVerifySign},  // 5
    {u"SignedSignatureTag", u"SignedSignatureTag", 4, true, &CTollund::MethSignedSignatureTag},  // 6
    {u"CMSSign", u"CMSSign", 6, true, &CTollund::MethCMSSign},  // 7
    {u"CMSVerifySign", u"CMSVerifySign", 5, true, &CTollund::MethCMSVerifySign},  // 8
    {u"XadesTSign", u"XadesTSign", 7, true, &CTollund::MethXadesTSign},  // 9
    {u"ExportKey", u"ЭкспортироватьКлюч", 4, false, &CTollund::MethExportKey},  // 10
    {u"CreateContainer", u"СоздатьКонтейнер", 2, true, &CTollund::MethCreateContainer},  // 11
    {u"EnumCert", u"EnumCert", 1, true, &CTollund::MethEnumCert},  // 12
    {u"FindCertificate", u"FindCertificate", 2, true, &CTollund::MethFindCertificate},  // 13
    {u"Verify", u"Verify", 6, true, nullptr},  // 14
    {u"ImportCertificate", u"ИмпортироватьСертификат", 2, true, &CTollund::MethImportCertificate},  // 15
    {u"ImportCRu", u"ИмпортироватьСписокОтзываСертификатов", 2, true, &CTollund::MethImportCRu},  // 16
    {u"VerificationCertificate", u"VerificationCertificate", 4, true, &CTollund::MethVerificationCertificate},  // 17
    {u"EnumCryptoProviders", u"EnumCryptoProviders", 2, true, &CTollund::MethEnumCryptoProviders},  // 18
    {u"GetNextAlgorithm", u"ПолучитьСледующийАлгоритм", 4, true, &CTollund::MethGetNextAlgorithm},  // 19
    {u"EnumKeyContainers", u"ПолучитьСледующийКонтейнерКлючей", 2, true, &CTollund::MethEnumKeyContainers},  // 20
    {u"GetParentalCertificate", u"GetParentalCertificate", 2, true, &CTollund::MethGetParentalCertificate},  // 21
    {u"GetCRu", u"ПолучитьСписокОтзываСертификатов", 7, true, nullptr},  // 22
    {u"CreateRequestCertificate", u"СоздатьЗапросНаСертификат", 4, true, &CTollund::MethCreateRequestCertificate},  // 23
    {u"CreateContainerAndRequestCertificate", u"CreateContainerAndRequestCertificate", 0, true, &CTollund::MethCreateContainerAndRequestCertificate},  // 24
    {u"BindCertToContainerAndSystemStore", u"УстановитьСертификатВКонтейнерИХранилище", 3, true, &CTollund::MethBindCertToContainerAndSystemStore},  // 25
    {u"GetPublicKey", u"ПолучитьОткрытыйКлюч", 1, true, &CTollund::MethGetPublicKey},  // 26
    {u"GetTempFolder", u"ПолучитьКаталогВременныхФайлов", 0, true, &CTollund::MethGetTempFolder},  // 27
    {u"CreateCryptoManager", u"СоздатьМенеджераКриптографии", 3, false, &CTollund::MethCreateCryptoManager},  // 28
    {u"GetPublicKeyAlgorithmOIDFromCert", u"GetPublicKeyAlgorithmOIDFromCert", 1, true, &CTollund::MethGetPublicKeyAlgorithmOIDFromCert},  // 29
    {u"c14n_body", u"c14n_body", 3, true, &CTollund::Methc14n_body},  // 30
    {u"TransformSMEV", u"TransformSMEV", 1, true, &CTollund::MethTransformSMEV},  // 31
    {u"GetLastError", u"ПолучитьОшибку", 0, true, &CTollund::MethGetLastError},  // 32
    {u"GetVersion", u"ПолучитьВерсию", 0, true, &CTollund::MethGetVersion},  // 33
    {u"GetCryptoProviderProperties", u"ПолучитьСвойстваКриптопровайдера", 1, true, &CTollund::MethGetCryptoProviderProperties},  // 34
    {u"GetListCryptoProviders", u"ПолучитьСписокКриптопровайдеров", 0, true, &CTollund::MethGetListCryptoProviders},  // 35
    {u"FindContainers", u"НайтиКонтейнеры", 3, true, &CTollund::MethFindContainers},  // 36
    {u"GetCetificateFromContainer", u"ПолучитьСертификатИзКонтейнера", 3, true, &CTollund::MethGetCetificateFromContainer},  // 37
    {u"InstallCertificateToContainer", u"УстановитьСвязьСКонтейнером", 4, true, &CTollund::MethInstallCertificateToContainer},  // 38
    {u"GetCertificateProperties", u"ПолучитьСвойстваСертификата", 1, true, &CTollund::MethGetCertificateProperties},  // 39
    {u"GetCertificateChain", u"ПолучитьЦепочкуСертификатов", 1, true, &CTollund::MethGetCertificateChain},  // 40
    {u"BindCertToStore", u"УстановитьСертификатВХранилище", 2, true, &CTollund::MethBindCertToStore},  // 41
    {u"CertContainedInStore", u"СертификатУстановленВХранилище", 2, true, &CTollund::MethCertContainedInStore},  // 42
    {u"GetOSVersion", u"ПолучитьВерсиюОС", 0, true, &CTollund::MethGetOSVersion},  // 43
    {u"PKCS11Init", u"PKCS11Инициализация", 1, true, &CTollund::MethPKCS11Init},  // 44
    {u"PKCS11GetSlotList", u"PKCS11ПолучитьСписокСлотов", 2, true, &CTollund::MethPKCS11GetSlotList},  // 45
    {u"PKCS11GetTokenInfo", u"PKCS11ПолучитьИнформациюОТокене", 1, true, &CTollund::MethPKCS11GetTokenInfo},  // 46
    {u"PKCS11GetSlotInfo", u"PKCS11ПолучитьИнформациюОСлоте", 1, true, &CTollund::MethPKCS11GetSlotInfo},  // 47
    {u"PKCS11GetSupportMechanism", u"PKCS11ПолучитьСписокПоддерживаемыхМеханизмов", 1, true, &CTollund::MethPKCS11GetSupportMechanism},  // 48
    {u"PKCS11EnumPublicKeys", u"PKCS11ПолучитьСписокПубличныхКлючей", 2, true, &CTollund::MethPKCS11EnumPublicKeys},  // 49
    {u"PKCS11InitToken", u"PKCS11ИнициализацияТокена", 4, true, &CTollund::MethPKCS11InitToken},  // 50
    {u"PKCS11CreateKeyPair", u"PKCS11СоздатьКлючевуюПару", 4, true, &CTollund::MethPKCS11CreateKeyPair},  // 51
    {u"PKCS11DeleteKeyPair", u"PKCS11УдалитьКлючевуюПару", 3, true, &CTollund::MethPKCS11DeleteKeyPair},  // 52
    {u"PKCS11GetPublicKey", u"PKCS11ПолучитьОткрытыйКлюч", 3, true, &CTollund::MethPKCS11GetPublicKey},  // 53
    {u"PKCS11CreateCSR", u"PKCS11СоздатьCSR", 5, true, &CTollund::MethPKCS11CreateCSR},  // 54
    {u"PKCS11Hash", u"PKCS11Hash", 4, true, &CTollund::MethPKCS11Hash},  // 55
    {u"PKCS11Sign", u"PKCS11Sign", 4, true, &CTollund::MethPKCS11Sign},  // 56
    {u"PKCS11SignWithHash", u"PKCS11SignWithHash", 4, true, &CTollund::MethPKCS11SignWithHash},  // 57
    {u"PKCS11VerifySign", u"PKCS11VerifySign", 5, true, &CTollund::MethPKCS11VerifySign},  // 58
    {u"PKCS11GetLibraryPaths", u"ПолучитьПутиДоБиблиотекPKCS11", 0, true, &CTollund::MethPKCS11GetLibraryPaths},  // 59
    {u"PKCS11ImportCertificate", u"PKCS11ИмпортироватьСертификат", 4, true, &CTollund::MethPKCS11ImportCertificate},  // 60
    {u"PKCS11ListCertificates", u"PKCS11ПолучитьСписокСертификатов", 2, true, &CTollund::MethPKCS11ListCertificates},  // 61
    {u"PKCS11CMSSign", u"PKCS11CMSSign", 7, true, &CTollund::MethPKCS11CMSSign},  // 62
    {u"PKCS11CMSVerifySign", u"PKCS11CMSVerifySign", 4, true, &CTollund::MethPKCS11CMSVerifySign},  // 63
    {u"PKCS11GetSupportedBackends", u"PKCS11ПолучитьПоддерживаемыеБэкенды", 0, true, &CTollund::MethPKCS11GetSupportedBackends},  // 64
    {u"PKCS11GetDefaultBackendSettings", u"PKCS11ПолучитьНастройкиБэкендаПоУмолчанию", 1, true, &CTollund::MethPKCS11GetDefaultBackendSettings},  // 65
    {u"SetLog", u"УстановитьЛог", 1, true, &CTollund::MethSetLog},  // 66
    {u"PKCS11CMSEncrypt", u"PKCS11CMSEncrypt", 4, true, &CTollund::MethPKCS11CMSEncrypt},  // 67
    {u"PKCS11CMSDecrypt", u"PKCS11CMSDecrypt", 4, true, &CTollund::MethPKCS11CMSDecrypt},  // 68
    {u"PKCS11Deinit", u"PKCS11Деинициализация", 0, true, &CTollund::MethPKCS11Deinit},  // 69
}};

// Index 0 of each array is English and index 1 is Russian. Holding std::u16string copies lets each
// lookup be a plain equality test instead of a walk over raw char16_t pointers.
struct NameLists {
    std::array<std::u16string, kPropCount> props[2];
    std::array<std::u16string, kMethodCount> methods[2];
    // Both languages are filled in one pass. Where a method's Russian name is its English text,
    // both lists hold the same string at the same index, so the English pass already finds it.
    NameLists() {
        for (int a = 0; a < 2; ++a) {
            for (long i = 0; i < kPropCount; ++i) props[a][i] = kPropNames[a][i];
            // The method list takes its strings from kMethods by position, so kNames.methods[a][i]
            // always describes kMethods[i].
            for (long i = 0; i < kMethodCount; ++i)
                methods[a][i] = a == 0 ? kMethods[i].english : kMethods[i].russian;
        }
    }
};
// Built while the library loads, before any export runs.
const NameLists kNames;
}  // namespace

// Indexing std::array past its end is undefined, so callers must pass an index in [0,
// kMethodCount), such as a non-negative result of FindName.
const MethodInfo& MethodAt(long index) { return kMethods[index]; }

// Gives the position of `name` among the method names when `methods` is true, otherwise among the
// property names, and -1 for a null name or one found in neither language. For example, u"Hash" is
// found in the English pass at 1, and u"УстановитьЛог" is found in the Russian pass at 66.
long FindName(const char16_t* name, bool methods) {
    // A null pointer from the host gives -1 before a std::u16string could be built from it.
    if (!name) return -1;
    // The name is copied once, so each test below is a whole-string equality. The match is exact:
    // a different case or an extra space misses.
    const std::u16string wanted(name);
    // English (a == 0) is searched before Russian. Both lists share indices, so the order only
    // decides which pass finds a name, never which index comes back.
    for (int a = 0; a < 2; ++a) {
        if (methods) {
            for (long i = 0; i < kMethodCount; ++i)
                if (kNames.methods[a][i] == wanted) return i;
        } else {
            for (long i = 0; i < kPropCount; ++i)
                if (kNames.props[a][i] == wanted) return i;
        }
    }
    // Reached when neither language matched, and also for an empty name, since no table entry is
    // empty.
    return -1;
}
