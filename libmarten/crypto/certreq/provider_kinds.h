#pragma once
// Provider kinds (1: types 2, 77, 78; 2: types 75, 80, 81), the installed
// provider's kind and version, and the checks that depend on them.

#include <string>

#include "addin/load_tables.h"
#include "crypto/certreq/csp_functions.h"

namespace certreq {

// A provider as the API's callers name it: an optional name and a type.
struct ProviderDescriptor {
    std::wstring name;  // empty: the type alone chooses the provider
    int type = 0;
};

// The kind whose type list holds the type; 0 for none.
int KindOfProviderType(int type);
// The CSP list's entry of a type, or null.
const CspRecord* FindCspListEntry(int type);
// The entry's provider name; code 132 when the type is not listed.
const std::string& CspNameOfType(int type);
// The generation of the type's algorithm set; 0 with code 132 when unlisted.
int GenerationOfType(int type);

struct ProviderContextRecord {
    HCRYPTPROV context = 0;
    const CspRecord* entry = nullptr;
};
// The CSP list entry of a context's provider type (PP_PROVTYPE): 0, or 1, 35,
// 130 with the record left empty.
int GetProviderContextRecord(HCRYPTPROV context, ProviderContextRecord& record);
// The OID of the entry with a role (1 public key, 2 hash, 3 signature) in the
// set of the context's provider; null with code 130.
const std::string* SignatureOidOfContext(HCRYPTPROV context, int role);

// The installed provider's kind and PP_VERSION, probed during initialisation.
class CspKindRecord {
public:
    void Probe();
    int Kind();
    int Version();
    int kind() const { return kind_; }
    int version() const { return version_; }
    void set(int probedVersion, int kind, int version) {
        probedVersion_ = probedVersion;
        kind_ = kind;
        version_ = version;
    }

private:
    int probedVersion_ = 0;
    int kind_ = 0;
    int version_ = 0;
};
CspKindRecord& InstalledKindRecord();
void InitCspKindRecord(CspKindRecord& record, bool probeNow);

// The kind of the provider offering the GOST R 34.11-94 hash; 0 when none.
int KindOfInstalledProvider();
// Probes the installed kind and version: the version (kind written), or 0
// with code 35.
int ProbeCspKind(int& kind);

bool SupportsGost2012(int kind, int version);
// Whether the installed kind and version allow keys of the type's generation.
bool IsProviderTypeSupported(int type);
// Whether the installed kind allows a request item (ids 1 to 9).
bool RequestItemAllowed(int item);

// The first registered provider offering the algorithm, else the first one of
// a listed type that could be opened, else none (code 0 in all three cases).
int FindProviderForAlgorithm(ProviderDescriptor& descriptor, ALG_ID algorithm);
// A verify context of that provider; the caller releases it.
int OpenProviderForAlgorithm(HCRYPTPROV& context, ALG_ID algorithm);
int FreeProviderDescriptorName(ProviderDescriptor& descriptor);

}  // namespace certreq
