/*
 * Connects one native add-in object, loaded from a shared library, to the host's JSON side.
 * createObject opens the library, creates the object through its GetClassObject entry point and
 * initialises it with this adapter as callback target, memory manager and interface provider. The
 * member-table and value methods then reach the object through ext() and convert between JSON and
 * variants. The add-in's callbacks are forwarded to the site as events, each inside deliver.
 * destroyObject and release end the object's life, and message boxes open only on the thread
 * recorded by markGuiThread once setGuiAvailable(true) has been called.
 */
#include "adapter_native.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "addin/exports.h"
#include "core/gtk_start.h"
#include "addin_library.h"
#include "addin_site.h"
#include "args.h"
#include "host_globals.h"
#include "lib_exception.h"
#include "out_channel.h"
#include "served_user.h"
#include "variant_json.h"

namespace addin {

namespace {

// Written by setGuiAvailable and read by runMessageBox; being atomic, a store and a load on
// different threads do not race.
std::atomic<bool> g_guiAvailable{false};
// A default-constructed id equals no running thread's id, so until markGuiThread runs,
// runMessageBox returns false on every thread.
std::thread::id g_guiThread;

// Owns the data of a list of variants for the length of one call, on every path.
struct VariantList {
    std::vector<_tVariant> items;
    // The vector already holds n elements; clear() puts each through tVarInit, so the destructor
    // only ever frees variants in a known state, even when the add-in fills none of them.
    explicit VariantList(size_t n) : items(n) { clear(); }
    void clear()
    {
        for (_tVariant& v : items)
            tVarInit(&v);
    }
    // Frees whatever the add-in or the default-value lookups left in each variant, on a normal
    // return and on a throw alike.
    ~VariantList()
    {
        for (_tVariant& v : items)
            freeVariantData(&v);
    }
};

// One variant with the same init-on-construct, free-on-destroy rule, so a throw between the
// add-in's answer and its conversion frees its data.
struct ScopedVariant {
    _tVariant v;
    ScopedVariant() { tVarInit(&v); }
    ~ScopedVariant() { freeVariantData(&v); }
};

// Runs a callback body; an exception must never unwind into the add-in's frames.
template <class Body>
bool deliver(Body body)
{
    // Any exception, of any type, becomes false, which the callbacks below pass back to the add-in
    // as a failed call.
    try {
        body();
        return true;
    } catch (...) {
        return false;
    }
}

// A null library yields a null function pointer instead of a dereference, so callers test one
// result; after unloadLibrary every lookup gives null.
template <class F>
F symbol(const std::shared_ptr<loader::SharedLibrary>& library, const char* name)
{
    return library ? reinterpret_cast<F>(library->symbol(name)) : nullptr;
}

}  // namespace

void markGuiThread() { g_guiThread = std::this_thread::get_id(); }
void setGuiAvailable(bool available) { g_guiAvailable = available; }

bool runMessageBox(const std::string& text, bool question)
{
    // No dialog runs without a display or off the GUI thread, so a question is answered false
    // there.
    if (!g_guiAvailable || std::this_thread::get_id() != g_guiThread)
        return false;
    // The text is shown literally: "%s" keeps a percent sign in it from being read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                               question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                               question ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", text.c_str());
    // Keeps the modal box above other windows so it is not hidden behind them while gtk_dialog_run
    // waits.
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    core::closeDialog(dialog);
    // An information box reports true whatever closed it; only a question looks at the button,
    // with Yes giving true and No or closing giving false.
    return question ? response == GTK_RESPONSE_YES : true;
}

// m_library is still set here only if destroyObject did not reach unloadLibrary; a use_count() of
// 1 means no other holder, such as openAddIn's table, shares it.
AdapterNative::~AdapterNative()
{
    // An object the add-in could not destroy may still run its code: its library stays (one the
    // host holds for as long as it runs stays anyway).
    if (m_library && m_library.use_count() == 1)
        m_library->release();
}

// Every member-table and value method goes through here, so after destroyObject they throw a
// lib_exception rather than call through a null pointer.
ILanguageExtenderBase* AdapterNative::ext()
{
    if (!m_object)
        throw lib_exception("Add-in object does not exist", 0);
    return m_object;
}

void AdapterNative::unloadLibrary()
{
    // Drops only this adapter's reference; the library object itself goes when its last shared_ptr
    // does.
    m_library.reset();
}

// ---- callbacks ------------------------------------------------------------------------------

bool AdapterNative::AddError(unsigned short code, const char16_t* source, const char16_t* description, long status)
{
    // Without a site there is nowhere to send the event, so the add-in is told the call failed.
    if (!m_site)
        return false;
    return deliver([&] { m_site->onAddError(code, source, description, status); });
}

bool AdapterNative::ReadValue(const char16_t* name, _tVariant* value, long* error)
{
    // The error slot is zeroed first, so it reads 0 even when the call returns false.
    if (error)
        *error = 0;
    if (!m_site)
        return false;
    return deliver([&] {
        m_site->onReadValue(name);
        // The value handed back is converted from a null Json::Value, whatever the site does with
        // the name.
        if (value)
            jsonToVariant(Json::Value(), *value);
    });
}

bool AdapterNative::WriteValue(const char16_t* name, _tVariant* value)
{
    if (!m_site)
        return false;
    return deliver([&] {
        Json::Value json;
        // A null value pointer is sent to the site as JSON null.
        if (value)
            variantToJson(*value, json);
        m_site->onWriteValue(name, json);
    });
}

bool AdapterNative::RegisterProfileAs(const char16_t* profileName)
{
    if (!m_site)
        return false;
    return deliver([&] { m_site->onRegisterProfileAs(profileName); });
}

bool AdapterNative::SetEventQueueDepth(long depth)
{
    if (!m_site)
        return false;
    m_site->setEventQueueDepth(depth);
    return true;
}

// With no site the add-in reads a depth of 0.
long AdapterNative::GetEventQueueDepth() { return m_site ? m_site->eventQueueDepth() : 0; }

bool AdapterNative::ExternalEvent(const char16_t* source, const char16_t* message, const char16_t* data)
{
    if (!m_site)
        return false;
    return deliver([&] { m_site->onExternalEvent(source, message, data); });
}

void AdapterNative::ClearEventQueue() {}

bool AdapterNative::SetStatusLine(const char16_t* line)
{
    if (!m_site)
        return false;
    return deliver([&] { m_site->onSetStatusLine(line); });
}

void AdapterNative::ResetStatusLine()
{
    if (m_site)
        deliver([&] { m_site->onResetStatusLine(); });
}

IInterface* AdapterNative::GetInterfaceById(int id)
{
    switch (id) {
    case eIMsgBox:
        // The inner cast picks which base subobject's address is returned, and its address differs
        // per base under multiple inheritance; an id not listed yields nullptr.
        return static_cast<IInterface*>(static_cast<IMsgBoxN*>(this));
    case eIPlatformInfo:
        return static_cast<IInterface*>(static_cast<IPlatformInfoN*>(this));
    case eIAttachedInfo:
        return static_cast<IInterface*>(static_cast<IAttachedInfoN*>(this));
    default:
        return nullptr;
    }
}

bool AdapterNative::AllocateBlock(void** block, unsigned long size)
{
    // A null out-pointer is refused before anything is allocated; success means hostAllocate
    // returned a non-null block.
    if (!block)
        return false;
    *block = hostAllocate(size);
    return *block != nullptr;
}

void AdapterNative::FreeBlock(void** block)
{
    if (!block)
        return;
    // The caller's pointer is nulled after freeing, so it does not keep the freed address.
    hostFree(*block);
    *block = nullptr;
}

bool AdapterNative::AskConfirmation(const char16_t* question, _tVariant* answer)
{
    if (!m_site)
        return false;
    return deliver([&] {
        std::string text;
        utf16CStringToUtf8(question, text);
        // Without a display, or off the GUI thread, runMessageBox returns false, so the add-in's
        // answer becomes the boolean false rather than an error.
        const bool yes = runMessageBox(text, true);
        if (answer) {
            tVarInit(answer);
            jsonToVariant(Json::Value(yes), *answer);
        }
    });
}

bool AdapterNative::ShowAlert(const char16_t* message)
{
    if (!m_site)
        return false;
    return deliver([&] {
        std::string text;
        utf16CStringToUtf8(message, text);
        // Whether a box was shown is ignored; the call reports true unless the conversion or the
        // dialog throws.
        runMessageBox(text, false);
    });
}

const PlatformDescription* AdapterNative::GetPlatformDescription()
{
    // Without a site, the add-in gets a null description.
    if (!m_site)
        return nullptr;
    // A text that is not valid UTF-8 is kept as far as it converts.
    try {
        m_version = toUtf16(g_version);
    } catch (const lib_exception&) {
        m_version.clear();
    }
    try {
        m_userAgent = toUtf16(g_userAgent);
    } catch (const lib_exception&) {
        m_userAgent.clear();
    }
    // The pointers refer to the member strings, rebuilt on each call, so they stay valid until the
    // next call or the adapter's destruction.
    m_platform.version = m_version.c_str();
    m_platform.userAgent = m_userAgent.c_str();
    m_platform.applicationKind = 2;
    return &m_platform;
}

// ---- object lifetime ------------------------------------------------------------------------

void AdapterNative::setSite(AddInSite* site) { m_site = site; }

void AdapterNative::createObject(const std::u16string& className, const std::u16string& libraryPath)
{
    // An empty class name keeps the one from an earlier call; an empty path leaves the adapter
    // without an object, so hasObject stays false.
    if (!className.empty())
        m_className = className;
    if (libraryPath.empty())
        return;
    // The add-in beside the host (AddInServiceEx::libraryPath), never a page's name.
    loader::Refusal why;
    // The library is opened once per adapter; later calls reuse m_library.
    if (!m_library) {
        // Loading the add-in is the host's own act; what its code then does is the page's.
        m_library = openAddIn(toUtf8(libraryPath), &why);
        // A failed load is only logged here; symbol() then yields null and the branch below logs
        // again and returns without an object.
        if (!m_library)
            logLine(why.text);
    }
    auto getClassObject = symbol<GetClassObjectPtr>(m_library, "GetClassObject");
    if (!getClassObject) {
        logLine("Failed GetObject");
        unloadLibrary();
        return;
    }
    IComponentBase* object = nullptr;
    // A zero return or a null object leaves m_object unset with the library kept, and createObject
    // returns without throwing.
    if (getClassObject(m_className.c_str(), &object) == 0 || !object)
        return;
    m_object = object;
    auto capabilities = symbol<SetPlatformCapabilitiesPtr>(m_library, "SetPlatformCapabilities");
    bool initialised = true;
    if (capabilities) {
        // The add-in is offered capability 3 and answers with its level. For -1 the object is
        // neither initialised nor given a locale and initialised stays true. Above 2 (say 3) it
        // gets the user language, otherwise (say 2) the locale.
        const int level = capabilities(3);
        if (level != -1) {
            initialised = m_object->Initialize(this);
            if (level > 2)
                m_object->ApplyUserLanguage(m_language.c_str());
            else
                m_object->ApplyLocale(m_locale.c_str());
        }
    } else {
        // A library without SetPlatformCapabilities is always initialised and given the locale.
        initialised = m_object->Initialize(this);
        m_object->ApplyLocale(m_locale.c_str());
    }
    // Every request is answered, so a refusal carries a text.
    if (!initialised)
        throw lib_exception("Add-in object initialisation failed", 0);
    // The memory manager is set after initialisation; if either step fails the object stays
    // recorded in m_object when the exception leaves.
    if (!m_object->SetMemoryManager(this))
        throw lib_exception("Add-in object refused the memory manager", 0);
}

// Without an object, 0 is reported instead of calling through ext().
long AdapterNative::getInterfaceVersion() { return m_object ? m_object->GetInterfaceVersion() : 0; }

bool AdapterNative::getExtensionName(std::u16string& name)
{
    char16_t* text = nullptr;
    const bool ok = ext()->GetExtensionName(&text);
    if (ok && text)
        name = text;
    // The add-in's text is handed back through this adapter's FreeBlock, whether or not the call
    // succeeded.
    if (text)
        FreeBlock(reinterpret_cast<void**>(&text));
    return ok;
}

void AdapterNative::destroyObject()
{
    // Without an open library or an object there is nothing to shut down.
    if (!m_library || !m_library->isOpen() || !m_object)
        return;
    m_object->Shutdown();
    auto destroy = symbol<DestroyObjectPtr>(m_library, "DestroyObject");
    if (destroy) {
        // Only when DestroyObject exists is the library let go; without it the pointer is
        // forgotten but the library stays loaded, because the object may still run code.
        destroy(&m_object);
        m_object = nullptr;
        unloadLibrary();
    } else {
        m_object = nullptr;
    }
}

void AdapterNative::release()
{
    if (m_library && m_library->isOpen())
        destroyObject();
    // The adapter deletes itself, so no caller may touch it afterwards; AddInSite clears its
    // pointer before calling this.
    delete this;
}

// ---- member tables --------------------------------------------------------------------------

int AdapterNative::getPropCount() { return static_cast<int>(ext()->GetPropCount()); }

void AdapterNative::getPropName(int index, int alias, std::u16string& name)
{
    const char16_t* text = ext()->GetPropName(index, alias);
    // A null name from the add-in becomes an empty string, and a non-null one is freed through
    // FreeBlock after copying.
    name = text ? text : u"";
    if (text)
        FreeBlock(reinterpret_cast<void**>(const_cast<char16_t**>(&text)));
}

bool AdapterNative::isPropReadable(int index) { return ext()->IsPropReadable(index); }
bool AdapterNative::isPropWritable(int index) { return ext()->IsPropWritable(index); }
long AdapterNative::lookupProp(const std::u16string& name) { return ext()->LookupProp(name.c_str()); }
int AdapterNative::getMethodCount() { return static_cast<int>(ext()->GetMethodCount()); }

void AdapterNative::getMethodName(int index, int alias, std::u16string& name)
{
    const char16_t* text = ext()->GetMethodName(index, alias);
    name = text ? text : u"";
    if (text)
        FreeBlock(reinterpret_cast<void**>(const_cast<char16_t**>(&text)));
}

int AdapterNative::getParamCount(int method) { return static_cast<int>(ext()->GetNParams(method)); }

bool AdapterNative::getParamDefaultJson(int method, int param, Json::Value& value)
{
    ScopedVariant v;
    const bool ok = ext()->GetParamDefValue(method, param, &v.v);
    // The variant is converted even when the add-in refuses, so value then reflects a freshly
    // initialised variant.
    variantToJson(v.v, value);
    return ok;
}

bool AdapterNative::hasRetVal(int method) { return ext()->HasRetVal(method); }
long AdapterNative::lookupMethod(const std::u16string& name) { return ext()->LookupMethod(name.c_str()); }

// ---- values ---------------------------------------------------------------------------------

void AdapterNative::getPropertyValue(const std::u16string& name, Json::Value& value)
{
    ILanguageExtenderBase* e = ext();
    const long index = e->LookupProp(name.c_str());
    if (index == -1)
        throw lib_exception("Property not found", 0);
    ScopedVariant v;
    // For an unreadable property GetPropVal is never called and the value comes from a variant
    // left as initialised, with no error.
    if (e->IsPropReadable(index) && !e->GetPropVal(index, &v.v))
        throw lib_exception("Property error", 0);
    takeVariantJson(v.v, value);
}

void AdapterNative::setPropertyValue(const std::u16string& name, const Json::Value& value)
{
    ILanguageExtenderBase* e = ext();
    ScopedVariant v;
    jsonToVariant(value, v.v);
    const long index = e->LookupProp(name.c_str());
    if (index == -1)
        throw lib_exception("Property not found", 0);
    // A property that is not writable is skipped silently; the value was already converted and is
    // freed with v.
    if (!e->IsPropWritable(index))
        return;
    if (!e->SetPropVal(index, &v.v))
        throw lib_exception("Property error", 0);
}

void AdapterNative::callMethod(const std::u16string& name, Json::Value& params, Json::Value& result)
{
    ILanguageExtenderBase* e = ext();
    const long index = e->LookupMethod(name.c_str());
    if (index == -1)
        throw lib_exception("Method not found", 0);
    const bool hasResult = e->HasRetVal(index);
    const long n = e->GetNParams(index);
    // A negative or absurd count from the add-in must not become a huge allocation.
    if (n < 0 || n > 65535)
        throw std::bad_alloc();
    VariantList args(static_cast<size_t>(n));
    ScopedVariant ret;

    long supplied = 0;
    // An array supplies one argument per element; null or an empty object supplies none. Any other
    // value fills the first parameter when the method takes at least one; with n of 0 it counts as
    // none.
    if (params.isArray()) {
        supplied = static_cast<long>(params.size());
        callParamsToVariants(params, args.items);
    } else if (params.isNull() || (params.isObject() && params.empty())) {
        supplied = 0;
    } else if (n >= 1) {
        jsonToVariant(params, args.items[0]);
        supplied = 1;
    }
    // The parameters now live in the variants, and are given back from them: a document passed in
    // is not held twice while the add-in works.
    if (n > 0)
        params = Json::Value();
    // Parameters not supplied take the add-in's defaults: with n = 3 and one supplied, indices 1
    // and 2 are asked for defaults. When more are supplied than n, no default is requested.
    for (long i = supplied; i < n; ++i)
        e->GetParamDefValue(index, i, &args.items[static_cast<size_t>(i)]);

    // A method without parameters receives a null list with count 0.
    _tVariant* list = n > 0 ? args.items.data() : nullptr;
    bool ok;
    if (hasResult) {
        ok = e->CallAsFunc(index, &ret.v, list, n);
        takeVariantJson(ret.v, result);
    } else {
        ok = e->CallAsProc(index, list, n);
    }
    // The params written back hold exactly as many entries as were supplied: with 4 supplied and n
    // = 2 they are the two variants after the call and then two nulls. With n of 0, params is left
    // untouched.
    if (n > 0) {
        Json::Value after(Json::arrayValue);
        variantsToJsonArray(args.items, after);
        Json::Value back(Json::arrayValue);
        for (long i = 0; i < supplied; ++i)
            back.append(i < n ? std::move(after[static_cast<Json::ArrayIndex>(i)]) : Json::Value());
        params = std::move(back);
    }
    // The failure is thrown only after params and result have been written back.
    if (!ok)
        throw lib_exception("Failed calling method", 0);
}

}  // namespace addin
