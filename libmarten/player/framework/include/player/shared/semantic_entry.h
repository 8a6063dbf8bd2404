#pragma once

#include "player/error.h"
#include "player/shared/shared_data_ptr.h"
#include "player/shared/variant.h"

#include <cstdint>
#include <functional>

struct _tVariant;

namespace player::shared {

// Extra test of a value: whatever it writes into the error record decides the outcome.
using CheckCallback = std::function<void(const _tVariant& value, Error& error)>;

struct SemanticEntryPrivate {
    int32_t type = 0;
    bool required = false;
    Variant defaultValue;
    uint64_t minLength = 0;
    uint64_t maxLength = 0;
    CheckCallback checkCallback;
};

struct SemanticEntryPrivateCopyer {
    static std::shared_ptr<SemanticEntryPrivate> copy(const SemanticEntryPrivate& from);
};

// What one value crossing the add-in interface must be: its platform type code (1 takes
// any type, 0 stands for no value), whether it is checked at all, its default, the length
// bounds of a text or byte value and an optional extra test.
class SemanticEntry {
public:
    SemanticEntry();
    SemanticEntry(int32_t type, bool required, const Variant& defaultValue = Variant());
    SemanticEntry(int32_t type, CheckCallback checkCallback, bool required, const Variant& defaultValue = Variant());
    // The upper bound applies when it is above 0 and not below the lower bound.
    SemanticEntry(int32_t type, uint64_t minLength, uint64_t maxLength, bool required,
                  const Variant& defaultValue = Variant());
    SemanticEntry(const SemanticEntry& other);
    SemanticEntry(SemanticEntry&& other) noexcept;
    SemanticEntry& operator=(const SemanticEntry& other);
    SemanticEntry& operator=(SemanticEntry&& other) noexcept;
    ~SemanticEntry();

    int32_t type() const;
    bool isRequired() const;
    bool isValid() const;
    Variant defaultValue() const;
    uint64_t minLength() const;
    uint64_t maxLength() const;

    // True when the value satisfies the entry. Codes: 102 no value or a type that carries
    // none, 103 incompatible type, 104 length out of bounds. With an error pointer the
    // outcome is copied into it; without one a failure is thrown.
    bool check(const _tVariant* value, Error* error = nullptr) const;

private:
    SharedDataPtr<SemanticEntryPrivate, SemanticEntryPrivateCopyer> d_;
};

} // namespace player::shared
