#pragma once

#include <string>

#include "file_finder.h"
#include "scriptable_class.h"

// "FileStat": a FileFinder for the page (existence, kind, size, read-only state, times, walking a
// folder's entries).
class FileStatScriptableObject : public ScriptableClass<FileStatScriptableObject> {
public:
    FileStatScriptableObject();
    ~FileStatScriptableObject() override;

    bool open(const fileobj::PageTarget& target);

    bool methodTable(int operation, const std::string& name, Json::Value& params, Json::Value& result) override;
    bool propertyTable(int operation, const std::string& name, Json::Value& value) override;

private:
    bool run(Json::Value& params, Json::Value& result);
    // Asks before the current entry's mode or times change; throws when the user refuses.
    void confirmChange();
    void getTargetName(Json::Value& value);
    void getTarget(Json::Value& value);

    FileFinder m_finder;
    bool m_opened = false;
};
