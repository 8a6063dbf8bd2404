// The request description parser.

#include "crypto/certreq/request_description.h"

#include <cstdint>
#include <cwchar>

#include "crypto/certreq/library.h"

namespace certreq {

namespace {

// Cuts at any character of the set; runs count as one, no empty pieces.
std::vector<std::wstring> Tokens(const std::wstring& text, const wchar_t* set) {
    std::vector<std::wstring> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t start = text.find_first_not_of(set, at);
        if (start == std::wstring::npos) break;
        size_t end = text.find_first_of(set, start);
        if (end == std::wstring::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        at = end;
    }
    return out;
}

// Cuts at every occurrence of the separator, keeping empty pieces.
std::vector<std::wstring> Pieces(const std::wstring& text, const std::wstring& separator) {
    std::vector<std::wstring> out;
    size_t at = 0;
    for (;;) {
        size_t next = text.find(separator, at);
        if (next == std::wstring::npos) {
            out.push_back(text.substr(at));
            return out;
        }
        out.push_back(text.substr(at, next - at));
        at = next + separator.size();
    }
}

// "<a>,<b>" entries without their outer "<" and ">". The text has no escape
// for its delimiters, so an entry still holding one was not written as one
// entry (a blank after ">,", a value carrying "<" or ">" from a user's
// field): it is refused rather than read as attributes nobody gave.
std::vector<std::wstring> Entries(const std::wstring& body) {
    if (body.empty()) Fail(1);
    std::vector<std::wstring> entries = Pieces(body, L">,<");
    if (!entries.front().empty()) entries.front().erase(0, 1);
    if (!entries.back().empty()) entries.back().pop_back();
    for (const std::wstring& entry : entries)
        if (entry.find_first_of(L"<>") != std::wstring::npos) Fail(1);
    return entries;
}

std::vector<DescriptionPair> PairList(const std::wstring& body) {
    std::vector<DescriptionPair> pairs;
    for (const std::wstring& entry : Entries(body)) {
        size_t eq = entry.find(L'=');
        if (eq == std::wstring::npos || eq == 0) Fail(1);
        pairs.push_back({entry.substr(0, eq), entry.substr(eq + 1)});
    }
    return pairs;
}

std::vector<std::wstring> CommaList(const std::wstring& body) {
    if (body.empty()) Fail(1);
    std::vector<std::wstring> items = Tokens(body, L",");
    if (items.empty()) Fail(28);
    return items;
}

// A whole decimal number from `lowest` to `highest`, nothing around it;
// anything else is not what the page meant to ask for (1).
long ReadInteger(const std::wstring& body, long lowest, long highest) {
    size_t at = body.size() > 1 && body[0] == L'-' ? 1 : 0;
    if (at == body.size() || body.size() > 11) Fail(1);
    long value = 0;
    for (size_t i = at; i < body.size(); ++i) {
        if (body[i] < L'0' || body[i] > L'9') Fail(1);
        value = value * 10 + (body[i] - L'0');
    }
    if (at) value = -value;
    if (value < lowest || value > highest) Fail(1);
    return value;
}

// The nine key-usage bits: digital signature 0x80 down to encipher only 0x01, decipher only 0x100.
constexpr long kAllKeyUsageBits = 0x1FF;

std::vector<DescriptionAltName> AltNameList(const std::wstring& body) {
    std::vector<DescriptionAltName> names;
    for (const std::wstring& entry : Entries(body)) {
        std::vector<std::wstring> parts = Pieces(entry, L"=");
        // More than three parts cannot be held: the rest stays in the second value.
        DescriptionAltName name;
        name.type = static_cast<int>(strtol(WideToCodePage(parts[0]).c_str(), nullptr, 10));
        if (parts.size() > 1) name.value1 = parts[1];
        if (parts.size() > 2) {
            std::wstring rest = parts[2];
            for (size_t i = 3; i < parts.size(); ++i) rest += L"=" + parts[i];
            name.value2 = rest;
        }
        names.push_back(name);
    }
    return names;
}

enum Section {
    kCertAttrs, kEnhKeyUsage, kKeyUsage, kNotBefore, kNotAfter, kTemplate, kAppPolicies,
    kAltNames, kPolicies, kSignTool, kIdentKind
};

const struct {
    const wchar_t* marker;
    Section section;
} kMarkers[] = {
    {L"CertAttrs:{", kCertAttrs},         {L"CertEnhKeyUsage:{", kEnhKeyUsage},
    {L"dwKeyUsage:{", kKeyUsage},         {L"NotBefore:{", kNotBefore},
    {L"NotAfter:{", kNotAfter},           {L"CertTemplate:{", kTemplate},
    {L"AppCertPolicies:{", kAppPolicies}, {L"CertAltNames:{", kAltNames},
    {L"CertPolicies:{", kPolicies},       {L"SignTool:{", kSignTool},
    {L"IdentKind:{", kIdentKind},
};

}  // namespace

int ParseRequestDescription(RequestDescription& record, const std::wstring& text) {
    int code = RunStep([&] {
        if (text.empty()) Fail(1);
        const std::vector<std::wstring> lines = Tokens(text, L"\r\n");
        if (lines.empty()) Fail(28);
        RequestDescription r;
        bool seen[sizeof kMarkers / sizeof kMarkers[0]] = {};
        for (const std::wstring& line : lines) {
            if (line.size() < 2) continue;
            for (const auto& m : kMarkers) {
                if (line.find(m.marker) == std::wstring::npos) continue;
                // A second line of a section would silently replace the first.
                bool& once = seen[&m - kMarkers];
                if (once) Fail(1);
                once = true;
                const size_t length = wcslen(m.marker);
                // The body runs from the marker's length to the line's last
                // character, which is dropped whatever it is.
                const std::wstring body =
                    line.size() > length ? line.substr(length, line.size() - 1 - length) : std::wstring();
                switch (m.section) {
                case kCertAttrs: r.CertAttrs = PairList(body); break;
                case kPolicies: r.CertPolicies = PairList(body); break;
                case kEnhKeyUsage: r.CertEnhKeyUsage = CommaList(body); break;
                case kAppPolicies: r.AppCertPolicies = CommaList(body); break;
                case kAltNames: r.CertAltNames = AltNameList(body); break;
                case kKeyUsage: r.dwKeyUsage = static_cast<int>(ReadInteger(body, 1, kAllKeyUsageBits)); break;
                case kIdentKind:
                    r.IdentKind = static_cast<int>(ReadInteger(body, INT32_MIN, INT32_MAX));
                    break;
                case kNotBefore: r.NotBefore = body; break;
                case kNotAfter: r.NotAfter = body; break;
                case kTemplate: r.CertTemplate = body; break;
                case kSignTool: r.SignTool = body; break;
                }
                break;
            }
        }
        if (r.CertAttrs.empty() || r.dwKeyUsage == 0) Fail(1);
        record = std::move(r);
    });
    if (code) record = RequestDescription{};
    return code;
}

int FreeRequestDescription(RequestDescription& record) {
    record = RequestDescription{};
    return 0;
}

}  // namespace certreq
