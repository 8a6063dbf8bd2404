#pragma once

#include <functional>
#include <string>

#include "descriptor.h"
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
    // Changes the current entry's attributes through `change`, given the entry opened (links
    // followed) and judged as a write before the question and judged again after it.
    void changeAttributes(const std::function<void(int entry)>& change);
    // The entry at `path` opened for an attribute change and judged (none when nothing is there).
    static core::Descriptor entryToChange(const std::string& path);
    // Refuses changing the entry open as `entry` where a page's write is refused.
    static void refuseChange(int entry, const std::string& path);
    void getTargetName(Json::Value& value);
    void getTarget(Json::Value& value);

    FileFinder m_finder;
    bool m_opened = false;
};
