// Subject name, extensions and attributes of a certificate request, encoded
// by the provider.

#include "crypto/certreq/request_encoding.h"

#include <cstring>
#include <sstream>

#include "crypto/certreq/csp_structures.h"
#include "crypto/certreq/library.h"
#include "crypto/certreq/provider_kinds.h"
#include "crypto/certreq/request_time.h"

namespace certreq {

Bytes EncodeCspObject(const char* structType, const void* structure) {
    const auto encode = State().fn.CryptEncodeObject;
    DWORD size = 0;
    if (!encode(kEncodingX509Pkcs7, structType, structure, nullptr, &size) || size == 0) Fail(113);
    Bytes out(size);
    if (!encode(kEncodingX509Pkcs7, structType, structure, out.data(), &size) || size == 0) Fail(113);
    out.resize(size);
    return out;
}

namespace {

// Multibyte texts that must stay alive while the provider encodes.
struct TextPool {
    std::vector<std::unique_ptr<std::string>> texts;
    char* add(std::string s) {
        texts.push_back(std::make_unique<std::string>(std::move(s)));
        return &(*texts.back())[0];
    }
};

bool IsNumericIdentifier(const std::string& oid) {
    return oid == "1.2.643.100.1" || oid == "1.2.643.3.131.1.1" || oid == "1.2.643.100.3" ||
           oid == "1.2.643.100.4";
}

RdnAttr NameAttribute(const DescriptionPair& pair, const std::string& oid, unsigned flags,
                      TextPool& pool) {
    RdnAttr a{pool.add(oid), kValueUtf8, {}};
    DWORD type = kValueUtf8;
    if ((flags & 0x4000000) && IsNumericIdentifier(oid))
        type = kValueNumeric;
    else if (oid == "2.5.4.6")
        type = kValuePrintable;
    else if (oid == "1.2.840.113549.1.9.1")
        type = kValueIa5;
    a.dwValueType = type;
    if (type == kValueUtf8) {
        a.Value = {DWORD(pair.value.size() * sizeof(wchar_t)),
                   reinterpret_cast<uint8_t*>(const_cast<wchar_t*>(pair.value.data()))};
    } else {
        std::string value = WideToCodePage(pair.value);
        DWORD length = DWORD(value.size());
        a.Value = {length, reinterpret_cast<uint8_t*>(pool.add(std::move(value)))};
    }
    return a;
}

Extension MakeExtension(TextPool& pool, const char* oid, bool critical, Bytes value,
                        std::vector<Bytes>& values) {
    values.push_back(std::move(value));
    return Extension{pool.add(oid), critical ? 1 : 0,
                     {DWORD(values.back().size()), values.back().data()}};
}

Bytes Utf8Text(const std::wstring& text) {
    NameValue v{kValueUtf8, {DWORD(text.size() * sizeof(wchar_t)),
                             reinterpret_cast<uint8_t*>(const_cast<wchar_t*>(text.data()))}};
    return EncodeCspObject(StructType(6), &v);
}

Bytes PolicyList(const std::vector<std::wstring>& oids, const std::vector<DescriptionPair>* pairs,
                 TextPool& pool) {
    const size_t n = pairs ? pairs->size() : oids.size();
    std::vector<PolicyInfo> policies(n);
    std::vector<PolicyQualifierInfo> qualifiers(n);
    std::vector<Bytes> texts(n);
    for (size_t i = 0; i < n; ++i) {
        policies[i].pszPolicyIdentifier = pool.add(WideToCodePage(pairs ? (*pairs)[i].key : oids[i]));
        if (pairs) {
            texts[i] = Utf8Text((*pairs)[i].value);
            qualifiers[i] = {pool.add("1.3.6.1.5.5.7.2.1"), {DWORD(texts[i].size()), texts[i].data()}};
            policies[i].cPolicyQualifier = 1;
            policies[i].rgPolicyQualifier = &qualifiers[i];
        }
    }
    PoliciesInfo info{DWORD(n), policies.data()};
    return EncodeCspObject(StructType(16), &info);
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
    if (int code = EncodeSubjectName(directory, name, 0)) Fail(code);
    AltNameEntry entry{};
    entry.dwAltNameChoice = 5;
    entry.DirectoryName = {DWORD(name.size()), name.data()};
    AltNameInfo info{1, &entry};
    return EncodeCspObject(StructType(12), &info);
}

}  // namespace

int EncodeSubjectName(const std::vector<DescriptionPair>& pairs, Bytes& name, unsigned flags) {
    return RunStep([&] {
        if (pairs.empty()) Fail(1);
        TextPool pool;
        std::vector<std::string> oids;
        for (const DescriptionPair& p : pairs) oids.push_back(WideToCodePage(p.key));
        std::vector<std::vector<RdnAttr>> groups;
        std::vector<bool> used(pairs.size(), false);
        for (size_t i = 0; i < pairs.size(); ++i) {
            if (used[i]) continue;
            std::vector<RdnAttr> group;
            for (size_t j = i; j < pairs.size(); ++j) {
                if (used[j] || oids[j] != oids[i]) continue;
                group.push_back(NameAttribute(pairs[j], oids[j], flags, pool));
                used[j] = true;
            }
            groups.push_back(std::move(group));
        }
        std::vector<Rdn> rdns;
        for (auto& g : groups) rdns.push_back({DWORD(g.size()), g.data()});
        NameInfo info{DWORD(rdns.size()), rdns.data()};
        name = EncodeCspObject(StructType(7), &info);
    });
}

int BuildExtensionsAttribute(const RequestDescription& d, RequestAttribute& attribute) {
    return RunStep([&] {
        TextPool pool;
        std::vector<Bytes> values;
        values.reserve(9);
        std::vector<Extension> list;
        auto allowed = [](int item) { return RequestItemAllowed(item); };

        if (d.dwKeyUsage != 0 && allowed(1)) {
            uint8_t octet = uint8_t(d.dwKeyUsage & 0xFF);
            CryptBitBlob bits{1, &octet, 0};
            list.push_back(MakeExtension(pool, "2.5.29.15", true, EncodeCspObject(StructType(14), &bits), values));
        }
        if (d.CertTemplate && allowed(7)) {
            TemplateExt t{pool.add(WideToCodePage(*d.CertTemplate)), 1, 1, 0};
            list.push_back(MakeExtension(pool, "1.3.6.1.4.1.311.21.7", false,
                                         EncodeCspObject(StructType(64), &t), values));
        }
        if (!d.CertEnhKeyUsage.empty() && allowed(2)) {
            std::vector<char*> oids;
            for (const auto& o : d.CertEnhKeyUsage) oids.push_back(pool.add(WideToCodePage(o)));
            CtlUsage usage{DWORD(oids.size()), oids.data()};
            list.push_back(MakeExtension(pool, "2.5.29.37", false, EncodeCspObject(StructType(36), &usage),
                                         values));
        }
        if (allowed(8)) {
            SmimeCapability cap{pool.add("1.2.643.2.2.21"), {0, nullptr}};
            SmimeCapabilities caps{1, &cap};
            list.push_back(MakeExtension(pool, "1.2.840.113549.1.9.15", false,
                                         EncodeCspObject(StructType(42), &caps), values));
        }
        if (!d.CertPolicies.empty() && allowed(3))
            list.push_back(MakeExtension(pool, "2.5.29.32", false, PolicyList({}, &d.CertPolicies, pool),
                                         values));
        if (!d.CertAltNames.empty() && allowed(5)) {
            Bytes names = AltNames(d.CertAltNames);
            if (!names.empty())
                list.push_back(MakeExtension(pool, "2.5.29.17", false, std::move(names), values));
        }
        if (!d.AppCertPolicies.empty() && allowed(4))
            list.push_back(MakeExtension(pool, "1.3.6.1.4.1.311.21.10", false,
                                         PolicyList(d.AppCertPolicies, nullptr, pool), values));
        if (d.SignTool && allowed(6))
            list.push_back(MakeExtension(pool, "1.2.643.100.111", false, Utf8Text(*d.SignTool), values));
        if (allowed(9)) {
            int kind = d.IdentKind;
            list.push_back(MakeExtension(pool, "1.2.643.100.114", false,
                                         EncodeCspObject(StructType(27), &kind), values));
        }
        Extensions extensions{DWORD(list.size()), list.data()};
        attribute = {"1.3.6.1.4.1.311.2.1.14",
                     {EncodeCspObject("1.3.6.1.4.1.311.2.1.14", &extensions)}};
    });
}

std::string OsPrettyName(const std::string& osRelease) {
    std::istringstream lines(osRelease);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        std::string value = line.substr(12);
        if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
            const char quote = value[0];
            size_t end = value.find(quote, 1);
            value = value.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        }
        value = value.substr(0, value.find_first_of("\t\r"));
        if (!value.empty()) return value;
    }
    return std::string();
}

int EncodeOsVersionAttribute(RequestAttribute& attribute, const std::string& osRelease) {
    return RunStep([&] {
        attribute = {"1.3.6.1.4.1.311.13.2.3", {}};
        std::string name = OsPrettyName(osRelease);
        for (unsigned char c : name)
            if (c >= 0x80) name.clear();
        if (name.empty()) return;
        NameValue v{kValueIa5, {DWORD(name.size()), reinterpret_cast<uint8_t*>(&name[0])}};
        attribute.values.push_back(EncodeCspObject(StructType(6), &v));
    });
}

int ParseDescriptionTime(SYSTEMTIME& time, const std::wstring& text) {
    return RunStep([&] {
        const std::string t = WideToCodePage(text);
        if (t.size() < 19) Fail(1);
        auto field = [&](size_t at, size_t length) {
            return static_cast<uint16_t>(strtol(t.substr(at, length).c_str(), nullptr, 10));
        };
        SYSTEMTIME local{field(6, 4), field(3, 2), 0, field(0, 2), field(11, 2), field(14, 2),
                         field(17, 2), 0};
        LocalTimeToUtc(local, time);
        time.dayOfWeek = 0;
        time.milliseconds = 0;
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
            end = AddYearsToSystemTime(&start, 2, 1);
            if (int code = LibraryError().code()) Fail(code);
        }
        Bytes times[2];
        const SYSTEMTIME* bounds[2] = {&start, &end};
        for (int i = 0; i < 2; ++i) {
            FILETIME ft{};
            if (!fn.SystemTimeToFileTime(bounds[i], &ft)) Fail(22);
            times[i] = EncodeCspObject("1.2.840.113549.1.9.5", &ft);
        }
        CryptBlob blobs[2] = {{DWORD(times[0].size()), times[0].data()},
                              {DWORD(times[1].size()), times[1].data()}};
        SequenceOfAny sequence{2, blobs};
        attribute = {"1.2.643.2.4.1.1.1.1.2", {EncodeCspObject(StructType(34), &sequence)}};
    });
}

}  // namespace certreq
