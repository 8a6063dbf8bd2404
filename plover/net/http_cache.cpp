/*
 * Keeps downloaded bodies in memory by key and evicts the least recently used first. Each item is
 * a raw pointer held both in m_map, for lookup, and in m_recency, for age order. Each item also
 * stores the iterator to its own list node, so dropItem can unlink it without a search. get, put
 * and erase hold m_lock for their whole work. The two process-wide caches and the calls main uses
 * to retain and release them are defined here too.
 */
#include "net/http_cache.h"

#include <cstring>
#include <new>

namespace plover {

// Made recursive, so a thread that already holds the lock may take it again; each lock needs its
// own unlock.
RWMutex::RWMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

RWMutex::~RWMutex() { pthread_mutex_destroy(&m_mutex); }

namespace {

// Unlocks on every exit, including early returns and exceptions in get, put and release.
class Guard {
public:
    explicit Guard(RWMutex& m) : m_m(m) { m_m.lock(); }
    ~Guard() { m_m.unlock(); }

private:
    RWMutex& m_m;
};

}  // namespace

// Tests can point this at another function to make stored items look older.
time_t (*CHttpCache::s_clock)(time_t*) = &::time;

// The item owns its copy of the n bytes and frees it in its destructor; position stays unset until
// put links the item into m_recency.
CHttpCache::CItem::CItem(const std::string& k, const unsigned char* bytes, uint32_t n, time_t when)
    : key(k), size(n), data(new unsigned char[n]), stored(when) {
    std::memcpy(data, bytes, n);
}

CHttpCache::CItem::~CItem() { delete[] data; }

CHttpCache::CHttpCache() = default;

CHttpCache::~CHttpCache() { clear(); }

int CHttpCache::addRef() {
    ++m_users;
    return 1;
}

// Only the call that brings the count to zero empties the cache, and anything clear throws is
// swallowed.
void CHttpCache::release() {
    if (--m_users != 0) return;
    Guard guard(m_lock);
    try {
        clear();
    } catch (...) {
    }
}

// Frees every item through m_recency, which holds each item once, then empties the map of now
// dangling pointers. Takes no lock itself.
void CHttpCache::clear() {
    for (CItem* item : m_recency) delete item;
    m_recency.clear();
    m_map.clear();
    m_total = 0;
}

// The item pointer is read before m_map.erase, which destroys the entry holding it.
void CHttpCache::dropItem(std::map<std::string, CItem*>::iterator it) {
    CItem* item = it->second;
    m_total -= item->size;
    m_recency.erase(item->position);
    m_map.erase(it);
    delete item;
}

void CHttpCache::erase(const char* key) {
    if (!key) return;
    m_lock.lock();
    auto it = m_map.find(key);
    if (it != m_map.end()) dropItem(it);
    m_lock.unlock();
}

bool CHttpCache::get(const char* key, uint32_t maxAge, unsigned char** data, uint32_t* size) {
    *data = nullptr;
    *size = 0;
    if (!key) return false;
    Guard guard(m_lock);
    auto it = m_map.find(key);
    if (it == m_map.end()) return false;
    CItem* item = it->second;
    // The sum is taken in int64_t. With stored 1000 and maxAge 60, a clock of 1060 is still fresh;
    // at 1061 the item is dropped and the call misses.
    bool fresh = maxAge == 0 || static_cast<int64_t>(item->stored) + static_cast<int64_t>(maxAge) >=
                                    static_cast<int64_t>(s_clock(nullptr));
    if (!fresh) {
        dropItem(it);
        return false;
    }
    // The copy is allocated before the node moves, so a failed allocation leaves the order and the
    // outputs untouched.
    try {
        unsigned char* copy = new unsigned char[item->size];
        std::memcpy(copy, item->data, item->size);
        // splice moves the node without allocating, so the item's position stays valid.
        m_recency.splice(m_recency.end(), m_recency, item->position);
        *data = copy;
        *size = item->size;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Past kHighMark, items are evicted oldest first until the total plus size is at most kLowMark, so
// eviction runs in bursts rather than on every put.
void CHttpCache::put(const char* key, const unsigned char* data, uint32_t size) {
    if (size > kLargestItem) return;
    Guard guard(m_lock);
    if (m_total + size > kHighMark) {
        while (m_total + size > kLowMark && !m_recency.empty()) dropItem(m_map.find(m_recency.front()->key));
    }
    if (size == 0 || !data || !key) return;
    // An existing key keeps its old bytes and stamp.
    if (m_map.count(key)) return;
    // Each failure undoes the steps before it, so neither container keeps a pointer the other
    // lacks; m_total grows only after both inserts succeed.
    try {
        CItem* item = new CItem(key, data, size, s_clock(nullptr));
        try {
            m_recency.push_back(item);
            item->position = std::prev(m_recency.end());
            try {
                m_map.emplace(item->key, item);
            } catch (...) {
                m_recency.pop_back();
                throw;
            }
        } catch (...) {
            delete item;
            throw;
        }
        m_total += size;
    } catch (const std::bad_alloc&) {
    }
}

CHttpCache g_httpCache;
TimedResultMap g_certStatusCache;

void retainHttpCache() { g_httpCache.addRef(); }

// The download cache empties only when main's reference was the last one.
void releaseGlobalCaches() {
    g_httpCache.release();
    g_certStatusCache.clear();
}

}  // namespace plover
