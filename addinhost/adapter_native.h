#pragma once
// The host side of one native add-in object: loads the library, creates and owns the object,
// turns property and method accesses from JSON into variants and back, and offers the object the
// host's callback, memory, dialog, platform and attachment interfaces.

#include <json/json.h>

#include <memory>
#include <string>

#include "addin/component_base.h"
#include "addin/host_interfaces.h"
#include "shared_library.h"

namespace addin {

class AddInSite;

// What a site asks of its adapter.
class IAdapterContext {
public:
    virtual void setSite(AddInSite* site) = 0;
    virtual void createObject(const std::u16string& className, const std::u16string& libraryPath) = 0;
    virtual bool hasObject() = 0;
    virtual void setLocale(const std::u16string& locale) = 0;
    virtual void setLanguage(const std::u16string& language) = 0;
    virtual long getInterfaceVersion() = 0;
    virtual bool getExtensionName(std::u16string& name) = 0;
    virtual void destroyObject() = 0;
    // Destroys the object (when a library is loaded) and deletes the adapter.
    virtual void release() = 0;
    virtual int getPropCount() = 0;
    virtual void getPropName(int index, int alias, std::u16string& name) = 0;
    virtual bool isPropReadable(int index) = 0;
    virtual bool isPropWritable(int index) = 0;
    virtual long lookupProp(const std::u16string& name) = 0;
    virtual int getMethodCount() = 0;
    virtual void getMethodName(int index, int alias, std::u16string& name) = 0;
    virtual int getParamCount(int method) = 0;
    virtual bool reservedParamQueryA(int method, int param) = 0;
    virtual bool reservedParamQueryB(int method, int param) = 0;
    virtual bool getParamDefaultJson(int method, int param, Json::Value& value) = 0;
    virtual bool hasRetVal(int method) = 0;
    virtual long lookupMethod(const std::u16string& name) = 0;
    virtual void getPropertyValue(const std::u16string& name, Json::Value& value) = 0;
    virtual void setPropertyValue(const std::u16string& name, const Json::Value& value) = 0;
    virtual void callMethod(const std::u16string& name, Json::Value& params, Json::Value& result) = 0;

protected:
    ~IAdapterContext() = default;
};

class AdapterNative : public IAddInDefBaseEx,
                      public IMemoryManager,
                      public IAdapterContext,
                      public IPlatformInfoN,
                      public IMsgBoxN,
                      public IAttachedInfoN {
public:
    AdapterNative() = default;
    ~AdapterNative() override;
    AdapterNative(const AdapterNative&) = delete;
    AdapterNative& operator=(const AdapterNative&) = delete;

    // IAddInDefBase / IAddInDefBaseEx
    bool AddError(unsigned short code, const char16_t* source, const char16_t* description, long status) override;
    bool ReadValue(const char16_t* name, _tVariant* value, long* error) override;
    bool WriteValue(const char16_t* name, _tVariant* value) override;
    bool RegisterProfileAs(const char16_t* profileName) override;
    bool SetEventQueueDepth(long depth) override;
    long GetEventQueueDepth() override;
    bool ExternalEvent(const char16_t* source, const char16_t* message, const char16_t* data) override;
    void ClearEventQueue() override;
    bool SetStatusLine(const char16_t* line) override;
    void ResetStatusLine() override;
    IInterface* GetInterfaceById(int id) override;

    // IAdapterContext
    void setSite(AddInSite* site) override;
    void createObject(const std::u16string& className, const std::u16string& libraryPath) override;
    bool hasObject() override { return m_object != nullptr; }
    void setLocale(const std::u16string& locale) override { m_locale = locale; }
    void setLanguage(const std::u16string& language) override { m_language = language; }
    long getInterfaceVersion() override;
    bool getExtensionName(std::u16string& name) override;
    void destroyObject() override;
    void release() override;
    int getPropCount() override;
    void getPropName(int index, int alias, std::u16string& name) override;
    bool isPropReadable(int index) override;
    bool isPropWritable(int index) override;
    long lookupProp(const std::u16string& name) override;
    int getMethodCount() override;
    void getMethodName(int index, int alias, std::u16string& name) override;
    int getParamCount(int method) override;
    // Answered by the host alone; the add-in is not asked.
    bool reservedParamQueryA(int, int) override { return true; }
    bool reservedParamQueryB(int, int) override { return false; }
    bool getParamDefaultJson(int method, int param, Json::Value& value) override;
    bool hasRetVal(int method) override;
    long lookupMethod(const std::u16string& name) override;
    void getPropertyValue(const std::u16string& name, Json::Value& value) override;
    void setPropertyValue(const std::u16string& name, const Json::Value& value) override;
    void callMethod(const std::u16string& name, Json::Value& params, Json::Value& result) override;

    // IMemoryManager
    bool AllocateBlock(void** block, unsigned long size) override;
    void FreeBlock(void** block) override;

    // IMsgBoxN
    bool AskConfirmation(const char16_t* question, _tVariant* answer) override;
    bool ShowAlert(const char16_t* message) override;

    // IPlatformInfoN
    const PlatformDescription* GetPlatformDescription() override;

    // IAttachedInfoN
    void* GetAttachmentInfo() override { return nullptr; }

private:
    // The add-in object's language part; only valid while an object exists.
    ILanguageExtenderBase* ext();
    void unloadLibrary();

    AddInSite* m_site = nullptr;
    std::shared_ptr<loader::SharedLibrary> m_library;
    std::u16string m_className;
    IComponentBase* m_object = nullptr;
    std::u16string m_version;
    std::u16string m_userAgent;
    std::u16string m_locale;
    std::u16string m_language;
    PlatformDescription m_platform{nullptr, nullptr, 2};
};

// Runs a modal GTK message box; true for Yes (question) or once closed (information). False
// without a display or off the main thread, where GTK cannot be used.
bool runMessageBox(const std::string& text, bool question);
// Records the thread that initialised GTK; dialogs run only there.
void markGuiThread();
void setGuiAvailable(bool available);

}  // namespace addin
