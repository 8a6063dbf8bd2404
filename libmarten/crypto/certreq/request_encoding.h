#pragma once
// The parts of a certificate request the provider encodes: the subject name,
// the extensions attribute, the operating-system attribute and the key usage
// period attribute.

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/certreq/csp_function_table.h"
#include "crypto/certreq/request_description.h"

namespace certreq {

using Bytes = std::vector<uint8_t>;

// The provider's DER of a structure (encoding 0x10001); 113 when refused or empty.
Bytes EncodeCspObject(const char* structType, const void* structure);

// A Name with one relative distinguished name per distinct OID, in first
// occurrence order. With flag 0x4000000 the four numeric identifiers are
// NumericStrings.
int EncodeSubjectName(const std::vector<DescriptionPair>& pairs, Bytes& name, unsigned flags);

// A request attribute: its OID and DER values.
struct RequestAttribute {
    std::string oid;
    std::vector<Bytes> values;
};

int BuildExtensionsAttribute(const RequestDescription& description, RequestAttribute& attribute);
// The system's PRETTY_NAME from os-release as an IA5String attribute; when
// the name is missing or not IA5 text the attribute is left empty (no values).
int EncodeOsVersionAttribute(RequestAttribute& attribute, const std::string& osRelease);
int EncodeKeyUsagePeriodAttribute(RequestAttribute& attribute,
                                  const std::optional<std::wstring>& notBefore,
                                  const std::optional<std::wstring>& notAfter);
// "dd.mm.yyyy hh:mm:ss" in local time, as UTC.
int ParseDescriptionTime(SYSTEMTIME& time, const std::wstring& text);

// PRETTY_NAME of an os-release text: unquoted, single- or double-quoted.
std::string OsPrettyName(const std::string& osRelease);

}  // namespace certreq
