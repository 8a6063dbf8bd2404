#pragma once
// The request description text ("CertAttrs:{<2.5.4.3=Name>,<2.5.4.6=RU>}",
// "dwKeyUsage:{240}" and the other sections, one per line) and its record.

#include <optional>
#include <string>
#include <vector>

namespace certreq {

struct DescriptionPair {
    std::wstring key, value;
};

struct DescriptionAltName {
    int type = 0;
    std::optional<std::wstring> value1, value2;
};

struct RequestDescription {
    std::vector<DescriptionPair> CertAttrs;
    std::vector<std::wstring> CertEnhKeyUsage;
    std::vector<DescriptionPair> CertPolicies;
    int dwKeyUsage = 0;
    std::optional<std::wstring> NotBefore, NotAfter;
    std::vector<std::wstring> AppCertPolicies;
    std::optional<std::wstring> SignTool;
    std::vector<DescriptionAltName> CertAltNames;
    std::optional<std::wstring> CertTemplate;
    int IdentKind = 0;
};

// Fills the record from the text; on failure the record is left empty.
// Codes: 1 (no text, an empty list, an entry without "=", no subject, no or
// zero key usage), 28 (no line, a comma list without items).
int ParseRequestDescription(RequestDescription& record, const std::wstring& text);
int FreeRequestDescription(RequestDescription& record);

}  // namespace certreq
