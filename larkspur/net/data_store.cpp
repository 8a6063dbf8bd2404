/*
 * Keeps per-user records of the names typed for each web server in a JSON array file under the
 * user's home folder, one object per server. ProfileRecord converts one record to and from a JSON
 * object. DataStore reads the whole file into m_records on each find and remove and searches it
 * with locate, which leaves the matching index in m_found. save then writes the whole array back
 * through a temporary file. A file holding anything but an array is flagged on load and renamed
 * aside before the next save; folder creation, reads and writes run inside a HostIdentity scope.
 */
#include "data_store.h"

#include "served_user.h"

#include <boost/filesystem.hpp>
#include <json/reader.h>
#include <json/writer.h>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

namespace {

// Empty when the user has no passwd entry; the constructor then joins the profile folder onto an
// empty path, which makes it relative to the working directory.
std::string homeFolder()
{
    // The passwd entry of the real user, not HOME: the browser may start us with any environment.
    const passwd* pw = ::getpwuid(::getuid());
    return pw && pw->pw_dir ? pw->pw_dir : std::string();
}

}  // namespace

// Only the server key is written unconditionally; empty strings are left out, and fromJson reads
// an absent key back as empty, so a round trip keeps them equal.
Json::Value ProfileRecord::toJson() const
{
    Json::Value v(Json::objectValue);
    v["server"] = server;
    if (!wsn.empty())
        v["wsn"] = wsn;
    if (!wspn.empty())
        v["wspn"] = wspn;
    if (!cert.empty())
        v["cert"] = cert;
    return v;
}

void ProfileRecord::fromJson(const Json::Value& value)
{
    // The server is taken from any value that converts to a string, so a number such as 8080 reads
    // back as "8080" and null as empty; the other three keys accept only strings.
    server = value.isObject() && value.isMember("server") && value["server"].isConvertibleTo(Json::stringValue)
                 ? value["server"].asString()
                 : std::string();
    const auto text = [&value](const char* key) {
        // A non-object value yields the shared null value, which is not a string, so every key
        // then reads as empty.
        const Json::Value& v = value.isObject() ? value[key] : Json::Value::nullSingleton();
        return v.isString() ? v.asString() : std::string();
    };
    wsn = text("wsn");
    wspn = text("wspn");
    cert = text("cert");
}

// The profile is the host's own file: a page's request that reads or keeps it acts as the host.
DataStore::DataStore()
{
    // Folder creation errors land in ec and are not reported; they only show later as a failed
    // open in load or save.
    const loader::HostIdentity asHost;
    namespace fs = boost::filesystem;
    const fs::path folder = fs::path(homeFolder()) / ".Velmora/tandrilwebext";
    m_path = (folder / "web_extension.cfg").lexically_normal().string();
    boost::system::error_code ec;
    if (!fs::exists(folder, ec))
        fs::create_directories(folder, ec);
}

DataStore::~DataStore()
{
    m_records = Json::Value();
    close();
}

void DataStore::close()
{
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
}

void DataStore::load()
{
    const loader::HostIdentity asHost;
    m_records = Json::Value();
    m_unreadable = false;
    // Opening with "a+" when "r" fails creates an empty file, so a first run reads length 0 and
    // ends with empty records and the flag clear.
    m_file = std::fopen(m_path.c_str(), "r");
    if (!m_file)
        m_file = std::fopen(m_path.c_str(), "a+");
    if (!m_file)
        return;
    std::string text;
    // The size comes from seeking to the end; the second resize trims the buffer to what fread
    // returned, so a short read parses only the bytes read.
    if (std::fseek(m_file, 0, SEEK_END) == 0) {
        const long length = std::ftell(m_file);
        std::fseek(m_file, 0, SEEK_SET);
        if (length > 0) {
            text.resize(static_cast<size_t>(length));
            text.resize(std::fread(&text[0], 1, text.size(), m_file));
        }
    }
    // The file is closed before parsing, so m_file is null between calls.
    close();

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::Reader reader;
#pragma GCC diagnostic pop
    const bool parsed = reader.parse(text, m_records, true);
    // Blank text (empty or whitespace only) counts as a fresh profile and does not set
    // m_unreadable. Example: the text {} parses but is an object, so the flag is set and m_records
    // is reset to null.
    const bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
    if (!blank && (!parsed || !m_records.isArray()))
        m_unreadable = true;
    if (!parsed || !m_records.isArray())
        m_records = Json::Value();
}

// Linear search for the first object whose string "server" equals the argument. The returned
// reference points into m_records and holds only until it changes; the no-match result is a static
// empty object, which fromJson turns into an all-empty record.
const Json::Value& DataStore::locate(const std::string& server)
{
    static const Json::Value empty(Json::objectValue);
    m_found = -1;
    if (!m_records.isArray())
        return empty;
    for (Json::ArrayIndex i = 0; i < m_records.size(); ++i) {
        const Json::Value& r = m_records[i];
        if (r.isObject() && r.isMember("server") && r["server"].isString() && r["server"].asString() == server) {
            m_found = static_cast<long>(i);
            return r;
        }
    }
    return empty;
}

bool DataStore::find(const std::string& server, ProfileRecord& record)
{
    load();
    // An empty or absent profile returns before fromJson runs, leaving the caller's record as it
    // was.
    if (!m_records.isArray() || m_records.empty())
        return false;
    record.fromJson(locate(server));
    return m_found >= 0;
}

void DataStore::set(const std::string& server, ProfileRecord record)
{
    // set does not load: it works on whatever the last find or remove in this object read. Forcing
    // the server field makes the stored entry match its own lookup.
    record.server = server;
    if (!m_records.isArray())
        m_records = Json::Value(Json::arrayValue);
    // The first match is replaced in place, keeping the array's order and one entry per server;
    // with no match the record is appended.
    locate(server);
    if (m_found >= 0)
        m_records[static_cast<Json::ArrayIndex>(m_found)] = record.toJson();
    else
        m_records.append(record.toJson());
    locate(server);
    save();
}

void DataStore::remove(const std::string& server)
{
    load();
    locate(server);
    if (m_found < 0)
        return;
    // Copies every element except the found index, so only the first match is dropped.
    Json::Value rest(Json::arrayValue);
    for (Json::ArrayIndex i = 0; i < m_records.size(); ++i)
        if (static_cast<long>(i) != m_found)
            rest.append(m_records[i]);
    m_records = rest;
    locate(server);
    save();
}

void DataStore::save()
{
    const loader::HostIdentity asHost;
    // The aside name ends in seconds since the epoch; the rename's result is not checked and the
    // flag is cleared either way.
    if (m_unreadable) {
        // Never overwrite what we could not read: the user may want it back.
        const std::string aside = m_path + ".unreadable-" + std::to_string(std::time(nullptr));
        std::rename(m_path.c_str(), aside.c_str());
        m_unreadable = false;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;
#pragma GCC diagnostic pop
    const std::string text = writer.write(m_records);

    // Written beside the profile and renamed over it, so a crash never leaves half a file.
    std::string tmpl = m_path + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        return;
    m_file = ::fdopen(fd, "w");
    if (!m_file) {
        ::close(fd);
        ::unlink(name.data());
        return;
    }
    // Flush and fsync come before the rename so the bytes are on disk before the profile's name
    // points at them; any failure unlinks the temporary file and leaves the old profile untouched.
    const bool written = std::fwrite(text.data(), 1, text.size(), m_file) == text.size() && std::fflush(m_file) == 0 &&
                         ::fsync(fd) == 0;
    const bool closed = std::fclose(m_file) == 0;
    m_file = nullptr;
    if (!written || !closed || std::rename(name.data(), m_path.c_str()) != 0)
        ::unlink(name.data());
}
