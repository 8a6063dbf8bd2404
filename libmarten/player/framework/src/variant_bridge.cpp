// Conversions between the framework's Variant and the platform's variant record.
#include "player/shared/platform_memory.h"
#include "player/shared/variant.h"

#include "addin/host_interfaces.h"

#include <cstring>

namespace player::shared {

namespace {

// Clears the whole value area and marks the record empty, so the caller never sees a half-filled
// value. It always returns false so that callers can return its result directly.
bool refused(_tVariant* out)
{
    std::memset(&out->value, 0, sizeof(out->value));
    out->vt = VTYPE_EMPTY;
    return false;
}

// STR and BLOB: the bytes in a host block (STR with a terminating 0 after them).
bool putBytes(_tVariant* out, IMemoryManager* memory, const char* data, size_t size, bool terminated, uint16_t vt)
{
    void* block = nullptr;
    // STR gets one extra byte for its terminating 0. A failed or null allocation leaves the record
    // empty, and the size is narrowed to unsigned long for the host call.
    if (!memory->AllocateBlock(&block, static_cast<unsigned long>(size + (terminated ? 1 : 0))) || !block)
        return refused(out);
    // The copy is skipped for zero bytes, so an empty value whose data pointer is null is never
    // read.
    if (size)
        std::memcpy(block, data, size);
    if (terminated)
        static_cast<char*>(block)[size] = 0;
    // STR and BLOB both store their pointer and length through the str member, and len leaves out
    // the terminator. For example, "abc" as STR gets a 4-byte block with len 3.
    out->value.str.ptr = static_cast<char*>(block);
    out->value.str.len = static_cast<uint32_t>(size);
    out->vt = vt;
    return true;
}

} // namespace

bool Variant::toTVariant(_tVariant* out, const Variant& value, IMemoryManager* memory)
{
    if (!out)
        return false;
    // Marking the record empty first means every false return leaves vt empty. Only refused also
    // clears the value area.
    out->vt = VTYPE_EMPTY;
    const uint32_t word = value.type();
    switch (word) {
    case TypeBool:
        out->value.b = value.toBool();
        out->vt = VTYPE_BOOL;
        return true;
    // Narrow types are read as 64-bit values and cut to their width. For example, a UInt8 of 200
    // is stored as -56 under VTYPE_I1.
    case TypeChar: case TypeInt8: case TypeUInt8:
        out->value.i8 = static_cast<int8_t>(value.toInt64());
        out->vt = VTYPE_I1;
        return true;
    case TypeInt16: case TypeInt16b: case TypeUInt16:
        out->value.i16 = static_cast<int16_t>(value.toInt64());
        out->vt = VTYPE_I2;
        return true;
    case TypeInt32: case TypeInt32b: case TypeUInt32: case TypeLong: case TypeLongb:
        // Passing through uint32_t keeps the low 32 bits, so unsigned values of 2^31 and above
        // come out negative; 0xFFFFFFFF is stored as -1.
        out->value.i32 = static_cast<int32_t>(static_cast<uint32_t>(value.toUInt64()));
        out->vt = VTYPE_I4;
        return true;
    case TypeInt64: case TypeInt64b: case TypeUInt64:
        out->value.i64 = static_cast<int64_t>(value.toUInt64());
        out->vt = VTYPE_I8;
        return true;
    case TypeFloat:
        out->value.r4 = value.toFloat();
        out->vt = VTYPE_R4;
        return true;
    case TypeDouble:
        out->value.r8 = value.toDouble();
        out->vt = VTYPE_R8;
        return true;
    case TypeNarrowText: {
        // Text and byte types need the host allocator. Without it the call fails and vt stays
        // empty.
        if (!memory)
            return false;
        const std::string s = value.toStdString();
        return putBytes(out, memory, s.data(), s.size(), true, VTYPE_PSTR);
    }
    case TypeWideText: case TypeStringText: {
        if (!memory)
            return false;
        const std::u16string units = value.toString().toU16String();
        // The units are copied with their count, so a 0 unit inside the text survives.
        uint32_t n = static_cast<uint32_t>(units.size());
        // An empty text is copied from a literal empty string with a null count pointer instead of
        // its own data.
        char16_t* block = n ? copyToPlatformMemory(memory, units.data(), &n)
                            : copyToPlatformMemory(memory, u"", nullptr);
        if (!block)
            return refused(out);
        out->value.wstr.ptr = block;
        // len is the unit count taken before the copy, not n, whose address is passed to the copy
        // call.
        out->value.wstr.len = static_cast<uint32_t>(units.size());
        out->vt = VTYPE_PWSTR;
        return true;
    }
    case TypeBytesEmpty: case TypeBytes: {
        if (!memory)
            return false;
        // An empty value still gets a block of its own, so the record never holds a
        // pointer the host did not give.
        const ByteArray bytes = value.toByteArray();
        return putBytes(out, memory, bytes.constData(), bytes.size(), false, VTYPE_BLOB);
    }
    default:
        return false;
    }
}

// Gives nullopt for codes it does not handle and for a null pointer with a nonzero length. A null
// pointer with length 0 becomes an empty value of the matching kind.
std::optional<Variant> Variant::fromTVariant(const _tVariant& in)
{
    switch (in.vt) {
    // The narrow integer codes are read at their own width: the bytes after them in the
    // value area are not part of the value.
    case VTYPE_I1:
        return Variant(static_cast<int>(in.value.i8));
    case VTYPE_UI1:
        return Variant(static_cast<int>(in.value.u8));
    case VTYPE_I2:
        return Variant(static_cast<int>(in.value.i16));
    case VTYPE_UI2:
        return Variant(static_cast<int>(in.value.u16));
    // Every 32-bit code, signed or not, is read through i32, so a UI4 of 0xFFFFFFFF becomes -1.
    case VTYPE_I4: case VTYPE_UI4: case VTYPE_INT: case VTYPE_UINT: case VTYPE_HRESULT:
        return Variant(static_cast<int>(in.value.i32));
    case VTYPE_R4:
        return Variant(in.value.r4);
    case VTYPE_R8:
        return Variant(in.value.r8);
    case VTYPE_PSTR:
        if (!in.value.str.ptr)
            return in.value.str.len ? std::nullopt : std::optional<Variant>(Variant(std::string()));
        // The length bounds the copy, so the text need not end with a terminator and may contain 0
        // bytes.
        return Variant(std::string(in.value.str.ptr, in.value.str.len));
    case VTYPE_BOOL:
        // Bool is read through the u8 member, so any nonzero low byte counts as true.
        return Variant(in.value.u8 != 0);
    case VTYPE_I8: case VTYPE_UI8:
        // Both 64-bit codes become long. Whether the high bits survive depends on the width of
        // long on the platform.
        return Variant(static_cast<long>(in.value.i64));
    case VTYPE_PWSTR:
        if (!in.value.wstr.ptr)
            return in.value.wstr.len ? std::nullopt : std::optional<Variant>(Variant(String()));
        return Variant(String(std::u16string(in.value.wstr.ptr, in.value.wstr.len)));
    case VTYPE_BLOB:
        if (!in.value.blob.ptr)
            return in.value.blob.len ? std::nullopt : std::optional<Variant>(Variant(ByteArray()));
        return Variant(ByteArray(in.value.blob.ptr, in.value.blob.len));
    default:
        return std::nullopt;
    }
}

} // namespace player::shared
