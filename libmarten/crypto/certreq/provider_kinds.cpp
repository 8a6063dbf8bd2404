// Provider kinds, the installed provider's kind record and the provider
// lookup by algorithm.

#include "crypto/certreq/provider_kinds.h"

#include <vector>

#include "crypto/certreq/key_container.h"
#include "crypto/certreq/library.h"

namespace certreq {

int KindOfProviderType(int type) {
    for (const auto& [kind, types] : CspKindProviderTypes)
        for (int t : types)
            if (t == type) return kind;
    return 0;
}

const CspRecord* FindCspListEntry(int type) {
    for (const auto& entry : CspList)
        if (entry.providerType == type) return &entry;
    return nullptr;
}

const std::string& CspNameOfType(int type) {
    const CspRecord* entry = FindCspListEntry(type);
    if (!entry) Fail(132);
    return entry->name;
}

int GenerationOfType(int type) {
    const CspRecord* entry = FindCspListEntry(type);
    if (!entry || !entry->algorithms) {
        LibraryError().setCode(132);
        return 0;
    }
    return entry->algorithms->generation;
}

int GetProviderContextRecord(HCRYPTPROV context, ProviderContextRecord& record) {
    record = {};
    return RunStep([&] {
        if (!context) Fail(1);
        DWORD type = 0, length = sizeof type;
        if (!State().fn.CryptGetProvParam(context, kProvParamProvType,
                                          reinterpret_cast<uint8_t*>(&type), &length, 0))
            Fail(35);
        const CspRecord* entry = FindCspListEntry(static_cast<int>(type));
        if (!entry) Fail(130);
        record = {context, entry};
    });
}

const std::string* SignatureOidOfContext(HCRYPTPROV context, int role) {
    ProviderContextRecord record;
    if (GetProviderContextRecord(context, record) == 0 && record.entry->algorithms)
        for (const auto& entry : record.entry->algorithms->entries)
            if (entry.kind == role) return &entry.oid;
    LibraryError().setCode(130);
    return nullptr;
}

// ---- the installed kind ------------------------------------------------------

void InitCspKindRecord(CspKindRecord& record, bool probeNow) {
    record.set(0, 0, 0);
    if (probeNow) record.Probe();
}

void CspKindRecord::Probe() {
    int kind = kind_;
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
    int code = FindProviderForAlgorithm(descriptor, 0x801E);
    int kind = code == 0 ? KindOfProviderType(descriptor.type) : 0;
    FreeProviderDescriptorName(descriptor);
    LibraryError().setCode(code);
    return kind;
}

int ProbeCspKind(int& kind) {
    int found = KindOfInstalledProvider();
    int version = 0;
    int code = RunStep([&] {
        int type = found == 1 ? 2 : found == 2 ? 75 : 0;
        if (!type) Fail(35);
        ProviderContext context;
        if (!State().fn.CryptAcquireContextW(context.out(), nullptr, nullptr,
                                             static_cast<DWORD>(type), kCryptVerifyContext))
            Fail(35);
        DWORD value = 0, length = sizeof value;
        if (!State().fn.CryptGetProvParam(context.get(), kProvParamVersion,
                                          reinterpret_cast<uint8_t*>(&value), &length, 0))
            Fail(35);
        version = static_cast<int>(value);
    });
    if (code == 0 && version != 0) {
        kind = found;
        return version;
    }
    LibraryError().setCode(35);
    return 0;
}

bool SupportsGost2012(int kind, int version) {
    if (kind == 1) return version > 0x400;
    if (kind == 2) return version > 0x3FF;
    return false;
}

bool IsProviderTypeSupported(int type) {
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
    case 6: return record.kind() == 1 || record.version() > 0x308;
    case 7: return record.kind() == 2;
    default: return false;
    }
}

// ---- provider lookup by algorithm ------------------------------------------

namespace {
bool ProviderOffers(HCRYPTPROV context, ALG_ID algorithm) {
    DWORD flags = kCryptFirst;
    for (;;) {
        ProvEnumAlgs record{};
        DWORD length = sizeof record;
        if (!State().fn.CryptGetProvParam(context, kProvParamEnumAlgs,
                                          reinterpret_cast<uint8_t*>(&record), &length, flags))
            return false;
        if (record.algId == algorithm) return true;
        flags = kCryptNext;
    }
}
}  // namespace

int FindProviderForAlgorithm(ProviderDescriptor& descriptor, ALG_ID algorithm) {
    return RunStep([&] {
        if (algorithm == 0) Fail(1);
        const CspFunctionTable& fn = State().fn;
        bool haveFallback = false;
        ProviderDescriptor fallback;
        for (DWORD index = 0;; ++index) {
            DWORD type = 0, size = 0;
            if (!fn.CryptEnumProvidersA(index, nullptr, 0, &type, nullptr, &size)) break;
            if (size == 0) Fail(122);
            std::vector<char> name(size + 1, '\0');
            if (!fn.CryptEnumProvidersA(index, nullptr, 0, &type, name.data(), &size)) Fail(122);
            ProviderContext context;
            if (!fn.CryptAcquireContextA(context.out(), nullptr, name.data(), type,
                                         kCryptVerifyContext | kCryptSilent))
                continue;
            if (!haveFallback && FindCspListEntry(static_cast<int>(type))) {
                fallback = {CodePageToWide(name.data()), static_cast<int>(type)};
                haveFallback = true;
            }
            bool offers = ProviderOffers(context.get(), algorithm);
            context.release();
            if (offers) {
                descriptor = {CodePageToWide(name.data()), static_cast<int>(type)};
                return;
            }
        }
        descriptor = haveFallback ? fallback : ProviderDescriptor{};
    });
}

int OpenProviderForAlgorithm(HCRYPTPROV& context, ALG_ID algorithm) {
    return RunStep([&] {
        if (algorithm == 0) Fail(1);
        ProviderDescriptor descriptor;
        if (int code = FindProviderForAlgorithm(descriptor, algorithm)) Fail(code);
        HCRYPTPROV opened = 0;
        if (int code = AcquireProviderContext(opened, &descriptor, nullptr, kFlagVerifyContext))
            Fail(code);
        FreeProviderDescriptorName(descriptor);
        context = opened;
    });
}

int FreeProviderDescriptorName(ProviderDescriptor& descriptor) {
    descriptor.name.clear();
    descriptor.type = 0;
    return 0;
}

}  // namespace certreq
