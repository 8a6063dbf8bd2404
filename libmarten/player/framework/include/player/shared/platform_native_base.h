#pragma once

#include "player/error.h"
#include "player/shared/vk_extention.h"

#include "addin/component_base.h"

#include <memory>

namespace player::shared {

struct PlatformNativeBasePrivate {
    String infoString;
    String progId;
    Error lastError;
};

// A ready-made add-in object: a derived add-in registers its properties and methods in
// the inherited registry and supplies applyLocale; every host operation is answered from
// the registry. Nothing escapes to the host: a failure becomes the last error, is reported
// through the connection's AddError (code 1003, the program id as source) and the
// operation gives its failure value.
class PlatformNativeBase : public IComponentBase, public VKExtention {
public:
    PlatformNativeBase();
    PlatformNativeBase(const String& infoString, const String& progId);
    ~PlatformNativeBase() override;

    bool Initialize(IAddInDefBaseEx* connection) override;
    bool SetMemoryManager(IMemoryManager* memoryManager) override;
    long GetInterfaceVersion() override;
    void Shutdown() override;
    // Both hand the text to applyLocale; what it raises is reported, never passed on.
    void ApplyLocale(const char16_t* locale) final;
    void ApplyUserLanguage(const char16_t* language) override;

    bool GetExtensionName(char16_t** name) override;
    long GetPropCount() override;
    long LookupProp(const char16_t* name) override;
    const char16_t* GetPropName(long index, long alias) override;
    bool GetPropVal(long index, _tVariant* value) override;
    bool SetPropVal(long index, _tVariant* value) override;
    bool IsPropReadable(long index) override;
    bool IsPropWritable(long index) override;
    long GetMethodCount() override;
    long LookupMethod(const char16_t* name) override;
    const char16_t* GetMethodName(long index, long alias) override;
    long GetNParams(long index) override;
    bool GetParamDefValue(long index, long param, _tVariant* value) override;
    bool HasRetVal(long index) override;
    bool CallAsProc(long index, _tVariant* params, long count) override;
    bool CallAsFunc(long index, _tVariant* result, _tVariant* params, long count) override;

    // Called last by Initialize, which answers with it; true when a connection was given.
    virtual bool onInitialize();
    // The host's locale or user language (empty for a null text).
    virtual void applyLocale(const String& locale) = 0;

    void setLastError(const Error& error);
    void reportError(unsigned code, const String& source, const Error& error);
    void reportError(unsigned code, const Error& error);

    Error lastError() const;
    String infoString() const;
    String progId() const;
    IAddInDefBaseEx* connection() const { return connection_; }
    IMemoryManager* memoryManager() const { return memoryManager_; }

private:
    IAddInDefBaseEx* connection_ = nullptr;
    IMemoryManager* memoryManager_ = nullptr;
    std::unique_ptr<PlatformNativeBasePrivate> d_;
};

} // namespace player::shared
