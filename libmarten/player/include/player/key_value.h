/*
 * Map wrapper that copies cheaply: copies share one std::shared_ptr map, and every writer (set,
 * operator[], remove) first calls detach, which gives the writer a private map while others still
 * hold the old one. Readers never detach. KeyValueInterface lets callers set and read values
 * through the virtual pair alone.
 */
#pragma once

#include "player/shared/string.h"

#include <memory>
#include <unordered_map>
#include <vector>

namespace player {

template <class K, class V>
class KeyValueInterface {
public:
    virtual ~KeyValueInterface() = default;
    virtual void set(const K& key, const V& value) = 0;
    virtual V value(const K& key, const V& defaultValue) const = 0;
};

// Associative container with value semantics: copies share one map until one of them
// is written, and every writer detaches first.
template <class K, class V, class Map = std::unordered_map<K, V>>
class KeyValue : public KeyValueInterface<K, V> {
public:
    KeyValue() : d_(makeMap()) {}
    KeyValue(const KeyValue&) = default;
    KeyValue& operator=(const KeyValue&) = default;
    // A moved-from container is left empty, never without a map.
    KeyValue(KeyValue&& other) noexcept : d_(std::move(other.d_)) { other.d_ = makeMap(); }
    KeyValue& operator=(KeyValue&& other) noexcept
    {
        if (this != &other) {
            d_ = std::move(other.d_);
            other.d_ = makeMap();
        }
        return *this;
    }
    ~KeyValue() override = default;

    void set(const K& key, const V& value) override
    {
        detach();
        (*d_)[key] = value;
    }

    // Reads the shared map directly, so it never copies, even when other containers share it.
    V value(const K& key, const V& defaultValue) const override
    {
        auto it = d_->find(key);
        return it == d_->end() ? defaultValue : it->second;
    }

    // Finds the key's entry, inserting an empty value when it is absent.
    V& operator[](const K& key)
    {
        detach();
        return (*d_)[key];
    }

    bool contains(const K& key) const { return d_->find(key) != d_->end(); }
    size_t size() const { return d_->size(); }
    bool isEmpty() const { return d_->empty(); }

    std::vector<K> keys() const
    {
        std::vector<K> out;
        out.reserve(d_->size());
        for (const auto& entry : *d_)
            out.push_back(entry.first);
        return out;
    }

    void remove(const K& key)
    {
        detach();
        d_->erase(key);
    }

    void detach()
    {
        // A count of 1 means no copy shares the map, so writing in place is fine. After b = a the
        // count is 2, so a.set() copies and b keeps the old entries.
        if (d_.use_count() <= 1)
            return;
        auto copy = makeMap();
        // Giving the copy the same bucket count up front avoids rehashing while the entries are
        // added.
        copy->rehash(d_->bucket_count());
        for (const auto& entry : *d_)
            copy->emplace(entry.first, entry.second);
        d_ = std::move(copy);
    }

    // Stays true after a copy until either side is written.
    bool sharesWith(const KeyValue& other) const { return d_ == other.d_; }

private:
    static std::shared_ptr<Map> makeMap()
    {
        // The map starts with 10 buckets, and the load factor of 1.0 makes it rehash once the
        // entries outnumber the buckets, for example on the 11th entry.
        auto map = std::make_shared<Map>(10);
        map->max_load_factor(1.0f);
        return map;
    }

    std::shared_ptr<Map> d_;
};

using StringKeyValue = KeyValue<shared::String, shared::String>;

} // namespace player
