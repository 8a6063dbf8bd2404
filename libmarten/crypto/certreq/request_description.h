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
    int dwKeyUsage = 0;  // 0x80 digital signature ... 0x01 encipher only, 0x100 decipher only
    std::optional<std::wstring> NotBefore, NotAfter;
    std::vector<std::wstring> AppCertPolicies;
    std::optional<std::wstring> SignTool;
    std::vector<DescriptionAltName> CertAltNames;
    std::optional<std::wstring> CertTemplate;
    int IdentKind = 0;
};

// Fills the record from the text; on failure the record is left empty.
// Codes: 1 (no text, an empty list, an entry without "=", no subject, a
// section given twice, a key usage that is not a whole number from 1 to 0x1FF,
// an identification kind that is not a whole 32-bit number), 28 (no line, a
// comma list without items).
int ParseRequestDescription(RequestDescription& record, const std::wstring& text);
int FreeRequestDescription(RequestDescription& record);

}  // namespace certreq
