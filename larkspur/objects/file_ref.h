#pragma once

#include <json/json.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "date.h"
#include "page_target.h"

// A file as the page sees it before an upload: {"fileref": {...}}.
class FileRef : public ScriptableObjectBase {
public:
    FileRef() = default;
    virtual ~FileRef() = default;

    // Refuses (fileext_exception) a file in a protected place, saying nothing else of it.
    void fromPath(const fileobj::PageTarget& target);
    // The same for a file the host holds already and has judged: a target's path, or a chooser's
    // name exactly as the chooser gave it.
    void fromHeldPath(const std::string& path);
    void fromJSON(const Json::Value& value);
    Json::Value toJSON() const override;

    Date modifyTime;
    Date modifyUTime;
    std::string name;
    std::string address;
    std::uint64_t size = 0;
    std::string id;

private:
    // The times of the file's status, and its size when it is a regular file.
    void describe(const struct stat& st);
};

// One file of an upload or download run: {"FOutDescr": {...}}.
class SendFileDescr : public ScriptableObjectBase {
public:
    SendFileDescr() = default;
    explicit SendFileDescr(const FileRef& ref);
    virtual ~SendFileDescr() = default;

    Json::Value toJSON() const override;

    std::string file;
    std::string location;
    bool skipped = false;
    // The name is a file chooser's: written exactly as the chooser gave it, never read as page text.
    bool chosen = false;
    // The chooser's name is one the user typed (not the page's preselected one kept): the user's
    // own, to which the rules on the names a page gives do not apply.
    bool typed = false;
    std::uint64_t size = 0;
    std::string id;
    Date modifyTime;
    Date modifyUTime;
};
