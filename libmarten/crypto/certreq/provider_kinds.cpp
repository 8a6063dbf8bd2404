// Provider kinds, the installed provider's kind record and the provider
// lookup by algorithm.

#include "crypto/certreq/provider_kinds.h"

#include <vector>

#include "crypto/certreq/key_container.h"
#include "crypto/certreq/library.h"

namespace certreq {

// Answers the kind of the first CspKindProviderTypes group that holds the type; 0 for a type in no
// group.
int KindOfProviderType(int type) {
    for (const auto& [kind, types] : CspKindProviderTypes)
        for (int t : types)
            if (t == type) return kind;
    return 0;
}

// The first CSP list entry with that provider type, or null when there is none.
const CspRecord* FindCspListEntry(int type) {
    for (const auto& entry : CspList)
        if (entry.providerType == type) return &entry;
    return nullptr;
}

// Throws 132 for an unlisted type, so it belongs inside a RunStep.
const std::string& CspNameOfType(int type) {
    const CspRecord* entry = FindCspListEntry(type);
    if (!entry) Fail(132);
    return entry->name;
}

// An unlisted type, or one without an algorithm set, gives 0 with code 132; success leaves the
// library code as it was.
int GenerationOfType(int type) {
    const CspRecord* entry = FindCspListEntry(type);
    if (!entry || !entry->algorithms) {
        LibraryError().setCode(132);
        return 0;
    }
    return entry->algorithms->generation;
}

int GetProviderContextRecord(HCRYPTPROV context, ProviderContextRecord& record) {
    // Cleared before the step, so every failure leaves an empty record.
    record = {};
    return RunStep([&] {
        if (!context) Fail(1);
        DWORD type = 0, length = sizeof type;
        // A failed PP_PROVTYPE read is 35; a type missing from the CSP list is 130.
        if (!State().fn.CryptGetProvParam(context, PP_PROVTYPE,
                                          reinterpret_cast<uint8_t*>(&type), &length, 0))
            Fail(35);
        const CspRecord* entry = FindCspListEntry(static_cast<int>(type));
        if (!entry) Fail(130);
        record = {context, entry};
    });
}

const std::string* SignatureOidOfContext(HCRYPTPROV context, int role) {
    ProviderContextRecord record;
    // Any failure, including one GetProviderContextRecord reported, ends as code 130 and null.
    if (GetProviderContextRecord(context, record) == 0 && record.entry->algorithms)
        for (const auto& entry : record.entry->algorithms->entries)
            if (entry.kind == role) return &entry.oid;
    LibraryError().setCode(130);
    return nullptr;
}

// ---- lookups over the CSP list and the algorithm sets ------------------------

namespace {

const AlgorithmEntry* EntryOfRole(const GostAlgorithmSet* set, int role) {
    if (set)
        for (const AlgorithmEntry& entry : set->entries)
            if (entry.kind == role) return &entry;
    return nullptr;
}

template <typename Match>
bool SetHas(const GostAlgorithmSet* set, Match match) {
    if (set)
        for (const AlgorithmEntry& entry : set->entries)
            if (match(entry)) return true;
    return false;
}

// Whether the provider of a CSP list entry is installed: a verify context of
// it opens (and is released at once).
bool ProviderOpens(const CspRecord& entry) {
    const auto acquire = State().fn.CryptAcquireContextA;
    // An unresolved acquire function means no provider counts as installed.
    if (!acquire) return false;
    ProviderContext context;  // released as it goes
    return acquire(context.out(), nullptr, entry.name.c_str(), static_cast<DWORD>(entry.providerType),
                   CRYPT_VERIFYCONTEXT);
}

template <typename Match>
const CspRecord* NextProvider(const CspRecord* after, Match match) {
    // A null after starts at the first entry; otherwise every entry up to and including after is
    // skipped, so an after outside the list gives null.
    bool started = after == nullptr;
    for (const CspRecord& entry : CspList) {
        if (!started) {
            started = &entry == after;
            continue;
        }
        // Only entries whose algorithm set matches and whose provider opens a verify context
        // count, so one call may open several providers.
        if (SetHas(entry.algorithms, match) && ProviderOpens(entry)) return &entry;
    }
    return nullptr;
}

template <typename Match>
int GenerationOf(Match match) {
    // The first set in GostAlgorithmSetList order wins; no match gives 0 with code 123.
    for (const GostAlgorithmSet& set : GostAlgorithmSetList)
        if (SetHas(&set, match)) return set.generation;
    LibraryError().setCode(123);
    return 0;
}

}  // namespace

int GenerationOfContext(HCRYPTPROV context) {
    ProviderContextRecord record;
    if (GetProviderContextRecord(context, record) == 0 && record.entry->algorithms)
        return record.entry->algorithms->generation;
    LibraryError().setCode(130);
    return 0;
}

uint32_t AlgIdOfContextRole(HCRYPTPROV context, int role) {
    ProviderContextRecord record;
    // A context whose set lacks the role gives 0 with 130, the same as an unreadable context.
    if (GetProviderContextRecord(context, record) == 0)
        if (const AlgorithmEntry* entry = EntryOfRole(record.entry->algorithms, role)) return entry->algId;
    LibraryError().setCode(130);
    return 0;
}

const CspRecord* NextProviderForAlgId(const CspRecord* after, uint32_t algId) {
    return NextProvider(after, [algId](const AlgorithmEntry& e) { return e.algId == algId; });
}

const CspRecord* NextProviderForOid(const CspRecord* after, const std::string& oid) {
    return NextProvider(after, [&oid](const AlgorithmEntry& e) { return e.oid == oid; });
}

int GenerationOfAlgId(uint32_t algId) {
    return GenerationOf([algId](const AlgorithmEntry& e) { return e.algId == algId; });
}

int GenerationOfOid(const std::string& oid) {
    return GenerationOf([&oid](const AlgorithmEntry& e) { return e.oid == oid; });
}

// A null count gives code 1; otherwise count is set to 0 first and to the number of parameter OIDs
// on success, and an unknown generation gives 132.
std::vector<std::string> ParameterOidsOfGeneration(int generation, size_t* count) {
    if (!count) {
        LibraryError().setCode(1);
        return {};
    }
    *count = 0;
    const GostAlgorithmSet* set = FindGostAlgorithmSet(generation);
    if (!set) {
        LibraryError().setCode(132);
        return {};
    }
    std::vector<std::string> oids(set->parameterOids.begin(), set->parameterOids.end());
    *count = oids.size();
    return oids;
}

const std::string* OidOfGenerationRole(int generation, int role) {
    if (const AlgorithmEntry* entry = EntryOfRole(FindGostAlgorithmSet(generation), role)) return &entry->oid;
    LibraryError().setCode(132);
    return nullptr;
}

const std::string* OidOfRoleWithAlgId(int role, uint32_t algId) {
    for (const GostAlgorithmSet& set : GostAlgorithmSetList)
        for (const AlgorithmEntry& entry : set.entries)
            if (entry.kind == role && entry.algId == algId) return &entry.oid;
    LibraryError().setCode(132);
    return nullptr;
}

const std::string* OidOfGroup(int group) {
    for (const GostAlgorithmSet& set : GostAlgorithmSetList)
        for (const AlgorithmEntry& entry : set.entries)
            if (entry.oidGroup == group) return &entry.oid;
    LibraryError().setCode(131);
    return nullptr;
}

uint32_t AlgIdOfOid(const std::string& oid, int group) {
    for (const GostAlgorithmSet& set : GostAlgorithmSetList)
        for (const AlgorithmEntry& entry : set.entries)
            if (entry.oid == oid && (group == 0 || entry.oidGroup == group)) return entry.algId;
    LibraryError().setCode(131);
    return 0;
}

uint32_t AlgIdOfTypeRole(int type, int role) {
    const CspRecord* record = FindCspListEntry(type);
    if (record)
        if (const AlgorithmEntry* entry = EntryOfRole(record->algorithms, role)) return entry->algId;
    LibraryError().setCode(132);
    return 0;
}

uint32_t AlgIdOfGenerationRole(int generation, int role) {
    if (const AlgorithmEntry* entry = EntryOfRole(FindGostAlgorithmSet(generation), role)) return entry->algId;
    LibraryError().setCode(131);
    return 0;
}

// The first role mapped to the group; 0 for a group no role maps to, with no library code set.
int RoleOfOidGroup(int group) {
    for (const auto& [role, mapped] : AlgorithmKindOidGroupMap)
        if (mapped == group) return role;
    return 0;
}

// ---- the installed kind ------------------------------------------------------

void InitCspKindRecord(CspKindRecord& record, bool probeNow) {
    // Values start at zero; unless probeNow is set, probing waits for the first Kind() or
    // Version() call.
    record.set(0, 0, 0);
    if (probeNow) record.Probe();
}

void CspKindRecord::Probe() {
    int kind = kind_;
    // ProbeCspKind changes kind only on success; a failed probe stores version 0 and the previous
    // kind.
    int version = ProbeCspKind(kind);
    set(version, kind, version);
}

int CspKindRecord::Kind() {
    if (probedVersion_ == 0) Probe();
    return kind_;
}

int CspKindRecord::Version() {
    if (probedVersion_ == 0) Probe();
    return version_;
}

int KindOfInstalledProvider() {
    ProviderDescriptor descriptor;
    // The installed kind comes from whichever provider offers CALG_GR3411, or from the fallback
    // FindProviderForAlgorithm picks.
    int code = FindProviderForAlgorithm(descriptor, CALG_GR3411);
    int kind = code == 0 ? KindOfProviderType(descriptor.type) : 0;
    FreeProviderDescriptorName(descriptor);
    // The library code ends as the search's code; a failed search gives kind 0.
    LibraryError().setCode(code);
    return kind;
}

int ProbeCspKind(int& kind) {
    int found = KindOfInstalledProvider();
    int version = 0;
    int code = RunStep([&] {
        // Kind 1 is probed through provider type 2 and kind 2 through type 75; any other kind
        // fails with 35.
        int type = found == 1 ? 2 : found == 2 ? 75 : 0;
        if (!type) Fail(35);
        ProviderContext context;
        if (!State().fn.CryptAcquireContextW(context.out(), nullptr, nullptr,
                                             static_cast<DWORD>(type), CRYPT_VERIFYCONTEXT))
            Fail(35);
        DWORD value = 0, length = sizeof value;
        if (!State().fn.CryptGetProvParam(context.get(), PP_VERSION,
                                          reinterpret_cast<uint8_t*>(&value), &length, 0))
            Fail(35);
        version = static_cast<int>(value);
    });
    // A zero version counts as failure too; then kind keeps its value and the code is 35.
    if (code == 0 && version != 0) {
        kind = found;
        return version;
    }
    LibraryError().setCode(35);
    return 0;
}

bool SupportsGost2012(int kind, int version) {
    // Strict comparisons: version 0x400 passes for kind 2 but not for kind 1, and any other kind
    // gives false.
    if (kind == 1) return version > 0x400;
    if (kind == 2) return version > 0x3FF;
    return false;
}

bool IsProviderTypeSupported(int type) {
    // Generation 1 is always supported, while generations 2 and 3 depend on the installed kind and
    // version; an unlisted type gives generation 0 and so false.
    int generation = GenerationOfType(type);
    if (generation == 1) return true;
    if (generation == 2 || generation == 3) {
        const CspKindRecord& record = InstalledKindRecord();
        return SupportsGost2012(record.kind(), record.version());
    }
    return false;
}

bool RequestItemAllowed(int item) {
    const CspKindRecord& record = InstalledKindRecord();
    switch (item) {
    case 1:
    case 2:
    case 9: return true;
    case 3:
    case 4:
    case 5:
    case 8: return record.kind() == 1;
    // For any kind but 1, item 6 needs a version above 0x308: 0x309 passes and 0x308 does not.
    case 6: return record.kind() == 1 || record.version() > 0x308;
    case 7: return record.kind() == 2;
    default: return false;
    }
}

// ---- provider lookup by algorithm ------------------------------------------

namespace {
bool ProviderOffers(HCRYPTPROV context, ALG_ID algorithm) {
    DWORD flags = CRYPT_FIRST;
    for (;;) {
        PROV_ENUMALGS record{};
        DWORD length = sizeof record;
        // Walks the algorithm list with CRYPT_FIRST, then CRYPT_NEXT; the call failing, whether at
        // the end of the list or for any other reason, answers false.
        if (!State().fn.CryptGetProvParam(context, PP_ENUMALGS,
                                          reinterpret_cast<uint8_t*>(&record), &length, flags))
            return false;
        if (record.aiAlgid == algorithm) return true;
        flags = CRYPT_NEXT;
    }
}
}  // namespace

int FindProviderForAlgorithm(ProviderDescriptor& descriptor, ALG_ID algorithm) {
    return RunStep([&] {
        if (algorithm == 0) Fail(1);
        const CspFunctionTable& fn = State().fn;
        bool haveFallback = false;
        ProviderDescriptor fallback;
        // Providers are enumerated by index until the enumeration call fails; a provider reported
        // with a zero-length name fails the step with 122.
        for (DWORD index = 0;; ++index) {
            DWORD type = 0, size = 0;
            if (!fn.CryptEnumProvidersA(index, nullptr, 0, &type, nullptr, &size)) break;
            if (size == 0) Fail(122);
            std::vector<char> name(size + 1, '\0');
            if (!fn.CryptEnumProvidersA(index, nullptr, 0, &type, name.data(), &size)) Fail(122);
            ProviderContext context;
            // Providers that do not open a silent verify context are skipped.
            if (!fn.CryptAcquireContextA(context.out(), nullptr, name.data(), type,
                                         CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
                continue;
            // The first provider that opens and has a CSP list entry is remembered as the
            // fallback.
            if (!haveFallback && FindCspListEntry(static_cast<int>(type))) {
                fallback = {CodePageToWide(name.data()), static_cast<int>(type)};
                haveFallback = true;
            }
            bool offers = ProviderOffers(context.get(), algorithm);
            // Released before deciding, so a release failure (34) ends the search.
            context.release();
            if (offers) {
                descriptor = {CodePageToWide(name.data()), static_cast<int>(type)};
                return;
            }
        }
        // Example: an unlisted provider offering nothing, then a listed one offering nothing,
        // yields the listed one; with no listed provider the descriptor is empty and the code is
        // still 0.
        descriptor = haveFallback ? fallback : ProviderDescriptor{};
    });
}

int OpenProviderForAlgorithm(HCRYPTPROV& context, ALG_ID algorithm) {
    return RunStep([&] {
        if (algorithm == 0) Fail(1);
        ProviderDescriptor descriptor;
        if (int code = FindProviderForAlgorithm(descriptor, algorithm)) Fail(code);
        HCRYPTPROV opened = 0;
        // Opened as a verify context with no container name, so no PIN applies.
        if (int code = AcquireProviderContext(opened, &descriptor, nullptr, kFlagVerifyContext))
            Fail(code);
        FreeProviderDescriptorName(descriptor);
        context = opened;
    });
}

int FreeProviderDescriptorName(ProviderDescriptor& descriptor) {
    // Only empties the descriptor, and always answers 0.
    descriptor.name.clear();
    descriptor.type = 0;
    return 0;
}

}  // namespace certreq
