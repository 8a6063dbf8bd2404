/*
 * Describes what a host value must look like: a type code, whether it is required, a default,
 * optional length bounds and an optional check callback. check validates a host variant against
 * these in order: presence, type compatibility by group, length for text and blob codes, then the
 * callback. Every failure is raised inside a capture and delivered as an Error. Copies share a
 * private that the copyer duplicates, and moved-from entries get a fresh default private.
 */
#include "player/shared/semantic_entry.h"

#include "error_capture.h"

#include "addin/types.h"

namespace player::shared {

namespace {

constexpr const char* kUnit = "PSemanticEntry";

std::shared_ptr<SemanticEntryPrivate> makePrivate()
{
    return std::make_shared<SemanticEntryPrivate>();
}

// Sorts type codes into groups whose members count as interchangeable: 1 for the listed integer,
// error and HRESULT codes, 2 for boolean and one-byte codes, 3 for the two float codes, 4 for
// narrow strings and blobs, and 0 for everything else.
int typeGroup(int32_t type)
{
    switch (type) {
    case VTYPE_I2: case VTYPE_I4: case VTYPE_ERROR: case VTYPE_UI2: case VTYPE_UI4: case VTYPE_I8:
    case VTYPE_UI8: case VTYPE_INT: case VTYPE_UINT: case VTYPE_HRESULT:
        return 1;
    case VTYPE_BOOL: case VTYPE_I1: case VTYPE_UI1:
        return 2;
    case VTYPE_R4: case VTYPE_R8:
        return 3;
    case VTYPE_PSTR: case VTYPE_BLOB:
        return 4;
    default:
        return 0;
    }
}

bool compatible(int32_t value, int32_t expected)
{
    // For example, I4 against UI8 passes (both group 1) and R4 against I4 fails (groups 3 and 1).
    // PWSTR is in group 0, so it matches only PWSTR or REF. REF on either side always passes.
    if (value == expected || value == VTYPE_REF || expected == VTYPE_REF)
        return true;
    const int group = typeGroup(value);
    return group != 0 && group == typeGroup(expected);
}

// Type codes that carry a value without a length to check.
bool plainValueCode(uint16_t vt)
{
    return (vt >= 2 && vt <= 21) || vt == 24 || vt == 0x0FFF || vt == 0x1000 || vt == 0x2000 || vt == 0x4000 ||
           vt == 0x8000 || vt == 0xFFFF;
}

} // namespace

std::shared_ptr<SemanticEntryPrivate> SemanticEntryPrivateCopyer::copy(const SemanticEntryPrivate& from)
{
    return std::make_shared<SemanticEntryPrivate>(from);
}

SemanticEntry::SemanticEntry() : d_(makePrivate()) {}

SemanticEntry::SemanticEntry(int32_t type, bool required, const Variant& defaultValue) : d_(makePrivate())
{
    d_->type = type;
    d_->required = required;
    d_->defaultValue = defaultValue;
}

SemanticEntry::SemanticEntry(int32_t type, CheckCallback checkCallback, bool required, const Variant& defaultValue)
    : SemanticEntry(type, required, defaultValue)
{
    d_->checkCallback = std::move(checkCallback);
}

SemanticEntry::SemanticEntry(int32_t type, uint64_t minLength, uint64_t maxLength, bool required,
                             const Variant& defaultValue)
    : SemanticEntry(type, required, defaultValue)
{
    d_->minLength = minLength;
    d_->maxLength = maxLength;
}

SemanticEntry::SemanticEntry(const SemanticEntry& other) = default;
SemanticEntry& SemanticEntry::operator=(const SemanticEntry& other) = default;
SemanticEntry::~SemanticEntry() = default;

SemanticEntry::SemanticEntry(SemanticEntry&& other) noexcept : d_(std::move(other.d_))
{
    // The moved-from entry gets a fresh default private.
    other.d_.reset(makePrivate());
}

SemanticEntry& SemanticEntry::operator=(SemanticEntry&& other) noexcept
{
    if (this != &other) {
        d_ = std::move(other.d_);
        other.d_.reset(makePrivate());
    }
    return *this;
}

int32_t SemanticEntry::type() const
{
    return d_->type;
}

bool SemanticEntry::isRequired() const
{
    return d_->required;
}

bool SemanticEntry::isValid() const
{
    // Only a positive type code makes the entry valid.
    return d_->type > 0;
}

Variant SemanticEntry::defaultValue() const
{
    return d_->defaultValue;
}

uint64_t SemanticEntry::minLength() const
{
    return d_->minLength;
}

uint64_t SemanticEntry::maxLength() const
{
    return d_->maxLength;
}

bool SemanticEntry::check(const _tVariant* value, Error* error) const
{
    const SemanticEntryPrivate& d = *d_;
    Error outcome = detail::capture(kUnit, "check", __LINE__, [&] {
        // A null value fails even for an entry that is not required.
        if (!value)
            throw detail::raised(102, kUnit, "check", __LINE__);
        // An entry that is not required skips every further check, including the length bounds and
        // the callback.
        if (!d.required)
            return;
        if (!compatible(value->vt, d.type))
            throw detail::raised(103, kUnit, "check", __LINE__);
        // Length is read from str for PSTR and BLOB and from wstr for PWSTR. Any other code must
        // be one of the plain codes or it is rejected.
        uint64_t length = 0;
        if (value->vt == VTYPE_PSTR || value->vt == VTYPE_BLOB)
            length = value->value.str.len;
        else if (value->vt == VTYPE_PWSTR)
            length = value->value.wstr.len;
        else if (!plainValueCode(value->vt))
            throw detail::raised(102, kUnit, "check", __LINE__);
        // A bound of 0 is off. For example, min 2 and max 5 reject lengths 1 and 6, while min 5
        // and max 2 apply only the minimum, because max is used only when it is not below min.
        if (value->vt == VTYPE_PSTR || value->vt == VTYPE_BLOB || value->vt == VTYPE_PWSTR) {
            if (d.minLength != 0 && length < d.minLength)
                throw detail::raised(104, kUnit, "check", __LINE__);
            // "Exactly n" (both bounds equal) limits the length from above as well.
            if (d.maxLength != 0 && d.maxLength >= d.minLength && length > d.maxLength)
                throw detail::raised(104, kUnit, "check", __LINE__);
        }
        if (d.checkCallback) {
            Error verdict;
            // The callback writes its verdict into a local Error, which is thrown so that capture
            // delivers it like the built-in failures.
            d.checkCallback(*value, verdict);
            if (verdict.isError())
                throw verdict;
        }
    });
    return detail::deliver(outcome, error);
}

} // namespace player::shared
