#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <string>
#include <utility>

#include "util/timed_results.h"

namespace plover {

// A plain recursive mutex (there is no shared mode in spite of the name).
class RWMutex {
public:
    RWMutex();
    virtual ~RWMutex();
    RWMutex(const RWMutex&) = delete;
    RWMutex& operator=(const RWMutex&) = delete;

    void lock() { pthread_mutex_lock(&m_mutex); }
    void unlock() { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex;
};

// Recent downloads kept in memory, least recently used evicted first.
class CHttpCache {
public:
    static constexpr uint32_t kLargestItem = 0xA00000;
    static constexpr uint64_t kHighMark = 0x1F400000;
    static constexpr uint64_t kLowMark = 0x12C00000;

    class CItem {
    public:
        CItem(const std::string& key, const unsigned char* bytes, uint32_t size, time_t stored);
        virtual ~CItem();
        CItem(const CItem&) = delete;
        CItem& operator=(const CItem&) = delete;

        std::string key;
        uint32_t size;
        unsigned char* data;
        time_t stored;
        std::list<CItem*>::iterator position;
    };

    CHttpCache();
    virtual ~CHttpCache();
    CHttpCache(const CHttpCache&) = delete;
    CHttpCache& operator=(const CHttpCache&) = delete;

    int addRef();
    void release();
    void clear();
    // On a hit *data receives a new[] copy (the caller delete[]s it). maxAge 0 never expires.
    bool get(const char* key, uint32_t maxAge, unsigned char** data, uint32_t* size);
    void put(const char* key, const unsigned char* data, uint32_t size);
    // Drops the item under the key, if any (a cached download that no longer passes its checks).
    void erase(const char* key);

    uint64_t total() const { return m_total; }
    size_t count() const { return m_map.size(); }

    // The clock items are stamped and judged with; replaceable so ages can be tested.
    static time_t (*s_clock)(time_t*);

private:
    void dropItem(std::map<std::string, CItem*>::iterator it);

    uint64_t m_total = 0;
    int32_t m_users = 0;
    std::list<CItem*> m_recency;  // front: least recently used
    std::map<std::string, CItem*> m_map;
    RWMutex m_lock;
};

extern CHttpCache g_httpCache;
extern TimedResultMap g_certStatusCache;

// main's reference on the download cache, taken before the message loop.
void retainHttpCache();
// Drops that reference (emptying the cache) and empties the validation result cache.
void releaseGlobalCaches();

}  // namespace plover
