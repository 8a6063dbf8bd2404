/*
 * Holds a method's declared signature (MethodSemantic) and its callable (Method), each keeping its
 * data in a private block shared between copies. Writers call detach() before changing a field,
 * and the Copyer types build the separate block a detach needs; moves leave the source with a
 * fresh empty block. A call goes through Method::operator(), which checks the result slot, the
 * argument count and each argument against the signature before running the callback. capture
 * turns failures into Error records and deliver hands them out, either through an error pointer or
 * as a thrown Error.
 */
#include "player/shared/method.h"

#include "error_capture.h"

#include "addin/types.h"

#include <cstring>

namespace player::shared {

namespace {

constexpr const char* kUnit = "PMethod";

template <class XPrivate>
std::shared_ptr<XPrivate> fresh()
{
    return std::make_shared<XPrivate>();
}

} // namespace

std::shared_ptr<MethodSemanticPrivate> MethodSemanticPrivateCopyer::copy(const MethodSemanticPrivate& from)
{
    return std::make_shared<MethodSemanticPrivate>(from);
}

std::shared_ptr<MethodPrivate> MethodPrivateCopyer::copy(const MethodPrivate& from)
{
    return std::make_shared<MethodPrivate>(from);
}

MethodSemantic::MethodSemantic() : d_(fresh<MethodSemanticPrivate>()) {}

MethodSemantic::MethodSemantic(std::vector<SemanticEntry> params, const SemanticEntry& result)
    : d_(fresh<MethodSemanticPrivate>())
{
    d_->params = std::move(params);
    d_->result = result;
}

MethodSemantic::MethodSemantic(const MethodSemantic& other) = default;
MethodSemantic& MethodSemantic::operator=(const MethodSemantic& other) = default;
MethodSemantic::~MethodSemantic() = default;

// The moved-from object gets a fresh empty block instead of none, so its accessors still work;
// paramCount() then gives 0.
MethodSemantic::MethodSemantic(MethodSemantic&& other) noexcept : d_(std::move(other.d_))
{
    other.d_.reset(fresh<MethodSemanticPrivate>());
}

MethodSemantic& MethodSemantic::operator=(MethodSemantic&& other) noexcept
{
    if (this != &other) {
        d_ = std::move(other.d_);
        other.d_.reset(fresh<MethodSemanticPrivate>());
    }
    return *this;
}

size_t MethodSemantic::paramCount() const
{
    return d_->params.size();
}

// Type codes of 0 or below mean no value: variantTypeCodeByName gives 0 for an empty name and -1
// for an unknown one.
bool MethodSemantic::hasReturnValue() const
{
    return d_->result.type() > 0;
}

int32_t MethodSemantic::returnType() const
{
    return d_->result.type();
}

SemanticEntry MethodSemantic::result() const
{
    return d_->result;
}

// An index past the list gives a default entry instead of failing; setParam likewise ignores such
// indices.
SemanticEntry MethodSemantic::param(size_t index) const
{
    return index < d_->params.size() ? d_->params[index] : SemanticEntry();
}

void MethodSemantic::setParam(size_t index, const SemanticEntry& entry)
{
    if (index >= d_->params.size())
        return;
    d_.detach();
    d_->params[index] = entry;
}

// An index beyond the declared list fails with code 111; otherwise the entry's own check decides,
// and whatever it throws becomes the outcome.
bool MethodSemantic::checkParam(size_t index, const _tVariant* value, Error* error) const
{
    const MethodSemanticPrivate& d = *d_;
    Error outcome = detail::capture(kUnit, "check", __LINE__, [&] {
        if (index >= d.params.size())
            throw detail::raised(111, kUnit, "check", __LINE__);
        d.params[index].check(value);
    });
    return detail::deliver(outcome, error);
}

// Reads params[0] up to the declared count, so the array must hold at least that many. A null
// array passes only when nothing is declared and otherwise fails with 113. A failing parameter
// keeps its code and gains its index: if the second fails, the text starts "Parameter failed with
// error[index = 1]:".
bool MethodSemantic::check(const _tVariant* params, Error* error) const
{
    const MethodSemanticPrivate& d = *d_;
    if (!params && d.params.empty())
        return true;
    Error outcome = detail::capture(kUnit, "check", __LINE__, [&] {
        if (!params)
            throw detail::raised(113, kUnit, "check", __LINE__);
        for (size_t i = 0; i < d.params.size(); ++i) {
            Error failed;
            if (!checkParam(i, &params[i], &failed)) {
                const String text = String("Parameter failed with error[index = %1]:%2")
                                        .formatArgs({Variant(static_cast<int>(i)), Variant(failed.description())});
                throw detail::raised(failed.code(), kUnit, "check", __LINE__, text);
            }
        }
    });
    return detail::deliver(outcome, error);
}

Method::Method() : d_(fresh<MethodPrivate>()) {}

Method::Method(const String& name, const MethodSemantic& semantic, MethodCallback callback)
    : d_(fresh<MethodPrivate>())
{
    d_->owner = this;
    d_->name = name;
    d_->semantic = semantic;
    d_->callback = std::move(callback);
}

Method::Method(const Method& other) = default;
Method& Method::operator=(const Method& other) = default;
Method::~Method() = default;

Method::Method(Method&& other) noexcept : d_(std::move(other.d_))
{
    other.d_.reset(fresh<MethodPrivate>());
}

Method& Method::operator=(Method&& other) noexcept
{
    if (this != &other) {
        d_ = std::move(other.d_);
        other.d_.reset(fresh<MethodPrivate>());
    }
    return *this;
}

void Method::setCallback(MethodCallback callback)
{
    d_.detach();
    d_->callback = std::move(callback);
}

void Method::setContext(IMemoryManager* memory)
{
    d_.detach();
    d_->context = memory;
}

Method* Method::owner() const
{
    return d_->owner;
}

String Method::name() const
{
    return d_->name;
}

MethodSemantic Method::semantic() const
{
    return d_->semantic;
}

IMemoryManager* Method::context() const
{
    return d_->context;
}

// Callable only with a non-empty name and a set callback.
bool Method::isValid() const
{
    return d_->name.isNotEmpty() && static_cast<bool>(d_->callback);
}

bool Method::hasReturnValue() const
{
    return d_->semantic.hasReturnValue();
}

// An index past the signature gives an empty Variant; otherwise the entry's default, as built by
// fromString.
Variant Method::paramDefault(size_t index) const
{
    if (index >= d_->semantic.paramCount())
        return Variant();
    return d_->semantic.param(index).defaultValue();
}

// Checks run in this order: missing result slot when a value is declared (112), count mismatch
// (113), argument types, missing callback (114). Non-null params need count equal to the declared
// number; null params need count 0 and nothing declared. With 2 declared parameters, count 3 gives
// 113.
bool Method::operator()(_tVariant* result, _tVariant* params, int64_t count, Error* error) const
{
    const MethodPrivate& d = *d_;
    Error outcome = detail::capture(kUnit, "operator()", __LINE__, [&] {
        const MethodSemantic& signature = d.semantic;
        if (!result && signature.hasReturnValue())
            throw detail::raised(112, kUnit, "operator()", __LINE__);
        const bool countMatches = params ? count >= 0 && static_cast<uint64_t>(count) == signature.paramCount()
                                         : count == 0 && signature.paramCount() == 0;
        if (!countMatches)
            throw detail::raised(113, kUnit, "operator()", __LINE__);
        // No error pointer is passed, so a failing parameter throws and capture keeps its code and
        // indexed text.
        signature.check(params);
        if (!d.callback)
            throw detail::raised(114, kUnit, "operator()", __LINE__);
        // The slot is zeroed and a declared bool result starts as false, so a callback that never
        // writes it still returns a defined value.
        if (result) {
            std::memset(static_cast<void*>(result), 0, sizeof(*result));
            if (signature.hasReturnValue() && signature.returnType() == VTYPE_BOOL) {
                result->vt = VTYPE_BOOL;
                result->value.b = false;
            }
        }
        d.callback(result, params, count, d.context);
    });
    return detail::deliver(outcome, error);
}

} // namespace player::shared
