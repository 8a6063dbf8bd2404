#pragma once

#include "player/shared/semantic_entry.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class IMemoryManager;

namespace player::shared {

struct MethodSemanticPrivate {
    std::vector<SemanticEntry> params;
    SemanticEntry result;
};

struct MethodSemanticPrivateCopyer {
    static std::shared_ptr<MethodSemanticPrivate> copy(const MethodSemanticPrivate& from);
};

// A method's signature: one entry per parameter and one for the return value (a type code
// of 0 or less: no return value).
class MethodSemantic {
public:
    MethodSemantic();
    MethodSemantic(std::vector<SemanticEntry> params, const SemanticEntry& result);
    MethodSemantic(const MethodSemantic& other);
    MethodSemantic(MethodSemantic&& other) noexcept;
    MethodSemantic& operator=(const MethodSemantic& other);
    MethodSemantic& operator=(MethodSemantic&& other) noexcept;
    ~MethodSemantic();

    size_t paramCount() const;
    bool hasReturnValue() const;
    int32_t returnType() const;
    SemanticEntry result() const;
    // A default entry for an index at or beyond the parameter count.
    SemanticEntry param(size_t index) const;
    // Replaces an existing parameter's entry; other indexes change nothing.
    void setParam(size_t index, const SemanticEntry& entry);

    // Codes: 111 no such parameter, else the entry's code.
    bool checkParam(size_t index, const _tVariant* value, Error* error = nullptr) const;
    // Every parameter of a call in order; the first refused one ends the check with its
    // code and "Parameter failed with error[index = i]:description". 113 for a missing array.
    bool check(const _tVariant* params, Error* error = nullptr) const;

    // A signature from text such as "WSTR(WSTR, INT4=0, BOOL='true')": the return type,
    // then each parameter's type with an optional default (apostrophes dropped). Type
    // names are those of the platform's variant codes ("INT" is INT4, "UINT" UINT4,
    // "REAL" FLOAT); an unknown name gives -1, an empty one 0. A parameter without a
    // default has none and is required; a default is kept as the declared type when the
    // text reads as one. Text that does not follow the form gives the empty signature.
    static MethodSemantic fromString(const std::string& signature);

private:
    SharedDataPtr<MethodSemanticPrivate, MethodSemanticPrivateCopyer> d_;
};

// Performs a method: the result variant (null when the caller wants none), the parameter
// array (null when there are none), the parameter count and the host's memory manager.
using MethodCallback = std::function<void(_tVariant* result, _tVariant* params, int64_t count, IMemoryManager* memory)>;

class Method;

struct MethodPrivate {
    // The handle the full constructor made; travels with the record, read by nothing.
    Method* owner = nullptr;
    String name;
    MethodSemantic semantic;
    MethodCallback callback;
    IMemoryManager* context = nullptr;
};

struct MethodPrivateCopyer {
    static std::shared_ptr<MethodPrivate> copy(const MethodPrivate& from);
};

// One method of an add-in: its name, signature and body. Copies share one record until
// one is changed.
class Method {
public:
    Method();
    Method(const String& name, const MethodSemantic& semantic, MethodCallback callback);
    Method(const Method& other);
    Method(Method&& other) noexcept;
    Method& operator=(const Method& other);
    Method& operator=(Method&& other) noexcept;
    ~Method();

    void setCallback(MethodCallback callback);
    // Stored in this handle's own record, never in one that others share.
    void setContext(IMemoryManager* memory);

    // The handle the record was made for by the full constructor (null for a default one); a
    // copy of the record keeps it.
    Method* owner() const;
    String name() const;
    MethodSemantic semantic() const;
    IMemoryManager* context() const;
    // A name and a body.
    bool isValid() const;
    bool hasReturnValue() const;
    // The default of a parameter; the empty value past the last parameter.
    Variant paramDefault(size_t index) const;

    // Checks the call against the signature, then runs the body. Codes: 112 no result
    // variant for a method that returns a value, 113 a count or array that does not match
    // the signature, 114 no body, a refused parameter's code, 2 anything the body raised.
    // The result starts VOID (BOOL false for a BOOL result). With an error pointer the
    // outcome is copied into it; without one a failure is thrown.
    bool operator()(_tVariant* result, _tVariant* params, int64_t count, Error* error = nullptr) const;

private:
    SharedDataPtr<MethodPrivate, MethodPrivateCopyer> d_;
};

// Type code of a type name of method signatures; -1 when unknown, 0 for an empty name.
int32_t variantTypeCodeByName(const std::string& name);

} // namespace player::shared
