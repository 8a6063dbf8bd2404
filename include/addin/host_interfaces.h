#pragma once
// Interfaces the add-in host offers to an add-in object. The add-in calls
// them by slot across the library boundary, so the declaration order of
// the virtual operations below is part of the contract.

#include "types.h"

class IMemoryManager {
public:
    virtual ~IMemoryManager() {}
    // Stores a new zero-filled block of at least `size` bytes in *block.
    // False when it cannot allocate or `block` is null.
    virtual bool AllocateBlock(void** block, unsigned long size) = 0;
    virtual void FreeBlock(void** block) = 0;
};

// Base of the interfaces obtained through GetInterfaceById: no operations
// and no virtual destructor.
class IInterface {
};

class IAddInDefBase {
public:
    virtual ~IAddInDefBase() {}
    virtual bool AddError(unsigned short code, const char16_t* source,
                          const char16_t* description, long status) = 0;
    virtual bool ReadValue(const char16_t* name, _tVariant* value, long* error) = 0;
    virtual bool WriteValue(const char16_t* name, _tVariant* value) = 0;
    virtual bool RegisterProfileAs(const char16_t* profileName) = 0;
    virtual bool SetEventQueueDepth(long depth) = 0;
    virtual long GetEventQueueDepth() = 0;
    virtual bool ExternalEvent(const char16_t* source, const char16_t* message,
                               const char16_t* data) = 0;
    virtual void ClearEventQueue() = 0;
    virtual bool SetStatusLine(const char16_t* line) = 0;
    virtual void ResetStatusLine() = 0;
};

// Ids understood by IAddInDefBaseEx::GetInterfaceById.
enum AddInInterfaceId : int {
    eIMsgBox = 0,
    eIPlatformInfo = 1,
    eIAttachedInfo = 2,
};

class IAddInDefBaseEx : public IAddInDefBase {
public:
    virtual IInterface* GetInterfaceById(int id) = 0;
};

class IMsgBoxN : public IInterface {
public:
    virtual bool AskConfirmation(const char16_t* question, _tVariant* answer) = 0;
    virtual bool ShowAlert(const char16_t* message) = 0;
};

struct PlatformDescription {
    const char16_t* version;
    const char16_t* userAgent;
    int applicationKind;
};

class IPlatformInfoN : public IInterface {
public:
    virtual const PlatformDescription* GetPlatformDescription() = 0;
};

class IAttachedInfoN : public IInterface {
public:
    virtual void* GetAttachmentInfo() = 0;
};
