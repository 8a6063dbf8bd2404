#pragma once
// The first object a page creates: finds the add-in library beside the host program, registers a
// site per class the library lists, and hands the page the site for a class.

#include <map>
#include <set>
#include <string>

#include "scriptable.h"

namespace addin {

struct AddInClassEntry {
    int64_t interfaceVersion = -1;
    std::u16string className;
    std::u16string libraryPath;
    int componentKind = 2;
    uint32_t siteId = 0;
    bool siteHandedOut = false;
};

class AddInServiceEx : public ScriptableClass<AddInServiceEx> {
public:
    AddInServiceEx();
    ~AddInServiceEx() override;

    bool methodTable(int operation, const std::string& name, Json::Value* params, Json::Value* result) override;

    // The add-in library's full path: the host program's folder (from /proc/self/exe) and the
    // library's file name; empty when the program's own path cannot be read.
    static std::u16string libraryPath();
    // The folder part of an executable path, with its trailing '/'.
    static std::string folderOf(const std::string& executablePath);

private:
    bool loadAddIn(const Json::Value& params);
    Json::Value createInstance(const Json::Value& params);
    void releaseObject(const Json::Value& params);
    void setLocale(const Json::Value& params);
    class AddInSite* newSite();

    std::map<std::u16string, AddInClassEntry> m_classes;
    std::set<std::u16string> m_loadedPrefixes;
    std::u16string m_locale;
    std::u16string m_language;
};

}  // namespace addin
