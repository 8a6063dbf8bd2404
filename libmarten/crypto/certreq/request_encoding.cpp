// Subject name, extensions and attributes of a certificate request, encoded
// by the provider.

#include "crypto/certreq/request_encoding.h"

#include <cstring>
#include <sstream>

#include "crypto/certreq/library.h"
#include "crypto/certreq/provider_kinds.h"
#include "crypto/certreq/request_time.h"

namespace certreq {

// The first call asks for the size and the second fills the buffer. A failure or a size of 0 from
// either gives 113, and the buffer is cut to the size the second call reports.
Bytes EncodeCspObject(const char* structType, const void* structure) {
    const auto encode = State().fn.CryptEncodeObject;
    DWORD size = 0;
    if (!encode(kCertEncoding, structType, structure, nullptr, &size) || size == 0) Fail(113);
    Bytes out(size);
    if (!encode(kCertEncoding, structType, structure, out.data(), &size) || size == 0) Fail(113);
    out.resize(size);
    return out;
}

namespace {

// Multibyte texts that must stay alive while the provider encodes.
struct TextPool {
    // Each text sits behind its own unique_ptr so its characters keep their address as the vector
    // grows. A moved short std::string can carry its characters to a new place, which would leave
    // earlier pointers dangling.
    std::vector<std::unique_ptr<std::string>> texts;
    char* add(std::string s) {
        texts.push_back(std::make_unique<std::string>(std::move(s)));
        // The pointer is writable because the CryptoAPI structures take char*; it stays valid as
        // long as the pool does.
        return &(*texts.back())[0];
    }
};

bool IsNumericIdentifier(const std::string& oid) {
    return oid == "1.2.643.100.1" || oid == "1.2.643.3.131.1.1" || oid == "1.2.643.100.3" ||
           oid == "1.2.643.100.4";
}

CERT_RDN_ATTR NameAttribute(const DescriptionPair& pair, const std::string& oid, unsigned flags,
                      TextPool& pool) {
    CERT_RDN_ATTR a{pool.add(oid), CERT_RDN_UTF8_STRING, {}};
    DWORD type = CERT_RDN_UTF8_STRING;
    // A numeric string is used only when flag bit 0x4000000 is set and the OID is one of the four.
    // Country gets a printable string, e-mail address an IA5 string, and everything else UTF-8.
    if ((flags & 0x4000000) && IsNumericIdentifier(oid))
        type = CERT_RDN_NUMERIC_STRING;
    else if (oid == szOID_COUNTRY_NAME)
        type = CERT_RDN_PRINTABLE_STRING;
    else if (oid == szOID_RSA_emailAddr)
        type = CERT_RDN_IA5_STRING;
    a.dwValueType = type;
    // A UTF-8 value is the wide text's own bytes (size × sizeof(wchar_t)) pointing into
    // pair.value, so the pair must outlive the encoding. Other types get a code-page copy kept in
    // the pool.
    if (type == CERT_RDN_UTF8_STRING) {
        a.Value = {DWORD(pair.value.size() * sizeof(wchar_t)),
                   reinterpret_cast<uint8_t*>(const_cast<wchar_t*>(pair.value.data()))};
    } else {
        std::string value = WideToCodePage(pair.value);
        DWORD length = DWORD(value.size());
        a.Value = {length, reinterpret_cast<uint8_t*>(pool.add(std::move(value)))};
    }
    return a;
}

// The value is moved into `values` and the extension points at its bytes, so `values` must outlive
// the encoding of the extension list.
CERT_EXTENSION MakeExtension(TextPool& pool, const char* oid, bool critical, Bytes value,
                        std::vector<Bytes>& values) {
    values.push_back(std::move(value));
    return CERT_EXTENSION{pool.add(oid), critical ? 1 : 0,
                     {DWORD(values.back().size()), values.back().data()}};
}

// Encodes a standalone UTF-8 name value; it is used for the CPS qualifier texts and the SignTool
// extension.
Bytes Utf8Text(const std::wstring& text) {
    CERT_NAME_VALUE v{CERT_RDN_UTF8_STRING, {DWORD(text.size() * sizeof(wchar_t)),
                             reinterpret_cast<uint8_t*>(const_cast<wchar_t*>(text.data()))}};
    return EncodeCspObject(X509_NAME_VALUE, &v);
}

Bytes PolicyList(const std::vector<std::wstring>& oids, const std::vector<DescriptionPair>* pairs,
                 TextPool& pool) {
    // With pairs, each key is a policy OID and its value becomes one CPS qualifier, so
    // <1.2.3=Text> gives policy 1.2.3 with one qualifier holding Text. Without pairs, the OIDs
    // alone make policies with no qualifiers.
    const size_t n = pairs ? pairs->size() : oids.size();
    std::vector<CERT_POLICY_INFO> policies(n);
    std::vector<CERT_POLICY_QUALIFIER_INFO> qualifiers(n);
    std::vector<Bytes> texts(n);
    for (size_t i = 0; i < n; ++i) {
        policies[i].pszPolicyIdentifier = pool.add(WideToCodePage(pairs ? (*pairs)[i].key : oids[i]));
        if (pairs) {
            texts[i] = Utf8Text((*pairs)[i].value);
            qualifiers[i] = {pool.add(szOID_PKIX_POLICY_QUALIFIER_CPS), {DWORD(texts[i].size()), texts[i].data()}};
            policies[i].cPolicyQualifier = 1;
            policies[i].rgPolicyQualifier = &qualifiers[i];
        }
    }
    CERT_POLICIES_INFO info{DWORD(n), policies.data()};
    return EncodeCspObject(X509_CERT_POLICIES, &info);
}

Bytes AltNames(const std::vector<DescriptionAltName>& names) {
    std::vector<DescriptionPair> directory;
    for (const DescriptionAltName& n : names) {
        if (n.type < 0 || n.type > 8) continue;
        if (n.type != 5) Fail(1);
        if (!n.value1 || !n.value2 || n.value1->empty()) Fail(1);
        directory.push_back({*n.value1, *n.value2});
    }
    // No directory name: the extension is left out (an empty GeneralNames is
    // not valid DER).
    if (directory.empty()) return Bytes();
    Bytes name;
    // All accepted pairs form one directory name. It is encoded with flags 0, so its values are
    // never numeric strings.
    if (int code = EncodeSubjectName(directory, name, 0)) Fail(code);
    CERT_ALT_NAME_ENTRY entry{};
    entry.dwAltNameChoice = CERT_ALT_NAME_DIRECTORY_NAME;
    entry.DirectoryName = {DWORD(name.size()), name.data()};
    CERT_ALT_NAME_INFO info{1, &entry};
    return EncodeCspObject(X509_ALTERNATE_NAME, &info);
}

}  // namespace

int EncodeSubjectName(const std::vector<DescriptionPair>& pairs, Bytes& name, unsigned flags) {
    return RunStep([&] {
        if (pairs.empty()) Fail(1);
        TextPool pool;
        std::vector<std::string> oids;
        for (const DescriptionPair& p : pairs) oids.push_back(WideToCodePage(p.key));
        std::vector<std::vector<CERT_RDN_ATTR>> groups;
        std::vector<bool> used(pairs.size(), false);
        // Pairs with the same OID form one multi-valued RDN, in the order each OID first appears:
        // CN=A, C=RU, CN=B give the RDNs {CN=A, CN=B} and {C=RU}.
        for (size_t i = 0; i < pairs.size(); ++i) {
            if (used[i]) continue;
            std::vector<CERT_RDN_ATTR> group;
            for (size_t j = i; j < pairs.size(); ++j) {
                if (used[j] || oids[j] != oids[i]) continue;
                group.push_back(NameAttribute(pairs[j], oids[j], flags, pool));
                used[j] = true;
            }
            groups.push_back(std::move(group));
        }
        std::vector<CERT_RDN> rdns;
        for (auto& g : groups) rdns.push_back({DWORD(g.size()), g.data()});
        CERT_NAME_INFO info{DWORD(rdns.size()), rdns.data()};
        // `name` is assigned only when encoding succeeds; the pool and groups, which the
        // structures point into, live until then.
        name = EncodeCspObject(CAPI_X509_NAME, &info);
    });
}

int BuildExtensionsAttribute(const RequestDescription& d, RequestAttribute& attribute) {
    return RunStep([&] {
        TextPool pool;
        std::vector<Bytes> values;
        values.reserve(9);
        std::vector<CERT_EXTENSION> list;
        // Each item id is checked with RequestItemAllowed, so the installed provider kind decides
        // which extensions appear; the order below is fixed.
        auto allowed = [](int item) { return RequestItemAllowed(item); };

        if (d.dwKeyUsage != 0 && allowed(1)) {
            // Named bits in DER: the first octet, decipher only as the first bit
            // of a second one, trailing zero bits left out.
            uint8_t octets[2] = {uint8_t(d.dwKeyUsage & 0xFF), uint8_t(d.dwKeyUsage & 0x100 ? 0x80 : 0)};
            // For example, 240 = 0xF0 gives one octet with 4 unused bits, while 0x1A0 gives the
            // octets 0xA0, 0x80 with 7 unused bits. The loop never counts past 7.
            const DWORD count = octets[1] ? 2 : 1;
            DWORD unused = 0;
            while (unused < 7 && !(octets[count - 1] & (1u << unused))) ++unused;
            CRYPT_BIT_BLOB bits{count, octets, unused};
            list.push_back(MakeExtension(pool, szOID_KEY_USAGE, true, EncodeCspObject(X509_KEY_USAGE, &bits), values));
        }
        if (d.CertTemplate && allowed(7)) {
            CERT_TEMPLATE_EXT t{pool.add(WideToCodePage(*d.CertTemplate)), 1, 1, 0};
            list.push_back(MakeExtension(pool, szOID_CERTIFICATE_TEMPLATE, false,
                                         EncodeCspObject(X509_CERTIFICATE_TEMPLATE, &t), values));
        }
        if (!d.CertEnhKeyUsage.empty() && allowed(2)) {
            std::vector<char*> oids;
            for (const auto& o : d.CertEnhKeyUsage) oids.push_back(pool.add(WideToCodePage(o)));
            CERT_ENHKEY_USAGE usage{DWORD(oids.size()), oids.data()};
            list.push_back(MakeExtension(pool, szOID_ENHANCED_KEY_USAGE, false, EncodeCspObject(X509_ENHANCED_KEY_USAGE, &usage),
                                         values));
        }
        // This is added whenever item 8 is allowed, whatever the description holds: one capability
        // with a fixed OID and no parameters.
        if (allowed(8)) {
            CRYPT_SMIME_CAPABILITY cap{pool.add("1.2.643.2.2.21"), {0, nullptr}};
            CRYPT_SMIME_CAPABILITIES caps{1, &cap};
            list.push_back(MakeExtension(pool, szOID_RSA_SMIMECapabilities, false,
                                         EncodeCspObject(PKCS_SMIME_CAPABILITIES, &caps), values));
        }
        if (!d.CertPolicies.empty() && allowed(3))
            list.push_back(MakeExtension(pool, szOID_CERT_POLICIES, false, PolicyList({}, &d.CertPolicies, pool),
                                         values));
        if (!d.CertAltNames.empty() && allowed(5)) {
            Bytes names = AltNames(d.CertAltNames);
            // AltNames returns nothing when no directory name was given, and then the extension is
            // left out.
            if (!names.empty())
                list.push_back(MakeExtension(pool, szOID_SUBJECT_ALT_NAME2, false, std::move(names), values));
        }
        if (!d.AppCertPolicies.empty() && allowed(4))
            list.push_back(MakeExtension(pool, szOID_APPLICATION_CERT_POLICIES, false,
                                         PolicyList(d.AppCertPolicies, nullptr, pool), values));
        if (d.SignTool && allowed(6))
            list.push_back(MakeExtension(pool, "1.2.643.100.111", false, Utf8Text(*d.SignTool), values));
        // This is also added whenever item 9 is allowed; an IdentKind that was never given is
        // written as the integer 0.
        if (allowed(9)) {
            int kind = d.IdentKind;
            list.push_back(MakeExtension(pool, "1.2.643.100.114", false,
                                         EncodeCspObject(X509_INTEGER, &kind), values));
        }
        CERT_EXTENSIONS extensions{DWORD(list.size()), list.data()};
        attribute = {szOID_CERT_EXTENSIONS,
                     {EncodeCspObject(szOID_CERT_EXTENSIONS, &extensions)}};
    });
}

std::string OsPrettyName(const std::string& osRelease) {
    std::istringstream lines(osRelease);
    for (std::string line; std::getline(lines, line);) {
        // The first PRETTY_NAME= line whose value is non-empty after unquoting wins.
        // PRETTY_NAME="My OS 1" gives My OS 1, and an unclosed quote keeps the rest of the line.
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        std::string value = line.substr(12);
        if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
            const char quote = value[0];
            size_t end = value.find(quote, 1);
            value = value.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        }
        // The value is cut at a tab or carriage return; a file with CRLF line ends leaves a
        // carriage return at the end of each line.
        value = value.substr(0, value.find_first_of("\t\r"));
        if (!value.empty()) return value;
    }
    return std::string();
}

int EncodeOsVersionAttribute(RequestAttribute& attribute, const std::string& osRelease) {
    return RunStep([&] {
        attribute = {szOID_OS_VERSION, {}};
        std::string name = OsPrettyName(osRelease);
        // A single byte of 0x80 or above discards the whole name, because an IA5 string holds only
        // 7-bit characters.
        for (unsigned char c : name)
            if (c >= 0x80) name.clear();
        if (name.empty()) return;
        CERT_NAME_VALUE v{CERT_RDN_IA5_STRING, {DWORD(name.size()), reinterpret_cast<uint8_t*>(&name[0])}};
        attribute.values.push_back(EncodeCspObject(X509_NAME_VALUE, &v));
    });
}

int ParseDescriptionTime(SYSTEMTIME& time, const std::wstring& text) {
    return RunStep([&] {
        const std::string t = WideToCodePage(text);
        // The fields sit at fixed positions: day 0–1, month 3–4, year 6–9, hour 11–12, minute
        // 14–15, second 17–18. Separators are not checked, and a field that does not start with a
        // digit reads as 0.
        if (t.size() < 19) Fail(1);
        auto field = [&](size_t at, size_t length) {
            return static_cast<uint16_t>(strtol(t.substr(at, length).c_str(), nullptr, 10));
        };
        // The text is read as local time and converted to UTC.
        SYSTEMTIME local{field(6, 4), field(3, 2), 0, field(0, 2), field(11, 2), field(14, 2),
                         field(17, 2), 0};
        // An impossible date is refused as the provider's conversion would refuse it.
        if (!LocalTimeToUtc(local, time)) Fail(22);
        time.wDayOfWeek = 0;
        time.wMilliseconds = 0;
    });
}

int EncodeKeyUsagePeriodAttribute(RequestAttribute& attribute,
                                  const std::optional<std::wstring>& notBefore,
                                  const std::optional<std::wstring>& notAfter) {
    return RunStep([&] {
        const CspFunctionTable& fn = State().fn;
        SYSTEMTIME start{}, end{};
        if (notBefore && !notBefore->empty()) {
            if (int code = ParseDescriptionTime(start, *notBefore)) Fail(code);
        } else {
            fn.GetSystemTime(&start);
        }
        if (notAfter && !notAfter->empty()) {
            if (int code = ParseDescriptionTime(end, *notAfter)) Fail(code);
        } else {
            // Without NotAfter, the end is two years after the start; AddYearsToSystemTime reports
            // failure through the library code, which is read on the next line.
            end = AddYearsToSystemTime(&start, 2, 1);
            if (int code = LibraryError().code()) Fail(code);
        }
        Bytes times[2];
        const SYSTEMTIME* bounds[2] = {&start, &end};
        for (int i = 0; i < 2; ++i) {
            FILETIME ft{};
            // A time is written with four year digits at most.
            if (bounds[i]->wYear > 9999 || !fn.SystemTimeToFileTime(bounds[i], &ft)) Fail(22);
            // Each bound is encoded alone with the signing-time encoder; both are then put into
            // one sequence, start first.
            times[i] = EncodeCspObject(szOID_RSA_signingTime, &ft);
        }
        CRYPT_DER_BLOB blobs[2] = {{DWORD(times[0].size()), times[0].data()},
                              {DWORD(times[1].size()), times[1].data()}};
        CRYPT_SEQUENCE_OF_ANY sequence{2, blobs};
        attribute = {"1.2.643.2.4.1.1.1.1.2", {EncodeCspObject(X509_SEQUENCE_OF_ANY, &sequence)}};
    });
}

}  // namespace certreq
