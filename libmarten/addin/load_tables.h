#pragma once
// Read-only tables of the CryptoAPI layer, the certificate-request library
// and the token layer, built when the library loads. Where a source list
// repeats a key, its first row wins.

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

// Public-key algorithm OID -> digest OID.
extern const std::map<std::string, std::string> KeyAlgorithmHashOidMap;
// Provider type -> display name; lookups use at(), which throws for others.
extern const std::map<uint32_t, std::wstring> CspDisplayNameMap;

// Algorithm kind (1 public key, 2 hash, 3 signature) -> CryptoAPI OID group.
extern const std::map<int, int> AlgorithmKindOidGroupMap;
// Provider kind (1, 2) -> its provider types.
extern const std::map<int, std::list<int>> CspKindProviderTypes;

struct AlgorithmEntry {
    int kind;
    uint32_t algId;
    std::string oid;
    int oidGroup;
};

struct GostAlgorithmSet {
    int generation;
    std::list<AlgorithmEntry> entries;  // hash, public key, signature
    std::list<std::string> parameterOids;
};

struct CspRecord {
    int providerType;
    std::string name;
    const GostAlgorithmSet* algorithms;
};

extern const std::list<GostAlgorithmSet> GostAlgorithmSetList;
extern const std::list<CspRecord> CspList;
const GostAlgorithmSet* FindGostAlgorithmSet(int generation);
int LookupAlgorithmClass(int kind);

extern const std::vector<std::string> Pkcs11LibraryFolders;
// Members in insertion order: the default settings text starts with "type".
extern const std::unordered_map<std::string, nlohmann::ordered_json> BackendDefaultSettings;
extern const std::unordered_map<int, std::u16string> Pkcs11WrapperErrorTexts;
extern const std::u16string EmptyWrapperText;
extern const std::map<uint8_t, const char16_t*> TokenExceptionTexts;
extern const std::map<uint64_t, const char16_t*> Pkcs11ExceptionTexts;
extern const std::map<uint64_t, std::string> MechanismNames;
extern const std::map<uint64_t, std::string> VendorMechanismNames;

// A mechanism's name (standard table first), or "Unknown type".
std::string MechanismTypeName(uint64_t type);
// The type of an exact stored name (padding included), standard table first;
// -1 when there is none.
int64_t MechanismTypeOfName(const std::string& name);
extern const std::map<uint64_t, std::string> MechanismFlagLabels;
