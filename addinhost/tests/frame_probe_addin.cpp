// An add-in that tells where the blocks of its parameters lie and can replace a byte-block
// parameter with a block of its own, the way an add-in that hands back a result in place does.
//
// Class "FrameProbe":
//   Where(p)        the address of p's data block, in decimal ("" for a value without one)
//   Where2(p, q)    both addresses, separated by a comma
//   Replace(p)      frees p's block through the host's memory manager and leaves in p a block of
//                   its own holding p's bytes reversed; returns the freed block's address

#include <cstdint>
#include <cstring>
#include <string>

#include "addin/exports.h"

namespace {

// Method indices are also positions in kMethods and kParams, and mCount bounds both tables and
// every index check below.
enum Method : long { mWhere, mWhere2, mReplace, mCount };

const char16_t* const kMethods[mCount] = {u"Where", u"Where2", u"Replace"};
// Parameter counts per method: CallAsFunc refuses any call whose count differs, so Where2 needs
// exactly two.
const long kParams[mCount] = {1, 2, 1};

// Turns a parameter's data pointer into a decimal integer. Narrow text and blobs read the str
// member, wide text reads wstr, and any other type (numbers, dates, empty) yields an empty string,
// so Where(7) returns "".
std::string address(const _tVariant& v)
{
    switch (v.vt) {
    case VTYPE_PSTR:
    case VTYPE_BLOB:
        return std::to_string(reinterpret_cast<uintptr_t>(v.value.str.ptr));
    case VTYPE_PWSTR:
        return std::to_string(reinterpret_cast<uintptr_t>(v.value.wstr.ptr));
    default:
        return "";
    }
}

class FrameProbe : public IComponentBase {
public:
    bool Initialize(IAddInDefBaseEx*) override { return true; }
    // The stored manager backs every block handed back to the host. Until it is set,
    // GetExtensionName and GetMethodName return failure.
    bool SetMemoryManager(IMemoryManager* memory) override
    {
        m_memory = memory;
        return true;
    }
    long GetInterfaceVersion() override { return 2000; }
    void Shutdown() override {}

    bool GetExtensionName(char16_t** name) override
    {
        static const char16_t kName[] = u"FrameProbe";
        void* block = nullptr;
        // sizeof counts the terminator, so 11 units become 22 bytes copied into the host's block.
        if (!m_memory || !m_memory->AllocateBlock(&block, sizeof kName))
            return false;
        std::memcpy(block, kName, sizeof kName);
        *name = static_cast<char16_t*>(block);
        return true;
    }
    long GetPropCount() override { return 0; }
    long LookupProp(const char16_t*) override { return -1; }
    const char16_t* GetPropName(long, long) override { return nullptr; }
    bool GetPropVal(long, _tVariant*) override { return false; }
    bool SetPropVal(long, _tVariant*) override { return false; }
    bool IsPropReadable(long) override { return false; }
    bool IsPropWritable(long) override { return false; }
    long GetMethodCount() override { return mCount; }
    long LookupMethod(const char16_t* name) override
    {
        // Exact, case-sensitive linear search. An unknown name gives -1.
        for (long i = 0; i < mCount; ++i)
            if (std::u16string(name) == kMethods[i])
                return i;
        return -1;
    }
    const char16_t* GetMethodName(long index, long) override
    {
        if (index < 0 || index >= mCount)
            return nullptr;
        const std::u16string name = kMethods[index];
        void* block = nullptr;
        // The byte size is (units + 1) * 2, for example 12 for "Where", so the copy includes the
        // zero terminator.
        if (!m_memory || !m_memory->AllocateBlock(&block, static_cast<unsigned long>((name.size() + 1) * 2)))
            return nullptr;
        std::memcpy(block, name.c_str(), (name.size() + 1) * 2);
        return static_cast<char16_t*>(block);
    }
    long GetNParams(long index) override { return index >= 0 && index < mCount ? kParams[index] : 0; }
    bool GetParamDefValue(long, long, _tVariant*) override { return false; }
    bool HasRetVal(long) override { return true; }
    bool CallAsProc(long, _tVariant*, long) override { return false; }
    bool CallAsFunc(long index, _tVariant* result, _tVariant* p, long count) override
    {
        // An out-of-range index reports zero parameters, so it passes only with count 0 and then
        // falls to the default case.
        if (!result || count != GetNParams(index))
            return false;
        switch (index) {
        case mWhere:
            return text(result, address(p[0]));
        case mWhere2:
            return text(result, address(p[0]) + "," + address(p[1]));
        case mReplace: {
            if (p[0].vt != VTYPE_BLOB)
                return false;
            // The address is captured before the block is freed, so the result names the caller's
            // original block, not the new one.
            const std::string old = address(p[0]);
            const size_t size = p[0].value.blob.len;
            void* block = nullptr;
            if (!m_memory->AllocateBlock(&block, static_cast<unsigned long>(size)))
                return false;
            char* bytes = static_cast<char*>(block);
            // The old bytes are read while still intact; bytes "abc" become "cba" in the new
            // block.
            for (size_t i = 0; i < size; ++i)
                bytes[i] = p[0].value.blob.ptr[size - 1 - i];
            // FreeBlock receives a local copy of the pointer, so p[0] is repointed explicitly
            // afterwards. Its length stays the same, since the new block has the same size.
            void* mine = p[0].value.blob.ptr;
            m_memory->FreeBlock(&mine);
            p[0].value.blob.ptr = bytes;
            return text(result, old);
        }
        default:
            return false;
        }
    }
    void ApplyLocale(const char16_t*) override {}
    void ApplyUserLanguage(const char16_t*) override {}

private:
    // Each byte is widened to one UTF-16 unit, which is enough because results hold only digits
    // and commas. The block is sized for one extra unit.
    bool text(_tVariant* v, const std::string& s)
    {
        void* block = nullptr;
        if (!m_memory->AllocateBlock(&block, static_cast<unsigned long>((s.size() + 1) * 2)))
            return false;
        auto* units = static_cast<char16_t*>(block);
        for (size_t i = 0; i < s.size(); ++i)
            units[i] = static_cast<char16_t>(s[i]);
        v->vt = VTYPE_PWSTR;
        v->value.wstr.ptr = units;
        v->value.wstr.len = static_cast<uint32_t>(s.size());
        return true;
    }

    IMemoryManager* m_memory = nullptr;
};

}  // namespace

extern "C" {

ADDIN_EXPORT const char16_t* GetClassNames() { return u"FrameProbe"; }

ADDIN_EXPORT long GetClassObject(const char16_t* name, IComponentBase** object)
{
    // Returns 0 when *object is already set or the name differs. On success it returns 1 with a
    // new instance that DestroyObject later deletes.
    if (!object || *object || std::u16string(name) != u"FrameProbe")
        return 0;
    *object = new FrameProbe;
    return 1;
}

ADDIN_EXPORT long DestroyObject(IComponentBase** object)
{
    // A null handle or empty slot returns -1. Otherwise the instance is deleted and the slot
    // cleared, so a second call also returns -1.
    if (!object || !*object)
        return -1;
    delete *object;
    *object = nullptr;
    return 0;
}

ADDIN_EXPORT int GetAttachType() { return 3; }

ADDIN_EXPORT int SetPlatformCapabilities(int) { return 3; }
}
