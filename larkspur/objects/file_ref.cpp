#include "file_ref.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "core/strings.h"
#include "descriptor.h"
#include "desktop.h"
#include "file_helpers.h"
#include "framework_exceptions.h"
#include "protected_places.h"

void FileRef::fromPath(const fileobj::PageTarget& target)
{
    name = target.path();
    // A reference tells the file's size and times: it is judged as a read of the file is, on what
    // the open reached, before anything of it is said.
    const core::Descriptor reached(::open(name.c_str(), O_PATH | O_CLOEXEC));
    struct stat st;
    if (reached.get() < 0) {
        fileobj::refuseProtectedPlace(target);  // a name there is refused as such, not told missing
    } else {
        const std::string why = loader::placeRefusalOfOpen(reached.get());
        if (!why.empty())
            throw fileext_exception(why + ": " + name, 0);
        if (::fstat(reached.get(), &st) == 0)
            describe(st);
    }
    id = fileobj::newUuidString();
}

void FileRef::fromHeldPath(const std::string& path)
{
    name = path;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        describe(st);
    id = fileobj::newUuidString();
}

void FileRef::describe(const struct stat& st)
{
    const std::time_t t = st.st_mtime;
    std::tm local {}, utc {};
    ::localtime_r(&t, &local);
    ::gmtime_r(&t, &utc);
    modifyTime = Date(local);
    modifyUTime = Date(utc);
    if (S_ISREG(st.st_mode))
        size = static_cast<std::uint64_t>(st.st_size);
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
