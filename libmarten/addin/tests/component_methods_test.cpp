// Method bodies as a host calls them: parameter checks, the errors of a
// machine without a provider library or token module, the log, and the
// methods that need neither.

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "host_fixture.h"
#include "judges/tests/file_size_limit.h"
#include "page_folder.h"

namespace {
// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Widens each byte to one UTF-16 unit, so it gives the right text only for ASCII paths.
std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }
}  // namespace

TEST_F(ComponentTest, WrongParameterTypesAreRecorded) {
    // The number after '=' is one more than the 1-based position of the offending parameter. For
    // example, the text at position 1 gives =2, the I4 at position 2 gives =3, and the text at
    // position 4 gives =5.
    const std::u16string wrongParam3 = u"Неправильный параметр : Неправильный тип параметра  ( =3).";
    const std::u16string wrongParam5 = u"Неправильный параметр : Неправильный тип параметра  ( =5).";
    const std::u16string wrongParam2 = u"Неправильный параметр : Неправильный тип параметра  ( =2).";
    const std::u16string wrongParamLine = u"Неправильный тип параметра \n";
    struct Case {
        const char16_t* method;
        std::vector<_tVariant> params;
        bool returns;
        std::u16string last;    // expected last error
        std::u16string list;    // expected ErrorList
        // True when the call must leave the preloaded I4 777. False when it must have emptied the
        // result before the failing check.
        bool resultUntouched;
    };
    // The result is left alone when the first data parameter is of the wrong type, and emptied
    // when a later one is. EnumCert, ImportCertificate and EnumKeyContainers return false; the
    // others return true with only an error recorded. SetLog records its own "[token:2]" line.
    std::vector<Case> cases = {
        {u"Hash", {VariantHolder::i4(1), vh.wstr(u"1.2"), VariantHolder::i4(80)}, true,
         kWrongTypeLastError, kWrongTypeText + u"\n", true},
        {u"Sign", {VariantHolder::boolean(true), vh.wstr(u"c"), vh.wstr(u"p")}, true,
         kWrongTypeLastError, kWrongTypeText + u"\n", true},
        {u"Hash", {vh.blob("\xff\xfe"), vh.wstr(u"1.2"), VariantHolder::i4(80)}, true,
         kWrongTypeLastError, kWrongTypeText + u"\n", true},
        {u"Hash", {vh.wstr(u"abc"), VariantHolder::boolean(true), VariantHolder::i4(80)}, true,
         kWrongTypeLastError, kWrongTypeText + u"\n", false},
        {u"SignedSignatureTag", {vh.str("<a/>"), vh.wstr(u"a"), vh.wstr(u"c"), vh.wstr(u"p")}, true,
         kWrongTypeLastError, kWrongTypeText + u"\n", true},
        {u"VerifySign", {vh.wstr(u"d"), vh.wstr(u"s"), vh.wstr(u"c"), vh.wstr(u"75")}, true,
         kWrongTypeLastError, kWrongTypeText + u"\n", false},
        {u"CMSVerifySign",
         {vh.blob("msg"), VariantHolder::i4(1), vh.blob("data"), VariantHolder::i4(80),
          VariantHolder::empty()},
         true, wrongParam3, wrongParamLine, false},
        {u"CMSVerifySign",
         {vh.blob("msg"), VariantHolder::boolean(false), vh.blob("data"), vh.wstr(u"80"),
          VariantHolder::empty()},
         true, wrongParam5, wrongParamLine, false},
        {u"CMSVerifySign",
         {vh.wstr(u"msg"), VariantHolder::boolean(false), vh.blob("data"), VariantHolder::i4(80),
          VariantHolder::empty()},
         true, wrongParam2, wrongParamLine, false},
        {u"CMSSign",
         {vh.blob("d"), vh.wstr(u"c"), vh.wstr(u"p"), vh.wstr(u"0"), VariantHolder::boolean(false),
          VariantHolder::i4(1)},
         true, kWrongTypeLastError, kWrongTypeText + u"\n", false},
        {u"EnumCert", {VariantHolder::i4(3)}, false, kWrongTypeLastError, kWrongTypeText + u"\n",
         true},
        {u"ImportCertificate", {vh.wstr(u"/x.pem"), vh.str("y")}, false, kWrongTypeLastError,
         kWrongTypeText + u"\n", true},
        {u"EnumKeyContainers", {vh.str("name"), VariantHolder::boolean(false)}, false,
         kWrongTypeLastError, kWrongTypeText + u"\n", true},
        {u"EnumKeyContainers", {vh.wstr(u"name"), VariantHolder::i4(0)}, false,
         kWrongTypeLastError, kWrongTypeText + u"\n", true},
        {u"GetCertificateChain", {VariantHolder::i4(0)}, true, kWrongTypeLastError,
         kWrongTypeText + u"\n", false},
        {u"VerificationCertificate",
         {VariantHolder::i4(0), vh.wstr(u"b"), VariantHolder::empty(), VariantHolder::empty()}, true,
         kWrongTypeLastError, kWrongTypeText + u"\n", false},
        {u"GetPublicKey", {VariantHolder::empty()}, true, kWrongTypeLastError,
         kWrongTypeText + u"\n", false},
        {u"SetLog", {VariantHolder::i4(4)}, true, u" : unexpected error ( =).",
         u"[token:2] unexpected error\n", true},
        // The token methods keep the converter's text after the generic one.
        {u"PKCS11Init", {VariantHolder::i4(4)}, true, kWrongTypeLastError,
         kWrongTypeText + u"Invalid variant cast type\n", false},
    };
    // The loop variable is not const because call() takes the parameter vector by mutable
    // reference.
    for (Case& c : cases) {
        SCOPED_TRACE(Utf8(c.method));
        // Preloaded with I4 777 so that resultUntouched can be checked.
        _tVariant r = VariantHolder::i4(777);
        EXPECT_EQ(call(c.method, c.params, r), c.returns);
        if (c.resultUntouched) {
            EXPECT_EQ(r.vt, VTYPE_I4);
            EXPECT_EQ(r.value.i32, 777);
        } else {
            EXPECT_EQ(r.vt, VTYPE_EMPTY);
        }
        EXPECT_EQ(Utf8(lastError()), Utf8(c.last));
        EXPECT_EQ(Utf8(errorList()), Utf8(c.list));
    }
}

// With DoNotShowErrorMessage on, a new error still goes to the error list, but the last error
// keeps its earlier text.
TEST_F(ComponentTest, DoNotShowErrorMessageKeepsLastErrorButFillsErrorList) {
    std::vector<_tVariant> bad = {VariantHolder::i4(1), vh.wstr(u"1.2"), VariantHolder::i4(80)};
    _tVariant r = VariantHolder::empty();
    call(u"Hash", bad, r);
    ASSERT_EQ(lastError(), kWrongTypeLastError);
    // Clears the list so that only the next call's line is compared.
    errorList();

    _tVariant on = VariantHolder::boolean(true);
    ASSERT_TRUE(ext->SetPropVal(7, &on));
    std::vector<_tVariant> noProvider = {vh.wstr(u"abc"), vh.wstr(u"1.2.643.7.1.1.2.2"),
                                         VariantHolder::i4(80)};
    // This call fails for lack of a provider library; that error reaches the list but not the last
    // error.
    call(u"Hash", noProvider, r);
    EXPECT_EQ(lastError(), kWrongTypeLastError);
    EXPECT_EQ(errorList(), kNoProviderText + u"\n");

    // A refused result write records only the last error, so it changes nothing.
    ASSERT_TRUE(object->SetMemoryManager(&memory));
    // The GetVersion result cannot be allocated. Because the flag is still on, the last error
    // stays as it was and the list gets nothing.
    memory.failAllocations = true;
    std::vector<_tVariant> none;
    call(u"GetVersion", none, r);
    memory.failAllocations = false;
    EXPECT_EQ(lastError(), kWrongTypeLastError);
    EXPECT_EQ(errorList(), u"");
}

// Every listed method returns true, empties the result and records the no-provider error in both
// places, whatever its other parameters hold.
TEST_F(ComponentTest, CryptoMethodsWithoutProviderLibrary) {
    const std::u16string cert = u"MIIBszCCAWCgAwIBAgIUJ2n0";
    struct Case {
        const char16_t* method;
        std::vector<_tVariant> params;
    };
    std::vector<Case> cases = {
        {u"Hash", {vh.wstr(u"abc"), vh.wstr(u"1.2.643.7.1.1.2.2"), VariantHolder::i4(80)}},
        {u"Hash", {vh.blob("abc"), vh.wstr(u"1.2.643.7.1.1.2.2"), VariantHolder::i4(80)}},
        {u"Sign", {vh.wstr(u"abc"), vh.wstr(cert), vh.wstr(u"1234")}},
        {u"VerifySign", {vh.wstr(u"abc"), vh.wstr(u"c2ln"), vh.wstr(cert), VariantHolder::i4(80)}},
        {u"SignedSignatureTag", {vh.wstr(u"<a/>"), vh.wstr(u"a"), vh.wstr(cert), vh.wstr(u"1")}},
        {u"XadesTSign",
         {vh.wstr(u"<a Id='x'/>"), vh.wstr(u"a"), vh.wstr(u"1"), vh.wstr(cert), vh.wstr(u"1"),
          vh.wstr(u""), VariantHolder::boolean(true)}},
        {u"CMSSign",
         {vh.blob("data"), vh.wstr(cert), vh.wstr(u"1"), VariantHolder::i4(0),
          VariantHolder::boolean(true), VariantHolder::i4(1)}},
        {u"CMSVerifySign",
         {vh.blob("msg"), VariantHolder::boolean(true), vh.wstr(u"data"), VariantHolder::i4(80),
          VariantHolder::empty()}},
        {u"GetSignOIDFromCert", {vh.wstr(cert)}},
        {u"GetPublicKeyAlgorithmOIDFromCert", {vh.wstr(cert)}},
        {u"GetCertificateProperties", {vh.wstr(cert)}},
        {u"GetCertificateProperties", {vh.blob("0\x80")}},
        {u"GetCertificateChain", {vh.wstr(cert)}},
        {u"EnumCert", {vh.wstr(u"MY")}},
        {u"FindCertificate", {vh.wstr(u"01 02"), vh.wstr(u"CN=Test")}},
        {u"ImportCertificate", {vh.wstr(u"/nonexistent.pem"), vh.wstr(u"")}},
        {u"ImportCRu", {vh.wstr(u"/nonexistent.crl"), vh.wstr(u"CA")}},
        {u"GetParentalCertificate", {vh.wstr(u"01"), vh.wstr(u"CN=Test")}},
        {u"BindCertToStore", {vh.wstr(cert), vh.wstr(u"MY")}},
        {u"CertContainedInStore", {vh.wstr(cert), vh.wstr(u"MY")}},
        {u"GetCryptoProviderProperties", {vh.wstr(cert)}},
        {u"FindContainers", {VariantHolder::i4(80), vh.wstr(u""), vh.wstr(cert)}},
        {u"InstallCertificateToContainer",
         {VariantHolder::i4(80), vh.wstr(u""), vh.wstr(u"c"), vh.wstr(cert)}},
        {u"EnumCryptoProviders", {vh.wstr(u"old"), VariantHolder::i4(9)}},
        {u"GetNextAlgorithm",
         {VariantHolder::empty(), VariantHolder::empty(), VariantHolder::empty(),
          VariantHolder::empty()}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(Utf8(c.method));
        _tVariant r = VariantHolder::i4(777);
        EXPECT_TRUE(call(c.method, c.params, r));
        EXPECT_EQ(r.vt, VTYPE_EMPTY);
        EXPECT_EQ(Utf8(lastError()), Utf8(kNoProviderLastError));
        EXPECT_EQ(Utf8(errorList()), Utf8(kNoProviderText + u"\n"));
    }

    // ExportKey is a procedure.
    std::vector<_tVariant> p = {vh.wstr(u"01"), vh.wstr(u"CN=T"), vh.wstr(U16(tmp + "/key")),
                                VariantHolder::i4(0)};
    // ExportKey, the procedure at index 10, reports success, records the error and creates no key
    // file.
    EXPECT_TRUE(ext->CallAsProc(10, p.data(), 4));
    EXPECT_EQ(errorList(), kNoProviderText + u"\n");
    EXPECT_EQ(access((tmp + "/key").c_str(), F_OK), -1);
}

// The result is BOOL false, and the name parameter is written back with length 0, so a script that
// loops on true stops.
TEST_F(ComponentTest, EnumerationsEndWithoutProvider) {
    // A script loops while the answer is true: a failed step must end it.
    std::vector<_tVariant> p = {vh.wstr(u"previous"), VariantHolder::boolean(false)};
    _tVariant r = VariantHolder::empty();
    EXPECT_TRUE(call(u"EnumKeyContainers", p, r));
    EXPECT_EQ(r.vt, VTYPE_BOOL);
    EXPECT_FALSE(r.value.b);
    EXPECT_EQ(p[0].value.wstr.len, 0u);
    EXPECT_EQ(errorList(), kNoProviderText + u"\n");

    // The parameters of EnumCryptoProviders stay as they were.
    std::vector<_tVariant> q = {vh.wstr(u"old"), VariantHolder::i4(9)};
    // On the same failure EnumCryptoProviders empties only its result and writes nothing back into
    // its parameters.
    call(u"EnumCryptoProviders", q, r);
    EXPECT_EQ(r.vt, VTYPE_EMPTY);
    EXPECT_EQ(TextOf(q[0]), u"old");
    EXPECT_EQ(q[1].value.i32, 9);
}

TEST_F(ComponentTest, MethodsThatSucceedWithoutProvider) {
    std::vector<_tVariant> none;
    _tVariant r = VariantHolder::empty();
    // Listing providers needs no provider library: it answers a JSON object with an empty
    // "providers" array.
    EXPECT_TRUE(call(u"GetListCryptoProviders", none, r));
    EXPECT_EQ(TextOf(r), u"{\n    \"providers\": []\n}");

    // Not built: the page is told so instead of being handed an empty success.
    const std::u16string unsupported =
        u"Метод CreateContainerAndRequestCertificate не поддерживается: "
        u"используйте CreateContainer и CreateRequestCertificate";
    r = VariantHolder::i4(3);
    // The call returns false, empties the result and puts the same message in the error list and
    // inside the last error.
    EXPECT_FALSE(call(u"CreateContainerAndRequestCertificate", none, r));
    EXPECT_EQ(r.vt, VTYPE_EMPTY);
    EXPECT_EQ(Utf8(errorList()), Utf8(unsupported + u"\n"));
    EXPECT_NE(lastError().find(unsupported), std::u16string::npos) << Utf8(lastError());
    r = VariantHolder::empty();

    std::vector<_tVariant> empty = {vh.wstr(u""), vh.wstr(u"MY")};
    r = VariantHolder::empty();
    // An empty certificate text yields BOOL false rather than the no-provider error.
    EXPECT_TRUE(call(u"CertContainedInStore", empty, r));
    EXPECT_EQ(r.vt, VTYPE_BOOL);
    EXPECT_FALSE(r.value.b);

    // Without a provider library no provider object can be built.
    std::vector<_tVariant> container = {VariantHolder::i4(80), vh.wstr(u""), vh.wstr(u"c")};
    r = VariantHolder::i4(3);
    // Returns true with EMPTY, and the list holds the system cryptography error with nothing after
    // "0x".
    EXPECT_TRUE(call(u"GetCetificateFromContainer", container, r));
    EXPECT_EQ(r.vt, VTYPE_EMPTY);
    EXPECT_EQ(errorList(), u"Системная криптографическая ошибка - 0x.\n");

    std::vector<_tVariant> deinit;
    r = VariantHolder::empty();
    // PKCS11Deinit succeeds with BOOL true even though nothing was initialized.
    EXPECT_TRUE(call(u"PKCS11Deinit", deinit, r));
    EXPECT_EQ(r.vt, VTYPE_BOOL);
    EXPECT_TRUE(r.value.b);

    std::vector<_tVariant> verify = {vh.wstr(u"a"), vh.wstr(u"b"), VariantHolder::empty(),
                                     VariantHolder::empty()};
    r = VariantHolder::i4(5);
    // Two text parameters and two EMPTY records make the call return false, with the result still
    // I4 5.
    EXPECT_FALSE(call(u"VerificationCertificate", verify, r));
    EXPECT_EQ(r.vt, VTYPE_I4);
}

// Failures of the certificate-request library make the call return false, empty the result and add
// one line to the error list. That line starts with the request library's prefix, and the last
// error stays as it was.
TEST_F(ComponentTest, CertificateRequestFailuresGoToErrorListOnly) {
    const std::u16string prefix = u"Дополнительный криптографический функционал : ";
    struct Case {
        const char16_t* method;
        std::vector<_tVariant> params;
        std::u16string line;
    };
    std::vector<Case> cases = {
        {u"CreateContainer", {VariantHolder::i4(1), VariantHolder::i4(65536)},
         prefix + u"Неправильное использование параметров\n"},
        {u"CreateContainer", {vh.wstr(u"box"), VariantHolder::i4(65536)},
         prefix + u"Некорректный дескриптор криптобиблиотеки\n"},
        {u"CreateContainer", {vh.str("box"), VariantHolder::i4(0)},
         prefix + u"Некорректный дескриптор криптобиблиотеки\n"},
        {u"CreateRequestCertificate", {vh.wstr(u"d"), vh.wstr(u"c"), vh.wstr(u"/tmp/out")},
         prefix + u"Неправильное использование параметров\n"},
        {u"CreateRequestCertificate",
         {vh.wstr(u"d"), vh.wstr(u"c"), VariantHolder::i4(2), VariantHolder::i4(0)},
         prefix + u"Неправильное использование параметров\n"},
        {u"CreateRequestCertificate",
         {vh.wstr(u"CertAttrs:{}"), vh.wstr(u"c"), vh.wstr(U16(tmp + "/req.pem")),
          VariantHolder::i4(0)},
         prefix + u"Некорректный дескриптор криптобиблиотеки\n"},
        {u"BindCertToContainerAndSystemStore", {vh.wstr(u"/c.cer"), vh.wstr(u"c")},
         prefix + u"Неправильное использование параметров\n"},
        {u"BindCertToContainerAndSystemStore",
         {vh.wstr(u"/c.cer"), vh.wstr(u"c"), VariantHolder::i4(1)},
         prefix + u"Некорректный дескриптор криптобиблиотеки\n"},
    };
    // Taken once before the loop; every case must leave the last error equal to it.
    const std::u16string before = lastError();
    for (Case& c : cases) {
        SCOPED_TRACE(Utf8(c.method));
        _tVariant r = VariantHolder::i4(1);
        EXPECT_FALSE(call(c.method, c.params, r));
        EXPECT_EQ(r.vt, VTYPE_EMPTY);
        EXPECT_EQ(Utf8(errorList()), Utf8(c.line));
        EXPECT_EQ(lastError(), before);
    }
}

// CreateCryptoManager stores the name and type and resets the OID map to its default single empty
// pair, discarding "<a> <b>".
TEST_F(ComponentTest, CreateCryptoManagerSetsProviderProperties) {
    std::vector<_tVariant> p = {vh.wstr(u"Provider"), vh.wstr(u""), VariantHolder::i4(80)};
    _tVariant oid = vh.wstr(u"<a> <b>");
    ASSERT_TRUE(ext->SetPropVal(5, &oid));
    EXPECT_TRUE(ext->CallAsProc(28, p.data(), 3));
    _tVariant r = VariantHolder::empty();
    ext->GetPropVal(3, &r);
    EXPECT_EQ(r.value.i32, 80);
    ext->GetPropVal(2, &r);
    EXPECT_EQ(TextOf(r), u"Provider");
    ext->GetPropVal(5, &r);
    EXPECT_EQ(TextOf(r), u"<> <>\n");

    // A wrongly typed parameter changes nothing.
    std::vector<_tVariant> bad = {VariantHolder::i4(1), vh.wstr(u""), VariantHolder::i4(75)};
    // The first parameter is I4 where text is required, so the procedure returns false and the
    // type stays 80.
    EXPECT_FALSE(ext->CallAsProc(28, bad.data(), 3));
    ext->GetPropVal(3, &r);
    EXPECT_EQ(r.value.i32, 80);

    // An unsafe provider path is refused and recorded.
    std::vector<_tVariant> unsafe = {vh.wstr(u"P"), vh.wstr(u"lib/relative.so"),
                                     VariantHolder::i4(75)};
    // A relative library path is refused and named in the error list, again without changing the
    // type.
    EXPECT_FALSE(ext->CallAsProc(28, unsafe.data(), 3));
    EXPECT_NE(errorList().find(u"lib/relative.so"), std::u16string::npos);
    ext->GetPropVal(3, &r);
    EXPECT_EQ(r.value.i32, 80);
}

TEST_F(ComponentTest, VersionOsAndTempFolder) {
    std::vector<_tVariant> none;
    _tVariant r = VariantHolder::empty();
    EXPECT_TRUE(call(u"GetVersion", none, r));
    EXPECT_EQ(TextOf(r), u"3.1.3.15");
    EXPECT_EQ(memory.sizeOf(r.value.wstr.ptr), 18u);

    struct utsname names;
    uname(&names);
    r = VariantHolder::empty();
    EXPECT_TRUE(call(u"GetOSVersion", none, r));
    // The OS version is "Linux ", the machine name, a newline, then uname's version text.
    EXPECT_EQ(Utf8(TextOf(r)), std::string("Linux ") + names.machine + "\n" + names.version);

    r = VariantHolder::empty();
    EXPECT_TRUE(call(u"GetTempFolder", none, r));
    // Under sudo the folder is the served user's, made where that user may make it: the test's
    // TMPDIR is the host's own, so in the system's.
    const loader::ServedAccount served = loader::servedAccount();
    // The folder is named "QZEXT" plus the process id. It sits under the test's TMPDIR, or under
    // /tmp when the host runs under sudo. The checks that follow require a real directory with
    // mode 0700 owned by the served user.
    std::string folder = (served.sudo ? std::string("/tmp") : tmp) + "/QZEXT" + std::to_string(getpid());
    EXPECT_EQ(Utf8(TextOf(r)), folder);
    struct stat st;
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, served.uid);

    r = VariantHolder::empty();
    // With no error yet recorded, GetLastError returns PWSTR with a null pointer.
    EXPECT_TRUE(call(u"GetLastError", none, r));
    EXPECT_EQ(r.vt, VTYPE_PWSTR);
    EXPECT_EQ(r.value.wstr.ptr, nullptr);
}

TEST_F(ComponentTest, ResultsNeedTheMemoryManager) {
    IComponentBase* bare = nullptr;
    MartenLibrary::get().create(u"Marten", &bare);
    ILanguageExtenderBase* e = bare;
    _tVariant r = VariantHolder::i4(1);
    // Without a memory manager GetVersion still returns true, but its result stays EMPTY, and the
    // failure is kept as the last error.
    EXPECT_TRUE(e->CallAsFunc(33, &r, nullptr, 0));  // GetVersion
    EXPECT_EQ(r.vt, VTYPE_EMPTY);
    EXPECT_EQ(e->GetMethodName(1, 0), nullptr);
    // The last error is kept all the same; read it once a manager is given.
    bare->SetMemoryManager(&memory);
    _tVariant last = VariantHolder::empty();
    e->CallAsFunc(32, &last, nullptr, 0);
    // The last error given afterwards is the "result not written" text from the GetVersion call.
    EXPECT_EQ(TextOf(last), kResultNotWritten);
    MartenLibrary::get().destroy(&bare);
}

TEST_F(ComponentTest, TempFolderThatIsNotOurs) {
    // A file squatting on the per-process folder name is not accepted.
    std::string squatter = tmp + "/sq";
    // The folder is made 0700 and handed to the served user below, so it is a folder the component
    // may use.
    mkdir(squatter.c_str(), 0700);
    std::string name = squatter + "/QZEXT" + std::to_string(getpid());
    // A regular file under the per-process name means the component cannot create its folder
    // there.
    std::ofstream(name) << "x";
    // The user's own folder under sudo, reached through the test's, so it is not passed over for
    // the system's.
    chmod(tmp.c_str(), 0711);
    test_support::giveToServedUser(squatter);
    // TMPDIR is changed before the second object is made and called, so its temporary folder is
    // looked for under the squatter's folder.
    setenv("TMPDIR", squatter.c_str(), 1);
    IComponentBase* other = nullptr;
    MartenLibrary::get().create(u"Marten", &other);
    other->SetMemoryManager(&memory);
    ILanguageExtenderBase* e = other;
    _tVariant r = VariantHolder::i4(1);
    // GetTempFolder returns false with EMPTY, and the last error is the "result not written" text.
    EXPECT_FALSE(e->CallAsFunc(27, &r, nullptr, 0));
    EXPECT_EQ(r.vt, VTYPE_EMPTY);
    _tVariant last = VariantHolder::empty();
    e->CallAsFunc(32, &last, nullptr, 0);
    EXPECT_EQ(TextOf(last), kResultNotWritten);
    MartenLibrary::get().destroy(&other);
}

TEST_F(ComponentTest, SetLogWritesFramedLines) {
    const std::string page = pageFolder(tmp);
    std::string path = page + "/component.log";
    std::vector<_tVariant> start = {vh.wstr(U16(path))};
    _tVariant r = VariantHolder::i4(3);
    // SetLog returns true and leaves the result I4 3: it writes no result.
    EXPECT_TRUE(call(u"SetLog", start, r));
    EXPECT_EQ(r.vt, VTYPE_I4);  // no result written

    // A token method logs its name through the same file.
    std::vector<_tVariant> init = {vh.wstr(u"{}")};
    call(u"PKCS11Init", init, r);
    errorList();

    std::vector<_tVariant> stop = {vh.wstr(u"")};
    EXPECT_TRUE(call(u"SetLog", stop, r));
    std::string content = ReadFile(path);
    // The log has a start line with the date and time, "Meth" plus the method name, then that
    // method's own lines with page text percent-encoded. The end line is written when an empty
    // path stops the log.
    std::regex format(
        "----------log started \\d{4}-\\d{2}-\\d{2}::\\d{2}:\\d{2}:\\d{2}------------\n"
        "MethPKCS11Init\n"
        "try to init pcks11 with %0A%7B%7D\n"
        "Ошибка криптографииСистемная криптографическая ошибка - 0x1\n"
        "----------log ended------------\n");
    EXPECT_TRUE(std::regex_match(content, format)) << content;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // A log the component creates has mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Without a log, an empty path (or VOID) does nothing.
    std::vector<_tVariant> voidParam = {VariantHolder::empty()};
    // With no log open, a VOID or empty path does nothing, writes no file and records no error.
    EXPECT_TRUE(call(u"SetLog", voidParam, r));
    EXPECT_TRUE(call(u"SetLog", stop, r));
    EXPECT_EQ(ReadFile(path), content);
    EXPECT_EQ(errorList(), u"");
}

// Token methods differ in what they log: PKCS11GetSupportedBackends writes nothing,
// PKCS11CreateCSR only its name, and PKCS11Init its name, its input and its error.
TEST_F(ComponentTest, TokenMethodsLogAsTheirEntriesSay) {
    const std::string page = pageFolder(tmp);
    std::string path = page + "/token.log";
    std::vector<_tVariant> start = {vh.wstr(U16(path))};
    _tVariant r = VariantHolder::i4(3);
    ASSERT_TRUE(call(u"SetLog", start, r));
    std::vector<_tVariant> none;
    EXPECT_TRUE(call(u"PKCS11GetSupportedBackends", none, r));  // logs nothing
    std::vector<_tVariant> csr(5, vh.wstr(u""));
    EXPECT_TRUE(call(u"PKCS11CreateCSR", csr, r));  // its name, not its error
    EXPECT_FALSE(errorList().empty());
    std::vector<_tVariant> init = {vh.wstr(u"{}")};
    EXPECT_TRUE(call(u"PKCS11Init", init, r));  // its name and its error
    errorList();
    std::vector<_tVariant> stop = {vh.wstr(u"")};
    EXPECT_TRUE(call(u"SetLog", stop, r));
    std::regex format(
        "----------log started [^\n]*\n"
        "MethPKCS11CreateCSR\n"
        "MethPKCS11Init\n"
        "try to init pcks11 with %0A%7B%7D\n"
        "Ошибка криптографииСистемная криптографическая ошибка - 0x1\n"
        "----------log ended------------\n");
    const std::string content = ReadFile(path);
    EXPECT_TRUE(std::regex_match(content, format)) << content;
}

TEST_F(ComponentTest, SetLogSwitchesFilesAndRefusesMissingFolders) {
    const std::string page = pageFolder(tmp);
    std::string first = page + "/first.log";
    std::string second = page + "/second.log";
    std::vector<_tVariant> a = {vh.wstr(U16(first))};
    std::vector<_tVariant> b = {vh.wstr(U16(second))};
    std::vector<_tVariant> missing = {vh.wstr(U16(page + "/no/such/folder/x.log"))};
    std::vector<_tVariant> stop = {vh.wstr(u"")};
    _tVariant r = VariantHolder::empty();
    // Switching to b leaves a with its start line only: no end line is written there. Stopping
    // then ends b.
    call(u"SetLog", a, r);
    call(u"SetLog", b, r);
    call(u"SetLog", stop, r);
    const std::string firstContent = ReadFile(first);
    EXPECT_EQ(std::count(firstContent.begin(), firstContent.end(), '\n'), 1);
    EXPECT_EQ(firstContent.find("ended"), std::string::npos);
    EXPECT_NE(ReadFile(second).find("----------log ended------------\n"), std::string::npos);

    // A folder that is not there is refused with its reason; the log in place goes on.
    call(u"SetLog", a, r);
    // The missing folder is refused with a "[token:2]" line while the call still returns true. No
    // folder is created, and the first log stays open until stop.
    EXPECT_TRUE(call(u"SetLog", missing, r));
    const std::u16string errors = errorList();
    EXPECT_NE(errors.find(u"[token:2] the folder of " + U16(page) + u"/no/such/folder/x.log does not exist"),
              std::u16string::npos)
        << std::string(errors.begin(), errors.end());
    EXPECT_TRUE(call(u"SetLog", stop, r));
    EXPECT_EQ(access((page + "/no").c_str(), F_OK), -1);
    EXPECT_NE(ReadFile(first).find("----------log ended------------\n"), std::string::npos);
}

// A log that cannot be begun (its first line meets a file-size limit, as on a full disk) is refused
// with the reason and leaves no file; once the line fits, SetLog again begins it.
TEST_F(ComponentTest, SetLogSaysWhenTheLogCannotBeBegun) {
    const std::string page = pageFolder(tmp);
    const std::string path = page + "/full.log";
    std::vector<_tVariant> start = {vh.wstr(U16(path))};
    std::vector<_tVariant> stop = {vh.wstr(u"")};
    _tVariant r = VariantHolder::empty();
    {
        // A 10-byte file-size limit holds during this call only, so the start line cannot be
        // written. SetLog still returns true, records the reason and leaves no file behind.
        const test_support::FileSizeLimit limit(10);
        ASSERT_TRUE(limit.set());
        EXPECT_TRUE(call(u"SetLog", start, r));
    }
    const std::u16string errors = errorList();
    EXPECT_NE(errors.find(u"[token:2] the log " + U16(path) + u" cannot be begun: File too large"),
              std::u16string::npos)
        << Utf8(errors);
    EXPECT_EQ(access(path.c_str(), F_OK), -1);

    // With the limit gone the same path begins, and then ends, a log holding only its start and
    // end lines.
    EXPECT_TRUE(call(u"SetLog", start, r));
    EXPECT_EQ(errorList(), u"");
    EXPECT_TRUE(call(u"SetLog", stop, r));
    EXPECT_TRUE(std::regex_match(ReadFile(path), std::regex("----------log started [^\n]*\n"
                                                            "----------log ended------------\n")))
        << ReadFile(path);

    // A file there that no log of ours began is left as it is, and the page hears why.
    const std::string note = page + "/note.txt";
    std::ofstream(note) << "mine\n";
    std::vector<_tVariant> other = {vh.wstr(U16(note))};
    // An existing file without our start line is not written to. The refusal names it, and under
    // sudo the wording differs because the file belongs to root.
    EXPECT_TRUE(call(u"SetLog", other, r));
    // (Under sudo the file is root's, and the served user's refusal says so.)
    const std::u16string noted = errorList();
    EXPECT_NE(noted.find(loader::servedAccount().sudo ? u"note.txt" : u"note.txt is not a log this component began"),
              std::u16string::npos)
        << Utf8(noted);
    EXPECT_EQ(ReadFile(note), "mine\n");
}

// A host runs in a folder of its own: a relative path names no folder the page chose, whether the
// host's folder holds one by that name or not.
TEST_F(ComponentTest, SetLogRefusesRelativePaths) {
    const std::string page = pageFolder(tmp);
    ASSERT_EQ(mkdir((page + "/rel").c_str(), 0755), 0);
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    const std::string kept = here;
    // The working folder moves into the page folder so that each relative name could resolve to a
    // real place there, rel/ included.
    ASSERT_EQ(chdir(page.c_str()), 0);
    std::string first = page + "/first.log";
    std::vector<_tVariant> a = {vh.wstr(U16(first))};
    std::vector<_tVariant> stop = {vh.wstr(u"")};
    _tVariant r = VariantHolder::empty();
    call(u"SetLog", a, r);
    for (const char16_t* text : {u"rel/x.log", u"./x.log", u"x.log", u"../x.log"}) {
        std::vector<_tVariant> relative = {vh.wstr(text)};
        // Each relative path is refused with its own message, the call still returns true, and the
        // earlier log keeps running.
        EXPECT_TRUE(call(u"SetLog", relative, r));
        const std::u16string errors = errorList();
        EXPECT_NE(errors.find(u"[token:2] The path " + std::u16string(text) +
                              u" is relative: it does not say which folder it is in"),
                  std::u16string::npos)
            << Utf8(errors);
    }
    EXPECT_TRUE(call(u"SetLog", stop, r));
    ASSERT_EQ(chdir(kept.c_str()), 0);
    EXPECT_EQ(access((page + "/rel/x.log").c_str(), F_OK), -1);
    EXPECT_EQ(access((page + "/x.log").c_str(), F_OK), -1);
    // The log in place went on until it was stopped.
    EXPECT_NE(ReadFile(first).find("----------log ended------------\n"), std::string::npos);
}

// Every page-named file the component reads or writes is refused when its path is relative: the
// host stands in a folder no page chose, so such a path names no file the page meant.
TEST_F(ComponentTest, PageNamedFilesRefuseRelativePaths) {
    ASSERT_EQ(mkdir((tmp + "/rel").c_str(), 0755), 0);
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    const std::string kept = here;
    ASSERT_EQ(chdir(tmp.c_str()), 0);
    // "~/key" is refused as relative too: the tilde is not expanded. Both ExportKey and
    // CreateRequestCertificate must record the refusal.
    for (const char16_t* text : {u"rel/key", u"./key", u"../key", u"~/key"}) {
        SCOPED_TRACE(Utf8(text));
        const std::u16string refusal =
            u"The path " + std::u16string(text) + u" is relative: it does not say which folder it is in";
        errorList();
        std::vector<_tVariant> exportKey = {vh.wstr(u"01"), vh.wstr(u"CN=T"), vh.wstr(text), VariantHolder::i4(0)};
        ext->CallAsProc(10, exportKey.data(), 4);
        EXPECT_NE(errorList().find(refusal), std::u16string::npos);
        std::vector<_tVariant> request = {vh.wstr(u"CertAttrs:{}"), vh.wstr(u"c"), vh.wstr(text), VariantHolder::i4(0)};
        _tVariant r = VariantHolder::empty();
        call(u"CreateRequestCertificate", request, r);
        EXPECT_NE(errorList().find(refusal), std::u16string::npos);
    }
    ASSERT_EQ(chdir(kept.c_str()), 0);
    // After the working folder is restored, none of the relative targets may exist under the
    // temporary folder.
    for (const char* name : {"/rel/key", "/key", "/../key"})
        EXPECT_EQ(access((tmp + name).c_str(), F_OK), -1) << name;
}

TEST_F(ComponentTest, SetLogDoesNotFollowSymbolicLinks) {
    const std::string page = pageFolder(tmp);
    std::string target = page + "/victim";
    std::ofstream(target) << "precious\n";
    std::string link = page + "/link.log";
    // link.log points at another file. After SetLog and stop, the target's content must be
    // unchanged.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    pageFolder(tmp);
    std::vector<_tVariant> p = {vh.wstr(U16(link))};
    _tVariant r = VariantHolder::empty();
    EXPECT_TRUE(call(u"SetLog", p, r));
    std::vector<_tVariant> stop = {vh.wstr(u"")};
    call(u"SetLog", stop, r);
    EXPECT_EQ(ReadFile(target), "precious\n");
}

TEST_F(ComponentTest, SetLogIgnoresWhatIsNotARegularFile) {
    const std::string page = pageFolder(tmp);
    // Nobody reads the FIFO: a blocking open would hang the host.
    std::string fifo = page + "/fifo.log";
    // Nothing opens the FIFO for reading, so a blocking open for writing would never return. The
    // calls must return, and the refusal must reach the error list.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pageFolder(tmp);
    std::vector<_tVariant> p = {vh.wstr(U16(fifo))};
    _tVariant r = VariantHolder::empty();
    EXPECT_TRUE(call(u"SetLog", p, r));
    std::vector<_tVariant> stop = {vh.wstr(u"")};
    EXPECT_TRUE(call(u"SetLog", stop, r));
    // A log that takes no start line is refused to the page at once, saying why.
    const std::u16string why = loader::servedAccount().sudo ? u"fifo.log cannot be written as a log by "
                                                            : u"fifo.log is not a log this component began";
    EXPECT_NE(errorList().find(why), std::u16string::npos);
}

TEST_F(ComponentTest, SetLogWritesOnlyToItsOwnLogs) {
    const std::string page = pageFolder(tmp);
    // Files the user did not ask for are never written: a shell start-up
    // file, one reached through a hard link, one of ours without a marker.
    const std::string rc = page + "/.bashrc";
    std::ofstream(rc) << "export PATH=/usr/bin\n";
    const std::string hard = page + "/hard.log";
    ASSERT_EQ(link(rc.c_str(), hard.c_str()), 0);
    const std::string empty = page + "/empty.log";
    std::ofstream{empty};
    pageFolder(tmp);
    _tVariant r = VariantHolder::empty();
    std::vector<_tVariant> stop = {vh.wstr(u"")};
    // The candidates are a shell start-up file, a hard link to it and an empty file. Each gets a
    // SetLog, a token call that would log page text, and a stop; each must keep its exact earlier
    // content.
    for (const std::string& path : {rc, hard, empty}) {
        SCOPED_TRACE(path);
        const std::string before = ReadFile(path);
        std::vector<_tVariant> p = {vh.wstr(U16(path))};
        EXPECT_TRUE(call(u"SetLog", p, r));
        std::vector<_tVariant> slot = {vh.wstr(u"rutoken:$(id>/page/x)")};
        call(u"PKCS11GetTokenInfo", slot, r);
        EXPECT_TRUE(call(u"SetLog", stop, r));
        EXPECT_EQ(ReadFile(path), before);
    }
    errorList();

    // A log this component began is appended to, keeping its mode; page
    // text in it is quoted so that the line is inert to a shell or a browser.
    const std::string own = page + "/own.log";
    std::vector<_tVariant> p = {vh.wstr(U16(own))};
    EXPECT_TRUE(call(u"SetLog", p, r));
    EXPECT_TRUE(call(u"SetLog", stop, r));
    // Once our log exists, its mode is changed to 0640, and appending to it must keep that mode.
    chmod(own.c_str(), 0640);
    EXPECT_TRUE(call(u"SetLog", p, r));
    std::vector<_tVariant> slot = {vh.wstr(u"rutoken:$(id>/page/x)<b>`id`")};
    call(u"PKCS11GetTokenInfo", slot, r);
    EXPECT_TRUE(call(u"SetLog", stop, r));
    errorList();
    const std::string content = ReadFile(own);
    // The page text as the log must hold it: "$", "(", ")", "<", ">" and "`" are percent-encoded.
    // The loop below then checks that none of those characters appears raw anywhere in the file.
    const std::string quoted = "rutoken:%24%28id%3E/page/x%29%3Cb%3E%60id%60";
    EXPECT_NE(content.find(quoted), std::string::npos) << content;
    for (char c : std::string("$`<>()"))
        EXPECT_EQ(content.find(c), std::string::npos) << c << " in " << content;
    EXPECT_EQ(content.rfind("----------log started ", 0), 0u);
    // A started log that was ended and then appended to shows an end line directly followed by a
    // new start line.
    EXPECT_NE(content.find("------------\n----------log ended------------\n----------log started "),
              std::string::npos)
        << content;
    struct stat st;
    ASSERT_EQ(stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Removed between two lines: the writer begins a new log with a start line.
    EXPECT_TRUE(call(u"SetLog", p, r));
    // The file is removed while the log is open. The next line begins a fresh file with its own
    // start line, and that file is ended normally.
    ASSERT_EQ(unlink(own.c_str()), 0);
    call(u"PKCS11GetTokenInfo", slot, r);
    EXPECT_TRUE(call(u"SetLog", stop, r));
    errorList();
    const std::string again = ReadFile(own);
    EXPECT_EQ(again.rfind("----------log started ", 0), 0u) << again;
    EXPECT_NE(again.find(quoted), std::string::npos) << again;
    const std::string ended = "----------log ended------------\n";
    EXPECT_TRUE(again.size() > ended.size() && again.compare(again.size() - ended.size(), ended.size(), ended) == 0)
        << again;
}

TEST_F(ComponentTest, XmlMethodsThroughTheXmlLayer) {
    // The input holds a namespace declaration, a comment and extra spaces between attributes, so
    // the canonical forms differ visibly.
    const std::u16string doc = u"<a xmlns:x=\"urn:x\"><!--c--><b  y=\"1\"   x:z=\"2\"/></a>";
    struct Case {
        const char16_t* method;
        std::vector<_tVariant> params;
        std::u16string text;  // expected result; empty: the call records an error
        std::u16string last;
        std::u16string list;
    };
    const std::u16string badDocument = u"XML документ : Ошибка в формате XML документа  ( =5).";
    // The second and third c14n_body parameters select the output. With (1, 0) the namespace moves
    // onto b and the comment is dropped; with (0, 1) the comment is kept. A third value such as 3
    // writes no result, and text where an I4 is due is the wrong-type error.
    std::vector<Case> cases = {
        {u"c14n_body", {vh.wstr(doc), VariantHolder::i4(1), VariantHolder::i4(0)},
         u"<a><b xmlns:x=\"urn:x\" y=\"1\" x:z=\"2\"></b></a>", u"", u""},
        {u"c14n_body", {vh.wstr(doc), VariantHolder::i4(0), VariantHolder::i4(1)},
         u"<a xmlns:x=\"urn:x\"><!--c--><b y=\"1\" x:z=\"2\"></b></a>", u"", u""},
        {u"c14n_body", {vh.wstr(doc), VariantHolder::i4(3), VariantHolder::i4(0)}, u"",
         kResultNotWritten, u""},
        {u"c14n_body", {vh.wstr(doc), vh.wstr(u"1"), VariantHolder::i4(0)}, u"",
         kWrongTypeLastError, kWrongTypeText + u"\n"},
        {u"C14N", {vh.wstr(u""), vh.wstr(u"//*")}, u"", badDocument,
         u"Ошибка в формате XML документа \n"},
        {u"C14N", {vh.wstr(doc), vh.wstr(u"//nothing")}, u"", kResultNotWritten, u""},
        // TransformSMEV says what the parser found wrong.
        {u"TransformSMEV", {vh.wstr(u"<a><b")}, u"",
         u"XML документ : Ошибка в формате XML документа (Couldn't find end of Start Tag b line 1) ( =5).",
         u"Ошибка в формате XML документа (Couldn't find end of Start Tag b line 1)\n"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(Utf8(c.method));
        _tVariant r = VariantHolder::i4(1);
        // Every XML call returns true, even those that only record an error and leave the result
        // EMPTY.
        EXPECT_TRUE(call(c.method, c.params, r));
        if (c.text.empty()) {
            EXPECT_EQ(r.vt, VTYPE_EMPTY);
        } else {
            EXPECT_EQ(Utf8(TextOf(r)), Utf8(c.text));
        }
        EXPECT_EQ(Utf8(lastError()), Utf8(c.last));
        EXPECT_EQ(Utf8(errorList()), Utf8(c.list));
    }

    std::vector<_tVariant> digest = {vh.wstr(u"q83v")};
    _tVariant r = VariantHolder::empty();
    // SignedInfo places the given digest text as element content and refers to "#body".
    EXPECT_TRUE(call(u"SignedInfo", digest, r));
    std::string signedInfo = Utf8(TextOf(r));
    EXPECT_NE(signedInfo.find("SignedInfo"), std::string::npos);
    EXPECT_NE(signedInfo.find(">q83v<"), std::string::npos);
    EXPECT_NE(signedInfo.find("#body"), std::string::npos);
}
