/*
 * Implements the service object that registers add-in classes and hands out their sites. loadAddIn
 * finds the library beside the host executable, loads it through openAddIn and reads its class
 * names. For each class it creates a site, sends a registerClassName event and records an
 * AddInClassEntry under the prefixed extension name. createInstance later turns such a name back
 * into a site description, releaseObject unregisters a site by id, and setLocale sets the locale
 * and language that later sites receive. methodTable routes calls through methodTableStep to these
 * four handlers or to the empty init.
 */
#include "addin_service.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <iterator>

#include "addin/exports.h"
#include "addin_library.h"
#include "addin_site.h"
#include "served_user.h"
#include "shared_library.h"
#include "args.h"
#include "host_globals.h"
#include "lib_exception.h"
#include "out_channel.h"
#include "wire_keys.h"

namespace addin {

namespace {

const char* const kServiceMethods[] = {"init", "loadAddIn", "createInstance", "releaseObject", "setLocale"};

// The id named by releaseObject's first parameter: {"cls_id": id} or the id itself.
bool releaseId(const Json::Value& params, uint32_t& id)
{
    if (!params.isArray() || params.empty())
        return false;
    const Json::Value* v = &params[0];
    if (v->isObject()) {
        v = v->find(kNameClsId, kNameClsId + std::strlen(kNameClsId));
        if (!v)
            return false;
    }
    // Accepts an unsigned integer or a non-negative double below 2^32: 7 gives 7, 3.9 truncates to
    // 3, and -1 or 4294967296 is refused.
    if (!v->isUInt() && !(v->isDouble() && v->asDouble() >= 0 && v->asDouble() < 4294967296.0))
        return false;
    id = static_cast<uint32_t>(v->asDouble());
    return true;
}

}  // namespace

AddInServiceEx::AddInServiceEx()
{
    methodTable(0, "", nullptr, nullptr);
    m_className = "AddInServiceEx";
}

AddInServiceEx::~AddInServiceEx() = default;

std::string AddInServiceEx::folderOf(const std::string& executablePath)
{
    // Keeps everything up to and including the last slash: "/opt/app/host" gives "/opt/app/"; a
    // path without a slash gives an empty string.
    const size_t slash = executablePath.rfind('/');
    return slash == std::string::npos ? std::string() : executablePath.substr(0, slash + 1);
}

std::u16string AddInServiceEx::libraryPath()
{
    std::string buffer(4096, '\0');
    // readlink does not add a terminator; a length equal to the buffer size may be truncated and
    // is treated as failure.
    const ssize_t n = ::readlink("/proc/self/exe", &buffer[0], buffer.size());
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size())
        return std::u16string();
    buffer.resize(static_cast<size_t>(n));
    const std::string folder = folderOf(buffer);
    if (folder.empty())
        return std::u16string();
    // A folder that cannot be converted to UTF-16 yields an empty path instead of an exception.
    try {
        return toUtf16(folder + nameFileComponent);
    } catch (const lib_exception&) {
        return std::u16string();
    }
}

// Each site takes the locale and language current at its creation, so only sites made after
// setLocale see a new value.
AddInSite* AddInServiceEx::newSite() { return makeObject<AddInSite>(m_locale, m_language); }

bool AddInServiceEx::methodTable(int operation, const std::string& name, Json::Value* params, Json::Value* result)
{
    bool answer = false;
    if (!methodTableStep(operation, name, std::begin(kServiceMethods), std::end(kServiceMethods), answer))
        return answer;

    const std::string& method = m_currentMethod;
    if (method == "init") {
        // Nothing to prepare; the result stays null.
    } else if (method == "loadAddIn") {
        *result = loadAddIn(*params);
    } else if (method == "createInstance") {
        *result = createInstance(*params);
    } else if (method == "releaseObject") {
        releaseObject(*params);
    } else if (method == "setLocale") {
        setLocale(*params);
    }
    return true;
}

bool AddInServiceEx::loadAddIn(const Json::Value& params)
{
    ArgString prefix, classList;
    getArgString(prefix, params, 0);
    getArgString(classList, params, 1);
    const std::u16string& pre = prefix.getWide();
    // A prefix already loaded returns true at once, without reloading the library or registering
    // classes again.
    if (m_loadedPrefixes.count(pre))
        return true;
    if (typeComponent == 3)
        throw lib_exception("Java components currently not supported", 0);
    if (typeComponent != 2)
        throw invalid_args();
    classList.get();

    const std::u16string path = libraryPath();
    logLine("Load " + toUtf8(path));
    // The add-in beside the host: a name the program builds, not one a page gives.
    loader::Refusal why;
    std::shared_ptr<loader::SharedLibrary> library = openAddIn(toUtf8(path), &why);
    if (!library) {
        logLine(why.text);
        logLine("Failed load addin");
        // A library the ownership rules refuse is there and could load once its owner fixes the
        // folder or the file: the page is told which one and why, where a bare false would not.
        if (why.kind == loader::Refusal::Kind::Unsafe || why.kind == loader::Refusal::Kind::Untrusted)
            throw lib_exception(why.text, 0);
        return false;
    }
    std::u16string names;
    bool listed = true;
    // A library without GetClassNames registers a single class whose name is the library path.
    if (auto getClassNames = reinterpret_cast<GetClassNamesPtr>(library->symbol("GetClassNames"))) {
        const char16_t* text = getClassNames();
        if (text)
            names = text;
        else
            listed = false;  // a library that lists nothing usable is a failed load
    } else {
        names = path;
    }
    // This reference is dropped before the sites are made; each site's adapter obtains the library
    // again through openAddIn.
    library.reset();
    if (!listed) {
        logLine("Failed load addin");
        return false;
    }

    std::vector<std::u16string> classes;
    size_t start = 0;
    while (true) {
        const size_t bar = names.find(u'|', start);
        // The names are split on '|': "A|B" gives A and B, "A|" gives A and an empty name, and an
        // empty text gives one empty name.
        classes.push_back(names.substr(start, bar == std::u16string::npos ? std::u16string::npos : bar - start));
        if (bar == std::u16string::npos)
            break;
        start = bar + 1;
    }

    for (const std::u16string& className : classes) {
        AddInSite* site = newSite();
        site->init(className, true, 2, path);
        // With prefix "P" and extension name "E" the key is "P.E"; an empty prefix gives "E". A
        // duplicate key keeps its first entry, since emplace does not overwrite.
        std::u16string fullName = pre;
        if (!pre.empty())
            fullName += u".";
        fullName += site->extensionName();
        const std::string full8 = toUtf8(fullName);
        m_classNames.push_back(full8);
        Json::Value eventParams(Json::arrayValue);
        eventParams.append(full8);
        sendReply("registerClassName", eventParams, Json::Value(), kMsgEvent);
        AddInClassEntry entry;
        entry.interfaceVersion = site->interfaceVersion();
        entry.className = className;
        entry.libraryPath = path;
        entry.componentKind = 2;
        entry.siteId = site->id();
        m_classes.emplace(fullName, entry);
    }
    // The prefix is recorded only after every class is registered, so a throw part-way lets a
    // later call retry.
    m_loadedPrefixes.insert(pre);
    return true;
}

Json::Value AddInServiceEx::createInstance(const Json::Value& params)
{
    ArgString fullName;
    getArgString(fullName, params, 0);
    auto it = m_classes.find(fullName.getWide());
    if (it == m_classes.end())
        throw invalid_args();
    AddInClassEntry& entry = it->second;
    // Interface versions 1000 to 1999 share one site per class, returned on every request; other
    // versions hand out the registration site once and a new site on each later request.
    const bool shared = entry.interfaceVersion >= 1000 && entry.interfaceVersion <= 1999;
    if (shared || !entry.siteHandedOut) {
        entry.siteHandedOut = true;
        if (ScriptableClassBase* site = findObject(entry.siteId))
            return site->describe();
        // The recorded site was released by the page: a fresh one stands in for it.
        AddInSite* fresh = newSite();
        fresh->init(entry.className, shared, 2, entry.libraryPath);
        if (shared)
            entry.siteId = fresh->id();
        return fresh->describe();
    }
    AddInSite* site = newSite();
    site->init(entry.className, false, 2, entry.libraryPath);
    return site->describe();
}

void AddInServiceEx::releaseObject(const Json::Value& params)
{
    uint32_t id = 0;
    if (!releaseId(params, id))
        throw invalid_args();
    unregisterObject(id);
}

void AddInServiceEx::setLocale(const Json::Value& params)
{
    ArgString locale;
    getArgString(locale, params, 0);
    m_locale = locale.getWide();
    const size_t underscore = m_locale.find(u'_');
    // The language is the part before the first underscore: "en_US" gives "en"; a locale without
    // one is used whole.
    m_language = underscore == std::u16string::npos ? m_locale : m_locale.substr(0, underscore);
}

}  // namespace addin
