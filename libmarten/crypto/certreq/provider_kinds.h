#pragma once
// Provider kinds (1: types 2, 77, 78; 2: types 75, 80, 81), the installed
// provider's kind and version, and the checks that depend on them.

#include <cstdint>
#include <string>
#include <vector>

#include "addin/load_tables.h"
#include "crypto/certreq/csp_function_table.h"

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

// ---- lookups over the CSP list and the algorithm sets ----------------------
// Roles are those of the sets' entries: 1 public key, 2 hash, 3 signature.
// Each sets the library code only when it fails, to the code named.

// The generation of the context's provider's set; 0 with code 130.
int GenerationOfContext(HCRYPTPROV context);
// The ALG_ID of the role in the context's provider's set; 0 with code 130.
uint32_t AlgIdOfContextRole(HCRYPTPROV context, int role);
// The first CSP list entry after `after` (from the start when null) whose set
// has an entry with the ALG_ID (or OID) and whose provider opens a verify
// context (released at once); null when none.
const CspRecord* NextProviderForAlgId(const CspRecord* after, uint32_t algId);
const CspRecord* NextProviderForOid(const CspRecord* after, const std::string& oid);
// The generation of the first set with an entry of that ALG_ID (or OID); 0
// with code 123.
int GenerationOfAlgId(uint32_t algId);
int GenerationOfOid(const std::string& oid);
// The generation's two parameter OIDs (public-key parameter set, digest
// parameters); empty with code 1 for a null count, 132 for no such set.
std::vector<std::string> ParameterOidsOfGeneration(int generation, size_t* count);
// The OID of the role in the generation's set; null with code 132.
const std::string* OidOfGenerationRole(int generation, int role);
// The OID of the role's entry carrying the ALG_ID, from the first set where
// both match; null with code 132.
const std::string* OidOfRoleWithAlgId(int role, uint32_t algId);
// The OID of the first entry of an OID group; null with code 131.
const std::string* OidOfGroup(int group);
// The ALG_ID of the first entry with the OID (and, group not 0, that group);
// 0 with code 131.
uint32_t AlgIdOfOid(const std::string& oid, int group);
// The ALG_ID of the role in the set of a provider type; 0 with code 132.
uint32_t AlgIdOfTypeRole(int type, int role);
// The ALG_ID of the role in a generation's set; 0 with code 131.
uint32_t AlgIdOfGenerationRole(int generation, int role);
// The class bits of an ALG_ID.
inline uint32_t AlgorithmClassOf(uint32_t algId) { return GET_ALG_CLASS(algId); }
// The role mapped to an OID group; 0 when none is.
int RoleOfOidGroup(int group);
// The small record helpers of the tables.
inline const std::string& OidOfAlgorithmEntry(const AlgorithmEntry& entry) { return entry.oid; }
inline void ClearProviderContextRecord(ProviderContextRecord& record) { record = {}; }
// The tables are built at load: always 1.
inline int ProviderTablesReady() { return 1; }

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
