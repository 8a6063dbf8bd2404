#include "file_ref.h"

#include <ctime>

#include "core/strings.h"
#include "desktop.h"
#include "file_helpers.h"

void FileRef::fromPath(const fileobj::PageTarget& target)
{
    fromHeldPath(target.path());
}

void FileRef::fromHeldPath(const std::string& path)
{
    name = path;
    std::time_t t = 0;
    if (fileobj::getFileModifyTime(path, t)) {
        std::tm local {}, utc {};
        ::localtime_r(&t, &local);
        ::gmtime_r(&t, &utc);
        modifyTime = Date(local);
        modifyUTime = Date(utc);
        std::uint64_t bytes = 0;
        if (fileobj::getRegularFileSize(path, bytes))
            size = bytes;
    }
    id = fileobj::newUuidString();
}

void FileRef::fromJSON(const Json::Value& value)
{
    if (!value.isObject() || !value.isMember("fileref"))
        return;
    const Json::Value& r = value["fileref"];
    modifyTime = Date(r["modifyTime"]);
    modifyUTime = Date(r["modifyUTime"]);
    size = r["size"].asUInt64();
    id = r["id"].asString();
    name = core::toUtf8(r["name"].asString());
    address = core::toUtf8(r["address"].asString());
}

// Sizes are written whole: a file above 4 GiB must not be described by its low 32 bits.
Json::Value FileRef::toJSON() const
{
    Json::Value inner(Json::objectValue);
    inner["name"] = core::localToUtf8(name);
    inner["address"] = core::localToUtf8(address);
    inner["size"] = Json::UInt64(size);
    inner["modifyTime"] = modifyTime.toJSON();
    inner["modifyUTime"] = modifyUTime.toJSON();
    inner["id"] = id;
    Json::Value out(Json::objectValue);
    out["fileref"] = inner;
    return out;
}

SendFileDescr::SendFileDescr(const FileRef& ref)
    : file(ref.name), location(ref.address), size(ref.size), id(ref.id), modifyTime(ref.modifyTime),
      modifyUTime(ref.modifyUTime)
{
}

Json::Value SendFileDescr::toJSON() const
{
    Json::Value inner(Json::objectValue);
    inner["file"] = core::localToUtf8(file);
    inner["location"] = location;
    inner["id"] = id;
    inner["modifyTime"] = modifyTime.toJSON();
    inner["modifyUTime"] = modifyUTime.toJSON();
    inner["size"] = Json::UInt64(size);
    Json::Value out(Json::objectValue);
    out["FOutDescr"] = inner;
    return out;
}
