#pragma once

#include <json/value.h>

#include <cstdio>
#include <string>

// What the host remembers about one web server for the current user. No password is kept.
struct ProfileRecord {
    std::string server;
    std::string wsn;   // user name typed for the web server's authentication
    std::string wspn;  // user name typed for a proxy's authentication
    std::string cert;  // identifier of the client certificate chosen for the server

    Json::Value toJson() const;
    void fromJson(const Json::Value& value);
};

// The per-user profile "web_extension.cfg": a JSON array with one record per server.
class DataStore {
public:
    DataStore();
    ~DataStore();
    DataStore(const DataStore&) = delete;
    DataStore& operator=(const DataStore&) = delete;

    // False when the profile holds no records (the record is left as it was) or none of this
    // server (the record is emptied).
    bool find(const std::string& server, ProfileRecord& record);
    void set(const std::string& server, ProfileRecord record);
    void remove(const std::string& server);

    const std::string& path() const { return m_path; }

private:
    void load();
    void save();
    void close();
    const Json::Value& locate(const std::string& server);

    FILE* m_file = nullptr;
    Json::Value m_records;
    long m_found = -1;
    std::string m_path;
    // The file held something that is not a profile; it is moved aside before the next write.
    bool m_unreadable = false;
};
