// The library's exports, the component's lifecycle, its property and method
// tables, as a host sees them through the virtual interfaces.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>

#include "host_fixture.h"
#include "tests/library_setting.h"

namespace {

// Runs `nm -D --defined-only` on the library and collects the last space-separated field of each
// output line, which is the symbol name. If popen fails the set is empty, and the export test then
// fails on the comparison.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
    std::set<std::string> names;
    std::string command = "nm -D --defined-only '" + path + "'";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return names;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        // An nm line is "address type name". Searching from the right for a space yields the name
        // even when the address column is blank.
        size_t pos = s.rfind(' ');
        if (pos != std::string::npos) names.insert(s.substr(pos + 1));
    }
    pclose(p);
    return names;
}

}  // namespace

// The set comparison fails on any extra defined dynamic symbol as well as on a missing one, so the
// library must export exactly these five names.
TEST(MartenExports, OnlyTheFiveAddInFunctionsAreExported) {
    std::set<std::string> expected = {"GetClassNames", "GetClassObject", "DestroyObject",
                                      "GetAttachType", "SetPlatformCapabilities"};
    EXPECT_EQ(DefinedDynamicSymbols(MARTEN_LIBRARY_PATH), expected);
}

TEST(MartenExports, ClassNamesAttachTypeAndCapabilities) {
    MartenLibrary& lib = MartenLibrary::get();
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    EXPECT_EQ(std::u16string(lib.classNames()), u"Marten");
    // Compares pointers, not text: two calls must return the very same buffer.
    EXPECT_EQ(lib.classNames(), lib.classNames());  // one text held by the library
    EXPECT_EQ(lib.attachType(), 3);
    // The capabilities call answers 3 whatever it is given, even a negative value.
    EXPECT_EQ(lib.capabilities(3), 3);
    EXPECT_EQ(lib.capabilities(-7), 3);
}

TEST(MartenExports, GetClassObjectAndDestroyObject) {
    MartenLibrary& lib = MartenLibrary::get();
    ASSERT_NE(lib.handle, nullptr);
    IComponentBase* object = nullptr;
    // Any class name creates an object. The return value is the new object's address as a long,
    // and it matches the pointer written to `object`.
    long created = lib.create(u"anything", &object);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(created, reinterpret_cast<long>(object));

    IComponentBase* before = object;
    // When `*object` is already non-null, create returns 0 and leaves the pointer as it was.
    EXPECT_EQ(lib.create(u"Marten", &object), 0);  // already set: nothing created
    EXPECT_EQ(object, before);

    // Destroy returns 0 and nulls the pointer. A second destroy on the now-null pointer returns
    // -1.
    EXPECT_EQ(lib.destroy(&object), 0);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(lib.destroy(&object), -1);

    // Several objects may live at once.
    IComponentBase* a = nullptr;
    IComponentBase* b = nullptr;
    lib.create(u"Marten", &a);
    lib.create(u"Marten", &b);
    EXPECT_NE(a, b);
    EXPECT_EQ(lib.destroy(&a), 0);
    EXPECT_EQ(lib.destroy(&b), 0);
}

// Initialize and SetMemoryManager both refuse null and accept a real host object.
TEST_F(ComponentTest, LifecycleOperations) {
    EXPECT_EQ(object->GetInterfaceVersion(), 2004);
    EXPECT_FALSE(object->Initialize(nullptr));
    EXPECT_TRUE(object->Initialize(&connection));
    EXPECT_FALSE(object->SetMemoryManager(nullptr));
    EXPECT_TRUE(object->SetMemoryManager(&memory));
    object->ApplyLocale(u"ru_RU");
    object->ApplyUserLanguage(u"ru");
    // The component reports nothing to the host through the connection.
    std::vector<_tVariant> none;
    _tVariant r = VariantHolder::empty();
    call(u"Hash", none, r);
    // Hash is called with no parameters and so fails, yet the connection's counter stays 0: errors
    // are kept inside the component rather than sent to the host.
    EXPECT_EQ(connection.count, 0);
}

TEST_F(ComponentTest, ExtensionNameNeedsMemoryManager) {
    char16_t* name = nullptr;
    ASSERT_TRUE(ext->GetExtensionName(&name));
    EXPECT_EQ(std::u16string(name), u"Marten");
    // "Marten" is 6 UTF-16 units plus the terminator, 7 × 2 = 14 bytes, allocated through the
    // test's memory manager.
    EXPECT_EQ(memory.sizeOf(name), 14u);

    IComponentBase* bare = nullptr;
    MartenLibrary::get().create(u"Marten", &bare);
    char16_t* none = nullptr;
    // A freshly made object has no memory manager, so it cannot hand out the name: it returns
    // false and leaves the pointer null.
    EXPECT_FALSE(static_cast<ILanguageExtenderBase*>(bare)->GetExtensionName(&none));
    EXPECT_EQ(none, nullptr);
    MartenLibrary::get().destroy(&bare);

    // An allocation failure of the memory manager gives the same refusal.
    memory.failAllocations = true;
    name = nullptr;
    EXPECT_FALSE(ext->GetExtensionName(&name));
    EXPECT_EQ(name, nullptr);
}

TEST_F(ComponentTest, OperationsThroughEverySubobjectReachOneObject) {
    // The host holds the IInitDoneBase pointer and converts it to the other
    // parts; all of them act on the same object.
    LocaleBase* locale = object;
    UserLanguageBase* language = object;
    // Raw addresses differ per base-class subobject, so these checks prove the casts really land
    // on separate subobjects of one object.
    EXPECT_NE(static_cast<void*>(ext), static_cast<void*>(object));
    EXPECT_NE(static_cast<void*>(locale), static_cast<void*>(ext));
    locale->ApplyLocale(u"en");
    language->ApplyUserLanguage(u"en");

    // Written as VTYPE_UINT through one subobject and read through another; the value 80 comes
    // back as i32.
    _tVariant v = VariantHolder::i4(80, VTYPE_UINT);
    EXPECT_TRUE(ext->SetPropVal(3, &v));
    _tVariant r = VariantHolder::empty();
    EXPECT_TRUE(object->GetPropVal(3, &r));
    EXPECT_EQ(r.value.i32, 80);
    EXPECT_EQ(ext->GetMethodCount(), object->GetMethodCount());
    EXPECT_EQ(ext->LookupMethod(u"Hash"), object->LookupMethod(u"Hash"));
}

// One expected property row: its index, its English and Russian names, and whether a write may be
// accepted.
struct PropRow {
    long index;
    const char16_t* english;
    const char16_t* russian;
    bool writable;
};

// All properties must be readable; only StoreName and ErrorList are read-only.
const PropRow kProps[] = {
    {0, u"CryptoProviderPath", u"ПутьККриптопровайдеру", true},
    {1, u"SilentMode", u"ЗапретитьПользовательскийИнтерфейс", true},
    {2, u"CryptoProviderName", u"ИмяКриптопровайдера", true},
    {3, u"CryptoProviderType", u"ТипКриптопровайдера", true},
    {4, u"StoreName", u"ИмяХранилища", false},
    {5, u"OIDMap", u"СоответствиеOID", true},
    {6, u"ErrorList", u"СписокОшибок", false},
    {7, u"DoNotShowErrorMessage", u"НеВыводитьСообщенияОбОшибках", true},
};

TEST_F(ComponentTest, PropertyNamesInBothLanguages) {
    EXPECT_EQ(ext->GetPropCount(), 8);
    for (const PropRow& row : kProps) {
        SCOPED_TRACE(Utf8(row.english));
        EXPECT_EQ(ext->LookupProp(row.english), row.index);
        EXPECT_EQ(ext->LookupProp(row.russian), row.index);
        const char16_t* en = ext->GetPropName(row.index, 0);
        const char16_t* ru = ext->GetPropName(row.index, 1);
        ASSERT_NE(en, nullptr);
        ASSERT_NE(ru, nullptr);
        EXPECT_EQ(std::u16string(en), row.english);
        EXPECT_EQ(std::u16string(ru), row.russian);
        // The Russian name is returned in memory from the manager, sized (units + 1) × 2 bytes.
        // For example, 12 units give 26 bytes.
        EXPECT_EQ(memory.sizeOf(ru), (std::u16string(row.russian).size() + 1) * 2);
        EXPECT_TRUE(ext->IsPropReadable(row.index));
        EXPECT_EQ(ext->IsPropWritable(row.index), row.writable);
    }
    // Lookup is case-sensitive, and an empty or null name finds nothing.
    EXPECT_EQ(ext->LookupProp(u"silentmode"), -1);
    EXPECT_EQ(ext->LookupProp(u""), -1);
    EXPECT_EQ(ext->LookupProp(nullptr), -1);
    // Language index 2, index 8 (one past the last) and -1 all give null.
    EXPECT_EQ(ext->GetPropName(3, 2), nullptr);
    EXPECT_EQ(ext->GetPropName(8, 0), nullptr);
    EXPECT_EQ(ext->GetPropName(-1, 0), nullptr);
}

TEST_F(ComponentTest, PropertyDefaults) {
    // Preloaded with VTYPE_ERROR and 12345, so the test can tell whether a read wrote anything.
    // The empty text properties return true yet leave the variant untouched.
    _tVariant r = VariantHolder::i4(12345, VTYPE_ERROR);
    EXPECT_TRUE(ext->GetPropVal(0, &r));  // empty text: untouched
    EXPECT_EQ(r.vt, VTYPE_ERROR);
    EXPECT_TRUE(ext->GetPropVal(2, &r));
    EXPECT_EQ(r.vt, VTYPE_ERROR);

    // The defaults are SilentMode true, DoNotShowErrorMessage false and the provider type I4 0.
    EXPECT_TRUE(ext->GetPropVal(1, &r));
    EXPECT_EQ(r.vt, VTYPE_BOOL);
    EXPECT_TRUE(r.value.b);
    EXPECT_TRUE(ext->GetPropVal(7, &r));
    EXPECT_EQ(r.vt, VTYPE_BOOL);
    EXPECT_FALSE(r.value.b);
    EXPECT_TRUE(ext->GetPropVal(3, &r));
    EXPECT_EQ(r.vt, VTYPE_I4);
    EXPECT_EQ(r.value.i32, 0);

    _tVariant store = VariantHolder::empty();
    EXPECT_TRUE(ext->GetPropVal(4, &store));
    // StoreName reads as PWSTR with a null pointer, not as untouched.
    EXPECT_EQ(store.vt, VTYPE_PWSTR);
    EXPECT_EQ(store.value.wstr.ptr, nullptr);

    _tVariant oid = VariantHolder::empty();
    EXPECT_TRUE(ext->GetPropVal(5, &oid));
    // The default OID map reads as one line holding an empty key and an empty value.
    EXPECT_EQ(TextOf(oid), u"<> <>\n");

    _tVariant list = VariantHolder::i4(7);
    EXPECT_TRUE(ext->GetPropVal(6, &list));
    EXPECT_EQ(list.vt, VTYPE_I4);  // empty list: untouched

    // Reads outside 0..7 return false.
    EXPECT_FALSE(ext->GetPropVal(8, &r));
    EXPECT_FALSE(ext->GetPropVal(-1, &r));
}

// Each writable property takes exactly one variant type; the wrong type is refused. The reads
// after the loop show that refused writes did not overwrite the accepted ones.
TEST_F(ComponentTest, PropertyWritesTakeOnlyTheirTypes) {
    struct Case {
        long index;
        _tVariant value;
        bool taken;
    };
    VariantHolder h;
    const Case cases[] = {
        {1, VariantHolder::boolean(false), true},
        {1, VariantHolder::i4(0), false},
        {7, VariantHolder::boolean(true), true},
        {7, h.wstr(u"true"), false},
        {2, h.wstr(u"Provider X"), true},
        {2, h.str("Provider X"), false},
        {3, VariantHolder::i4(80), false},  // INT4 is refused
        {3, VariantHolder::i4(80, VTYPE_UINT), true},
        {4, h.wstr(u"MY"), false},
        {6, h.wstr(u"x"), false},
        {8, h.wstr(u"x"), false},
        {5, h.wstr(u""), false},
        {5, VariantHolder::i4(1), false},
    };
    // The case's value is copied first, so the table entry itself is not passed to SetPropVal.
    for (const Case& c : cases) {
        _tVariant v = c.value;
        EXPECT_EQ(ext->SetPropVal(c.index, &v), c.taken) << "property " << c.index << " type " << v.vt;
    }
    _tVariant r = VariantHolder::empty();
    ext->GetPropVal(1, &r);
    EXPECT_FALSE(r.value.b);
    ext->GetPropVal(7, &r);
    EXPECT_TRUE(r.value.b);
    ext->GetPropVal(3, &r);
    EXPECT_EQ(r.vt, VTYPE_I4);
    EXPECT_EQ(r.value.i32, 80);
    _tVariant name = VariantHolder::empty();
    ext->GetPropVal(2, &name);
    EXPECT_EQ(TextOf(name), u"Provider X");
    // "Provider X" is 10 units, so it takes (10 + 1) × 2 = 22 bytes from the manager.
    EXPECT_EQ(memory.sizeOf(name.value.wstr.ptr), (10u + 1) * 2);
}

// The OID map text is parsed as "<key> <value>" pairs and read back one line per pair, ordered by
// key. Text between pairs is skipped, the first value of a repeated key wins, and an unclosed
// "<open" still yields the key with an empty value.
TEST_F(ComponentTest, OidMapTextForms) {
    struct Case {
        std::u16string written;
        bool taken;
        std::u16string read;  // empty: the map is empty and the read leaves the variant
    };
    const Case cases[] = {
        {u"<a> <b>", true, u"<a> <b>\n"},
        {u"<1.2.3> <name>\n<4.5> <other>", true, u"<1.2.3> <name>\n<4.5> <other>\n"},
        {u"<k> <first><k> <second>", true, u"<k> <first>\n"},
        {u"no brackets", false, u""},
        {u"<open", true, u"<open> <>\n"},
        {u"<b> <2>  junk <a> <1>", true, u"<a> <1>\n<b> <2>\n"},
        {u"<ключ> <значение>", true, u"<ключ> <значение>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.written));
        _tVariant v = vh.wstr(c.written);
        EXPECT_EQ(ext->SetPropVal(5, &v), c.taken);
        // Preloaded with I4 99 so that an empty map, which leaves the variant alone, can be told
        // apart from a written text.
        _tVariant r = VariantHolder::i4(99);
        EXPECT_TRUE(ext->GetPropVal(5, &r));
        if (c.read.empty()) {
            EXPECT_EQ(r.vt, VTYPE_I4);
        } else {
            EXPECT_EQ(TextOf(r), c.read);
        }
    }
    // An empty text is refused and keeps the previous map.
    _tVariant set = vh.wstr(u"<x> <y>");
    ASSERT_TRUE(ext->SetPropVal(5, &set));
    _tVariant empty = vh.wstr(u"");
    EXPECT_FALSE(ext->SetPropVal(5, &empty));
    _tVariant r = VariantHolder::empty();
    ext->GetPropVal(5, &r);
    EXPECT_EQ(TextOf(r), u"<x> <y>\n");
}

// A provider path is checked by folder, mode and kind, not by content. The files here hold plain
// text, yet one in an allowed folder is accepted.
TEST_F(ComponentTest, ProviderPathMustBeASafeLibraryFile) {
    // A sound file outside the folders the library setting lists: its folder is named as refused.
    std::string outside = tmp + "/libprovider.so";
    // Before LibrarySetting is in place, the temporary folder is not an allowed library folder.
    std::ofstream(outside) << "not really a library";
    chmod(outside.c_str(), 0644);
    {
        _tVariant v = vh.wstr(std::u16string(outside.begin(), outside.end()));
        EXPECT_FALSE(ext->SetPropVal(0, &v));
        // The last error is "Marten : " plus the message, the path, the loader's reason in
        // parentheses and " ( =-1).".
        EXPECT_EQ(lastError(), u"Marten : Небезопасный путь к библиотеке криптопровайдера: " +
                                   std::u16string(outside.begin(), outside.end()) +
                                   u" (library is not in a system library folder or a folder listed in "
                                   u"TANDRIL_LIBRARY_DIRS: " + std::u16string(outside.begin(), outside.end()) + u") ( =-1).");
        // Reads the list to clear it before the table of cases.
        errorList();
    }
    // From here until the end of the test, the temporary folder is listed as an allowed library
    // folder.
    const loader_test::LibrarySetting setting(tmp);
    std::string safe = tmp + "/libprovider.so";
    std::ofstream(safe) << "not really a library";
    chmod(safe.c_str(), 0644);
    std::string groupWritable = tmp + "/libshared.so";
    std::ofstream(groupWritable) << "x";
    // Mode 0664 is group-writable, and the loader's words for it must reach the error list.
    chmod(groupWritable.c_str(), 0664);
    std::string folder = tmp + "/dir";
    mkdir(folder.c_str(), 0700);

    struct Case {
        std::string paths;
        bool taken;
        std::u16string why;  // the loader's words the page is told, where it is told them
    };
    // Paths are colon-separated, and one bad entry refuses the whole text. An empty entry from
    // "::", a relative path, a missing file, a folder or a group-writable file each cause a
    // refusal. A repeated good path is accepted.
    const Case cases[] = {
        {"relative/libcapi.so", false, u""},
        {tmp + "/missing.so", false, u""},
        {groupWritable, false, u" (library is writable by group or others: " + std::u16string(groupWritable.begin(), groupWritable.end()) + u")"},
        {folder, false, u""},
        {safe + "::" + safe, false, u""},  // an empty entry
        {safe + ":relative.so", false, u""},
        {safe, true, u""},
        {safe + ":" + safe, true, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paths);
        std::u16string text(c.paths.begin(), c.paths.end());
        _tVariant v = vh.wstr(text);
        EXPECT_EQ(ext->SetPropVal(0, &v), c.taken);
        std::u16string list = errorList();
        // An accepted text leaves no error and reads back exactly as it was written, separators
        // included.
        if (c.taken) {
            EXPECT_TRUE(list.empty());
            _tVariant r = VariantHolder::empty();
            EXPECT_TRUE(ext->GetPropVal(0, &r));
            EXPECT_EQ(TextOf(r), text);
        } else {
            EXPECT_NE(list.find(u"Небезопасный путь"), std::u16string::npos);
            // rfind with position 0 returning 0 checks that the last error starts with this
            // prefix.
            EXPECT_EQ(lastError().rfind(u"Marten : Небезопасный путь", 0), 0u);
            if (!c.why.empty()) {
                EXPECT_NE(list.find(c.why), std::u16string::npos);
            }
        }
    }
}

// Two identical failures give two identical lines. The first read empties the list, so the second
// read leaves the I4 5 untouched.
TEST_F(ComponentTest, ErrorListIsClearedByReading) {
    // The first Hash parameter is I4 where text or binary data is required, so each call records
    // the wrong-type error.
    std::vector<_tVariant> params = {VariantHolder::i4(1), vh.wstr(u"1.2"), VariantHolder::i4(75)};
    _tVariant r = VariantHolder::empty();
    call(u"Hash", params, r);
    call(u"Hash", params, r);
    EXPECT_EQ(errorList(), kWrongTypeText + u"\n" + kWrongTypeText + u"\n");
    _tVariant again = VariantHolder::i4(5);
    EXPECT_TRUE(ext->GetPropVal(6, &again));
    EXPECT_EQ(again.vt, VTYPE_I4);
}

// ---- method table ----------------------------------------------------------

struct MethodRow {
    // Name that LookupMethod must map to the row's index.
    const char16_t* english;
    // Alias that maps to the same index; it equals the English name where the method has no other
    // name.
    const char16_t* russian;
    // Count that GetNParams must report.
    long params;
    // Whether the method must be called as a function (true) or as a procedure (false).
    bool retVal;
};

// Rows in index order: the test uses the row position as the method number. For example, 10 is
// ExportKey, 27 GetTempFolder, 28 CreateCryptoManager, 32 GetLastError and 33 GetVersion.
const MethodRow kMethods[70] = {
    {u"C14N", u"C14N", 2, true},
    {u"Hash", u"Hash", 3, true},
    {u"SignedInfo", u"SignedInfo", 1, true},
    {u"GetSignOIDFromCert", u"GetSignOIDFromCert", 1, true},
    {u"Sign", u"Sign", 3, true},
    {u"VerifySign", u"VerifySign", 4, true},
    {u"SignedSignatureTag", u"SignedSignatureTag", 4, true},
    {u"CMSSign", u"CMSSign", 6, true},
    {u"CMSVerifySign", u"CMSVerifySign", 5, true},
    {u"XadesTSign", u"XadesTSign", 7, true},
    {u"ExportKey", u"ЭкспортироватьКлюч", 4, false},
    {u"CreateContainer", u"СоздатьКонтейнер", 2, true},
    {u"EnumCert", u"EnumCert", 1, true},
    {u"FindCertificate", u"FindCertificate", 2, true},
    {u"Verify", u"Verify", 6, true},
    {u"ImportCertificate", u"ИмпортироватьСертификат", 2, true},
    {u"ImportCRu", u"ИмпортироватьСписокОтзываСертификатов", 2, true},
    {u"VerificationCertificate", u"VerificationCertificate", 4, true},
    {u"EnumCryptoProviders", u"EnumCryptoProviders", 2, true},
    {u"GetNextAlgorithm", u"ПолучитьСледующийАлгоритм", 4, true},
    {u"EnumKeyContainers", u"ПолучитьСледующийКонтейнерКлючей", 2, true},
    {u"GetParentalCertificate", u"GetParentalCertificate", 2, true},
    {u"GetCRu", u"ПолучитьСписокОтзываСертификатов", 7, true},
    {u"CreateRequestCertificate", u"СоздатьЗапросНаСертификат", 4, true},
    {u"CreateContainerAndRequestCertificate", u"CreateContainerAndRequestCertificate", 0, true},
    {u"BindCertToContainerAndSystemStore", u"УстановитьСертификатВКонтейнерИХранилище", 3, true},
    {u"GetPublicKey", u"ПолучитьОткрытыйКлюч", 1, true},
    {u"GetTempFolder", u"ПолучитьКаталогВременныхФайлов", 0, true},
    {u"CreateCryptoManager", u"СоздатьМенеджераКриптографии", 3, false},
    {u"GetPublicKeyAlgorithmOIDFromCert", u"GetPublicKeyAlgorithmOIDFromCert", 1, true},
    {u"c14n_body", u"c14n_body", 3, true},
    {u"TransformSMEV", u"TransformSMEV", 1, true},
    {u"GetLastError", u"ПолучитьОшибку", 0, true},
    {u"GetVersion", u"ПолучитьВерсию", 0, true},
    {u"GetCryptoProviderProperties", u"ПолучитьСвойстваКриптопровайдера", 1, true},
    {u"GetListCryptoProviders", u"ПолучитьСписокКриптопровайдеров", 0, true},
    {u"FindContainers", u"НайтиКонтейнеры", 3, true},
    {u"GetCetificateFromContainer", u"ПолучитьСертификатИзКонтейнера", 3, true},
    {u"InstallCertificateToContainer", u"УстановитьСвязьСКонтейнером", 4, true},
    {u"GetCertificateProperties", u"ПолучитьСвойстваСертификата", 1, true},
    {u"GetCertificateChain", u"ПолучитьЦепочкуСертификатов", 1, true},
    {u"BindCertToStore", u"УстановитьСертификатВХранилище", 2, true},
    {u"CertContainedInStore", u"СертификатУстановленВХранилище", 2, true},
    {u"GetOSVersion", u"ПолучитьВерсиюОС", 0, true},
    {u"PKCS11Init", u"PKCS11Инициализация", 1, true},
    {u"PKCS11GetSlotList", u"PKCS11ПолучитьСписокСлотов", 2, true},
    {u"PKCS11GetTokenInfo", u"PKCS11ПолучитьИнформациюОТокене", 1, true},
    {u"PKCS11GetSlotInfo", u"PKCS11ПолучитьИнформациюОСлоте", 1, true},
    {u"PKCS11GetSupportMechanism", u"PKCS11ПолучитьСписокПоддерживаемыхМеханизмов", 1, true},
    {u"PKCS11EnumPublicKeys", u"PKCS11ПолучитьСписокПубличныхКлючей", 2, true},
    {u"PKCS11InitToken", u"PKCS11ИнициализацияТокена", 4, true},
    {u"PKCS11CreateKeyPair", u"PKCS11СоздатьКлючевуюПару", 4, true},
    {u"PKCS11DeleteKeyPair", u"PKCS11УдалитьКлючевуюПару", 3, true},
    {u"PKCS11GetPublicKey", u"PKCS11ПолучитьОткрытыйКлюч", 3, true},
    {u"PKCS11CreateCSR", u"PKCS11СоздатьCSR", 5, true},
    {u"PKCS11Hash", u"PKCS11Hash", 4, true},
    {u"PKCS11Sign", u"PKCS11Sign", 4, true},
    {u"PKCS11SignWithHash", u"PKCS11SignWithHash", 4, true},
    {u"PKCS11VerifySign", u"PKCS11VerifySign", 5, true},
    {u"PKCS11GetLibraryPaths", u"ПолучитьПутиДоБиблиотекPKCS11", 0, true},
    {u"PKCS11ImportCertificate", u"PKCS11ИмпортироватьСертификат", 4, true},
    {u"PKCS11ListCertificates", u"PKCS11ПолучитьСписокСертификатов", 2, true},
    {u"PKCS11CMSSign", u"PKCS11CMSSign", 7, true},
    {u"PKCS11CMSVerifySign", u"PKCS11CMSVerifySign", 4, true},
    {u"PKCS11GetSupportedBackends", u"PKCS11ПолучитьПоддерживаемыеБэкенды", 0, true},
    {u"PKCS11GetDefaultBackendSettings", u"PKCS11ПолучитьНастройкиБэкендаПоУмолчанию", 1, true},
    {u"SetLog", u"УстановитьЛог", 1, true},
    {u"PKCS11CMSEncrypt", u"PKCS11CMSEncrypt", 4, true},
    {u"PKCS11CMSDecrypt", u"PKCS11CMSDecrypt", 4, true},
    {u"PKCS11Deinit", u"PKCS11Деинициализация", 0, true},
};

TEST_F(ComponentTest, MethodNamesCountsAndReturnValues) {
    EXPECT_EQ(ext->GetMethodCount(), 70);
    for (long i = 0; i < 70; ++i) {
        const MethodRow& row = kMethods[i];
        SCOPED_TRACE(Utf8(row.english));
        EXPECT_EQ(ext->LookupMethod(row.english), i);
        EXPECT_EQ(ext->LookupMethod(row.russian), i);
        const char16_t* en = ext->GetMethodName(i, 0);
        const char16_t* ru = ext->GetMethodName(i, 1);
        ASSERT_NE(en, nullptr);
        ASSERT_NE(ru, nullptr);
        EXPECT_EQ(std::u16string(en), row.english);
        EXPECT_EQ(std::u16string(ru), row.russian);
        EXPECT_EQ(ext->GetNParams(i), row.params);
        EXPECT_EQ(ext->HasRetVal(i), row.retVal);
    }
    // Method lookup is case-sensitive, like property lookup.
    EXPECT_EQ(ext->LookupMethod(u"hash"), -1);
    EXPECT_EQ(ext->GetMethodName(70, 0), nullptr);
    EXPECT_EQ(ext->GetMethodName(1, 2), nullptr);
    // An index outside 0..69 has 0 parameters and no return value.
    EXPECT_EQ(ext->GetNParams(70), 0);
    EXPECT_EQ(ext->GetNParams(-1), 0);
    EXPECT_FALSE(ext->HasRetVal(70));
    EXPECT_FALSE(ext->HasRetVal(-3));

    // Method names come from manager memory, so an allocation failure yields null.
    memory.failAllocations = true;
    EXPECT_EQ(ext->GetMethodName(1, 0), nullptr);
}

TEST_F(ComponentTest, ParameterDefaultValues) {
    struct Case {
        long method;
        long param;
        bool given;
        // Untouched, as 0xFFFF expects, must stay VTYPE_R4 because each case starts from an R4 -5.
        uint16_t type;   // type afterwards; 0xFFFF: untouched
        int32_t value;
    };
    // Known defaults: method 11 parameter 1 is I4 65536, 63/3 is 111 and 67/3 is 813, while 45/1
    // and 61/1 are a null PWSTR. Method 26 answers true with EMPTY for any index, even 5 past its
    // one parameter. Other parameters of methods with defaults return false untouched; methods
    // with none, and index 70, return false and set EMPTY.
    const Case cases[] = {
        {11, 1, true, VTYPE_I4, 65536},  {23, 3, true, VTYPE_I4, 0},
        {25, 2, true, VTYPE_I4, 0},      {63, 3, true, VTYPE_I4, 111},
        {67, 3, true, VTYPE_I4, 813},    {45, 1, true, VTYPE_PWSTR, 0},
        {61, 1, true, VTYPE_PWSTR, 0},   {26, 0, true, VTYPE_EMPTY, 0},
        {26, 5, true, VTYPE_EMPTY, 0},   {11, 0, false, 0xFFFF, 0},
        {63, 0, false, 0xFFFF, 0},       {45, 0, false, 0xFFFF, 0},
        {12, 0, false, VTYPE_EMPTY, 0},  {1, 2, false, VTYPE_EMPTY, 0},
        {70, 0, false, VTYPE_EMPTY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.method << "/" << c.param);
        _tVariant v = VariantHolder::i4(-5, VTYPE_R4);
        EXPECT_EQ(ext->GetParamDefValue(c.method, c.param, &v), c.given);
        if (c.type == 0xFFFF) {
            EXPECT_EQ(v.vt, VTYPE_R4);
        } else {
            EXPECT_EQ(v.vt, c.type);
        }
        if (c.type == VTYPE_I4) {
            EXPECT_EQ(v.value.i32, c.value);
        }
        if (c.type == VTYPE_PWSTR) {
            EXPECT_EQ(v.value.wstr.ptr, nullptr);
            EXPECT_EQ(v.value.wstr.len, 0u);
        }
    }
    // Passing no variant still returns true for a parameter that has a default.
    EXPECT_TRUE(ext->GetParamDefValue(63, 3, nullptr));
    EXPECT_TRUE(ext->GetParamDefValue(67, 3, nullptr));
}

// Every refusal leaves the result at I4 42. The refused calls are an index out of range, the
// procedure 28 called as a function, methods 14 and 22 that have no body, and the functions 27 and
// 1 called as procedures.
TEST_F(ComponentTest, DispatchRefusals) {
    _tVariant r = VariantHolder::i4(42);
    std::vector<_tVariant> p(7, VariantHolder::empty());
    EXPECT_FALSE(ext->CallAsFunc(70, &r, p.data(), 0));
    EXPECT_FALSE(ext->CallAsFunc(-1, &r, p.data(), 0));
    EXPECT_FALSE(ext->CallAsFunc(28, &r, p.data(), 3));
    EXPECT_FALSE(ext->CallAsFunc(14, &r, p.data(), 6));  // Verify: no body
    EXPECT_FALSE(ext->CallAsFunc(22, &r, p.data(), 7));  // GetCRu: no body
    EXPECT_EQ(r.vt, VTYPE_I4);
    EXPECT_EQ(r.value.i32, 42);
    EXPECT_FALSE(ext->CallAsProc(27, p.data(), 0));
    EXPECT_FALSE(ext->CallAsProc(1, p.data(), 3));
    EXPECT_FALSE(ext->CallAsProc(70, p.data(), 0));
}

TEST_F(ComponentTest, EveryMethodToleratesMissingParameters) {
    // A host that passes fewer records than declared (or none) must never
    // make a body read beyond them.
    for (long i = 0; i < 70; ++i) {
        SCOPED_TRACE(i);
        _tVariant r = VariantHolder::empty();
        if (ext->HasRetVal(i)) {
            // A null array with count 0 comes first. Then, for a method that takes parameters, a
            // single EMPTY record, fewer than most declare. Only the absence of a crash is
            // checked.
            ext->CallAsFunc(i, &r, nullptr, 0);
            long n = ext->GetNParams(i);
            if (n > 0) {
                std::vector<_tVariant> one = {VariantHolder::empty()};
                ext->CallAsFunc(i, &r, one.data(), 1);
            }
        } else {
            ext->CallAsProc(i, nullptr, 0);
        }
    }
    SUCCEED();
}
