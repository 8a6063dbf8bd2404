#pragma once

#include "player/shared/platform_native_base.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace player::shared {

// The base with a block of five 64-bit words of its own, zero after construction, which the
// framework itself never reads or writes: room a derived add-in may use.
class PlatformNativeBaseEx : public PlatformNativeBase {
public:
    static constexpr size_t kExtraWords = 5;

    PlatformNativeBaseEx();
    PlatformNativeBaseEx(const String& infoString, const String& progId);
    ~PlatformNativeBaseEx() override;

protected:
    uint64_t* extraWords() { return extra_.get(); }
    const uint64_t* extraWords() const { return extra_.get(); }

private:
    std::unique_ptr<uint64_t[]> extra_;
};

// A base with a chosen interface version and thirteen further operations, each taking a
// result variant, the parameter array, the count and the memory manager. The general ones
// work; getDescription, getParameters, setParameter, open, close and test report "Method
// unsupported" (1006) for a derived add-in to override.
class PlatformNativeBaseCEL : public PlatformNativeBaseEx {
public:
    PlatformNativeBaseCEL();
    PlatformNativeBaseCEL(const String& infoString, const String& progId, int32_t version);
    ~PlatformNativeBaseCEL() override;

    long GetInterfaceVersion() override;

    virtual bool getDescription(_tVariant* result, _tVariant* params, int64_t count, IMemoryManager* memory);
    // INT4: the interface version.
    virtual bool getVersion(_tVariant* result, _tVariant* params, int64_t count, IMemoryManager* memory);
    // RESULT: the last error's code; the first parameter receives its description.
    virtual bool getLastError(_tVariant* result, _tVariant* params, int64_t count, IMemoryManager* memory);
    virtual bool getInfo(_tVariant* result, _tVariant* params, int64_t count, IMemoryManager* memory);
    // The first parameter receives the current translation table as an XML document:
    // <ExtCompT progId="..."><Strings><String id="key">text</String>...</Strings></ExtCompT>.
    virtual bool getLocalization(_tVariant* result, _tVariant* params, int64_t count, IMemoryManager* memory);
    // Loads the second parameter (a document as getLocalization writes it) as translation
    // 0x10000 and makes it current. Both parameters must be texts (WSTR); otherwise the call
    // is reported and answered false.
    virtual bool setLocalization(_tVariant* result, _tVariant* params, int64_t count, IMemoryManager* memory);
    virtual bool getParameters(_tVariant* result, _tVariant* params, int64_t count, IMemoryManager* memory);
    virtual bool setParameter(_tVariant* result, _tVariant* params, int64_t count, IMemoryManager* memory);
    virtual bool open(_tVariant* result, _tVariant* params, int64_t count, IMemoryManager* memory);
    virtual bool close(_tVariant* result, _tVariant* params, int64_t count, IMemoryManager* memory);
    virtual bool test(_tVariant* result, _tVariant* params, int64_t count, IMemoryManager* memory);
    // BOOL true; the first parameter receives an empty text.
    virtual bool getExtras(_tVariant* result, _tVariant* params, int64_t count, IMemoryManager* memory);
    virtual bool doExtra(_tVariant* result, _tVariant* params, int64_t count, IMemoryManager* memory);

protected:
    // Reports the unsupported operation (1006) and leaves BOOL false in the result.
    bool unsupported(const char* function, int line, _tVariant* result);

private:
    int32_t version_ = 4000;
};

} // namespace player::shared
