/*
 * Loads the component library once per process with dlopen and resolves its five exported entry
 * points. ComponentTest then creates one "Marten" object per test, gives it a tracking memory
 * manager and a stub connection, and after Shutdown destroys it. HostMemory records each block it
 * hands out with its size and can be made to fail. HostConnection answers every host callback with
 * false, 0 or null and counts the calls. VariantHolder keeps the text behind the variants it
 * builds alive in deques, which keep earlier elements in place on push_back.
 */
#pragma once
// A minimal add-in host for the tests: loads the real libmarten.so with
// dlopen, offers the component a memory manager and a connection, and builds
// and reads the variant records the way a host does.

#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "addin/exports.h"

class HostMemory : public IMemoryManager {
public:
    // Blocks the component never freed are released here, so a test leaks none of them.
    ~HostMemory() override {
        for (auto& [block, size] : blocks) std::free(block);
    }
    // A zero-size request still gets a one-byte block, so a real pointer comes back, while the map
    // records the requested size, 0 included. failAllocations refuses every request before
    // anything is allocated.
    bool AllocateBlock(void** block, unsigned long size) override {
        if (!block || failAllocations) return false;
        *block = std::calloc(1, size ? size : 1);
        if (!*block) return false;
        blocks[*block] = size;
        return true;
    }
    // A null argument or null block is ignored. After freeing, the caller's pointer is cleared.
    void FreeBlock(void** block) override {
        if (!block || !*block) return;
        blocks.erase(*block);
        std::free(*block);
        *block = nullptr;
    }
    // Returns the recorded size, or 0 for a pointer this manager does not hold. A zero-size
    // request also records 0.
    unsigned long sizeOf(const void* block) const {
        auto it = blocks.find(const_cast<void*>(block));
        return it == blocks.end() ? 0 : it->second;
    }
    bool failAllocations = false;
    std::map<void*, unsigned long> blocks;
};

// Every override goes through calls(), so each host service looks failed to the component, and
// `count` tells how often it was asked.
class HostConnection : public IAddInDefBaseEx {
public:
    bool AddError(unsigned short, const char16_t*, const char16_t*, long) override { return calls(); }
    bool ReadValue(const char16_t*, _tVariant*, long*) override { return calls(); }
    bool WriteValue(const char16_t*, _tVariant*) override { return calls(); }
    bool RegisterProfileAs(const char16_t*) override { return calls(); }
    bool SetEventQueueDepth(long) override { return calls(); }
    long GetEventQueueDepth() override { return calls(); }
    bool ExternalEvent(const char16_t*, const char16_t*, const char16_t*) override { return calls(); }
    void ClearEventQueue() override { calls(); }
    bool SetStatusLine(const char16_t*) override { return calls(); }
    void ResetStatusLine() override { calls(); }
    IInterface* GetInterfaceById(int) override {
        calls();
        return nullptr;
    }
    int count = 0;

private:
    bool calls() {
        ++count;
        return false;
    }
};

struct MartenLibrary {
    void* handle = nullptr;
    GetClassNamesPtr classNames = nullptr;
    GetClassObjectPtr create = nullptr;
    DestroyObjectPtr destroy = nullptr;
    GetAttachTypePtr attachType = nullptr;
    SetPlatformCapabilitiesPtr capabilities = nullptr;

    // Function-local static, so the library is loaded on first use and stays loaded. If dlopen
    // fails, `handle` stays null and every later get() tries again. RTLD_NOW resolves all symbols
    // at load time. A missing export leaves its pointer null, and SetUp checks only `handle`.
    static MartenLibrary& get() {
        static MartenLibrary lib;
        if (!lib.handle) {
            lib.handle = dlopen(MARTEN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
            if (lib.handle) {
                lib.classNames = reinterpret_cast<GetClassNamesPtr>(dlsym(lib.handle, "GetClassNames"));
                lib.create = reinterpret_cast<GetClassObjectPtr>(dlsym(lib.handle, "GetClassObject"));
                lib.destroy = reinterpret_cast<DestroyObjectPtr>(dlsym(lib.handle, "DestroyObject"));
                lib.attachType = reinterpret_cast<GetAttachTypePtr>(dlsym(lib.handle, "GetAttachType"));
                lib.capabilities = reinterpret_cast<SetPlatformCapabilitiesPtr>(
                    dlsym(lib.handle, "SetPlatformCapabilities"));
            }
        }
        return lib;
    }
};

// Values the host passes in; their buffers live as long as the holder.
class VariantHolder {
public:
    // The copy is stored first and the pointer taken from the stored element, so the variant
    // points into memory the holder owns. The length counts UTF-16 units.
    _tVariant wstr(const std::u16string& s) {
        texts.push_back(s);
        _tVariant v = empty();
        v.vt = VTYPE_PWSTR;
        v.value.wstr.ptr = texts.back().data();
        v.value.wstr.len = static_cast<uint32_t>(s.size());
        return v;
    }
    _tVariant str(const std::string& s) {
        bytes.push_back(s);
        _tVariant v = empty();
        v.vt = VTYPE_PSTR;
        v.value.str.ptr = bytes.back().data();
        v.value.str.len = static_cast<uint32_t>(s.size());
        return v;
    }
    // Shares str's storage and changes only the type tag.
    _tVariant blob(const std::string& s) {
        _tVariant v = str(s);
        v.vt = VTYPE_BLOB;
        return v;
    }
    static _tVariant empty() {
        _tVariant v;
        tVarInit(&v);
        return v;
    }
    // `type` lets the same 32-bit value be tagged as another integer type.
    static _tVariant i4(int32_t n, uint16_t type = VTYPE_I4) {
        _tVariant v = empty();
        v.value.i32 = n;
        v.vt = type;
        return v;
    }
    static _tVariant boolean(bool b) {
        _tVariant v = empty();
        v.value.b = b;
        v.vt = VTYPE_BOOL;
        return v;
    }

private:
    std::deque<std::u16string> texts;
    std::deque<std::string> bytes;
};

// Anything but a non-null PWSTR reads as empty text.
inline std::u16string TextOf(const _tVariant& v) {
    if (v.vt != VTYPE_PWSTR || !v.value.wstr.ptr) return {};
    return std::u16string(v.value.wstr.ptr, v.value.wstr.len);
}

// A high surrogate is combined with the unit after it: D83D DE00 gives 0x10000 + (0x3D << 10) +
// 0x200 = 0x1F600, written as four bytes. As a two-byte example, U+0416 gives 0xD0 0x96.
inline std::string Utf8(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        }
        if (c < 0x80) out += char(c);
        else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Each test gets its own temporary folder as TMPDIR, so the component's
// per-process folder lands there.
class ComponentTest : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX in place, so `pattern` holds the new folder's name. TMPDIR is
    // set before the object exists, so the component sees it. A failed ASSERT ends SetUp, and the
    // test body is then skipped.
    void SetUp() override {
        char pattern[] = "/tmp/marten-addin-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        tmp = pattern;
        setenv("TMPDIR", tmp.c_str(), 1);
        MartenLibrary& lib = MartenLibrary::get();
        // dlerror gives the reason dlopen failed.
        ASSERT_NE(lib.handle, nullptr) << dlerror();
        ASSERT_NE(lib.create(u"Marten", &object), 0);
        ASSERT_TRUE(object->SetMemoryManager(&memory));
        ASSERT_TRUE(object->Initialize(&connection));
        // IComponentBase converts implicitly to ILanguageExtenderBase, so `ext` is the same object
        // seen through the method interface.
        ext = object;
    }
    // `object` is null when creation failed, and then only the folder is removed. The error_code
    // overload of remove_all does not throw.
    void TearDown() override {
        if (object) {
            object->Shutdown();
            MartenLibrary::get().destroy(&object);
        }
        std::error_code ec;
        std::filesystem::remove_all(tmp, ec);
        // Under sudo the component's folder is the served user's, in the system's folder when the
        // test's is the host's own.
        if (geteuid() == 0 && std::getenv("SUDO_UID"))
            std::filesystem::remove_all("/tmp/QZEXT" + std::to_string(getpid()), ec);
    }

    // Calls a method by English name with the given parameters.
    bool call(const char16_t* name, std::vector<_tVariant>& params, _tVariant& result) {
        // An unknown name gives a negative index. EXPECT_GE only records the failure, and the call
        // still goes ahead. With no parameters, a null pointer is passed.
        long index = ext->LookupMethod(name);
        EXPECT_GE(index, 0) << Utf8(name);
        return ext->CallAsFunc(index, &result, params.empty() ? nullptr : params.data(),
                               static_cast<long>(params.size()));
    }
    std::u16string lastError() {
        std::vector<_tVariant> none;
        _tVariant r = VariantHolder::empty();
        call(u"GetLastError", none, r);
        return TextOf(r);
    }
    std::u16string errorList() {
        _tVariant r = VariantHolder::empty();
        // Reads property index 6 as text.
        ext->GetPropVal(6, &r);
        return TextOf(r);
    }

    std::string tmp;
    HostMemory memory;
    HostConnection connection;
    IComponentBase* object = nullptr;
    ILanguageExtenderBase* ext = nullptr;
    VariantHolder vh;
};

// Texts the tests compare against.
inline const std::u16string kNoProviderText = u"Системная криптографическая ошибка - 0x.";
// Each LastError form wraps its bare text in a caption and a "( =N)" code suffix. The two pairs
// differ only in the final period.
inline const std::u16string kNoProviderLastError =
    u"Ошибка криптографии : Системная криптографическая ошибка - 0x. ( =1).";
inline const std::u16string kWrongTypeText = u"Системная криптографическая ошибка - 0x";
inline const std::u16string kWrongTypeLastError =
    u"Ошибка криптографии : Системная криптографическая ошибка - 0x ( =1).";
inline const std::u16string kResultNotWritten =
    u"Ошибка криптографии : Ошибка возврата параметра. ( =3).";
