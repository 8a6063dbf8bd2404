#pragma once
// The add-in object as the host sees it. `IComponentBase` derives from the
// four interfaces below in this order; each part has its own table of
// virtual operations (destructor, deleting destructor, then the operations
// in declaration order), laid out by the Itanium C++ ABI.

#include "host_interfaces.h"
#include "types.h"

class IInitDoneBase {
public:
    virtual ~IInitDoneBase() {}
    virtual bool Initialize(IAddInDefBaseEx* connection) = 0;
    virtual bool SetMemoryManager(IMemoryManager* memoryManager) = 0;
    virtual long GetInterfaceVersion() = 0;
    virtual void Shutdown() = 0;
};

class ILanguageExtenderBase {
public:
    virtual ~ILanguageExtenderBase() {}
    virtual bool GetExtensionName(char16_t** name) = 0;
    virtual long GetPropCount() = 0;
    virtual long LookupProp(const char16_t* name) = 0;
    // alias: 0 English, 1 the local (Russian) name.
    virtual const char16_t* GetPropName(long index, long alias) = 0;
    virtual bool GetPropVal(long index, _tVariant* value) = 0;
    virtual bool SetPropVal(long index, _tVariant* value) = 0;
    virtual bool IsPropReadable(long index) = 0;
    virtual bool IsPropWritable(long index) = 0;
    virtual long GetMethodCount() = 0;
    virtual long LookupMethod(const char16_t* name) = 0;
    virtual const char16_t* GetMethodName(long index, long alias) = 0;
    virtual long GetNParams(long methodIndex) = 0;
    virtual bool GetParamDefValue(long methodIndex, long paramIndex,
                                  _tVariant* defaultValue) = 0;
    virtual bool HasRetVal(long methodIndex) = 0;
    virtual bool CallAsProc(long methodIndex, _tVariant* params, long paramCount) = 0;
    virtual bool CallAsFunc(long methodIndex, _tVariant* result, _tVariant* params,
                            long paramCount) = 0;
};

class LocaleBase {
public:
    virtual ~LocaleBase() {}
    virtual void ApplyLocale(const char16_t* locale) = 0;
};

class UserLanguageBase {
public:
    virtual ~UserLanguageBase() {}
    virtual void ApplyUserLanguage(const char16_t* language) = 0;
};

class IComponentBase : public IInitDoneBase,
                       public ILanguageExtenderBase,
                       public LocaleBase,
                       public UserLanguageBase {
public:
    virtual ~IComponentBase() {}
};
