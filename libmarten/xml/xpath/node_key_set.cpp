// The hash table of node pointers that node sets are merged and tested through.
#include "node_key_set.h"

#include <cstring>

// Kept at most 70% full.
void PairTable::reserve(size_t n) {
    size_t capacity = 16;
    while (capacity * 7 < n * 10) capacity *= 2;
    // Capacity starts at 16 and doubles until n fits under 70% load, and it never shrinks. For n =
    // 100, 128·7 = 896 < 1000, so 256 is reserved.
    if (capacity > slots_.size()) grow(capacity);
}

// Linear probing returns either the key's slot or the first free slot after it. It always stops,
// because the table is kept below 70% full and its size is a power of two, which the mask relies
// on.
size_t PairTable::indexOf(uintptr_t a, uint32_t b) const {
    // Pointers differ mostly in their middle bits: mix them all in.
    uint64_t h = static_cast<uint64_t>(a) ^ (static_cast<uint64_t>(b) * 0x9E3779B97F4A7C15ull);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>(h) & mask;
    while (slots_[i].a && (slots_[i].a != a || slots_[i].b != b)) i = (i + 1) & mask;
    return i;
}

void PairTable::grow(size_t capacity) {
    // The fresh vector is swapped in, so old holds the previous slots, which are rehashed into the
    // new table.
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    for (const Slot& s : old)
        if (s.a) slots_[indexOf(s.a, s.b)] = s;
}

uint32_t* PairTable::find(uintptr_t a, uint32_t b) {
    // An empty table has no mask to probe with.
    if (slots_.empty()) return nullptr;
    Slot& s = slots_[indexOf(a, b)];
    return s.a ? &s.value : nullptr;
}

bool PairTable::insert(uintptr_t a, uint32_t b, uint32_t value) {
    // The table grows before the duplicate check, once this insert would pass 70%. At 16 slots,
    // the 12th insert (120 > 112) doubles it to 32.
    if ((count_ + 1) * 10 > slots_.size() * 7) grow(slots_.empty() ? 16 : slots_.size() * 2);
    Slot& s = slots_[indexOf(a, b)];
    // A key already present keeps its stored value.
    if (s.a) return false;
    s.a = a;
    s.b = b;
    s.value = value;
    ++count_;
    return true;
}

uint32_t PrefixIds::idOf(const xmlChar* prefix, bool add) {
    // Id 1 stands for no prefix, and ids from 2 are the index plus 2. Id 0 is never issued, and
    // plain nodes use 0 as their key.
    if (!prefix) return 1;
    const char* text = reinterpret_cast<const char*>(prefix);
    // A document has a handful of prefixes; a map takes over past that.
    if (many_.empty()) {
        for (size_t i = 0; i < prefixes_.size(); ++i)
            if (prefixes_[i] == text) return static_cast<uint32_t>(i + 2);
        if (!add) return 0;
        if (prefixes_.size() < 16) {
            prefixes_.emplace_back(text);
            return static_cast<uint32_t>(prefixes_.size() + 1);
        }
        // On the 17th distinct prefix, the 16 known ones move into the map, and the new one gets
        // id 18.
        for (size_t i = 0; i < prefixes_.size(); ++i) many_.emplace(prefixes_[i], static_cast<uint32_t>(i + 2));
    }
    auto it = many_.find(text);
    if (it != many_.end()) return it->second;
    if (!add) return 0;
    prefixes_.emplace_back(text);
    uint32_t id = static_cast<uint32_t>(prefixes_.size() + 1);
    many_.emplace(text, id);
    return id;
}

// Keys: (node, 0) for a node, (element, prefix id) for a namespace node.
bool NodeKeySet::insert(xmlNodePtr node) {
    if (node->type == XML_NAMESPACE_DECL) {
        auto* ns = reinterpret_cast<xmlNsPtr>(node);
        // A namespace node's next is its owning element, so copies of one namespace on one element
        // share a key.
        if (ns->next) return table_.insert(reinterpret_cast<uintptr_t>(ns->next), prefixes_.idOf(ns->prefix, true));
    }
    return table_.insert(reinterpret_cast<uintptr_t>(node), 0);
}

bool NodeKeySet::contains(xmlNodePtr node) const {
    if (node->type == XML_NAMESPACE_DECL) {
        auto* ns = reinterpret_cast<xmlNsPtr>(node);
        if (ns->next) return containsNamespace(reinterpret_cast<xmlNodePtr>(ns->next), ns->prefix);
    }
    return table_.find(reinterpret_cast<uintptr_t>(node), 0) != nullptr;
}

bool NodeKeySet::containsNamespace(xmlNodePtr owner, const xmlChar* prefix) const {
    // A prefix never seen gets no id here, so it cannot be in the set.
    uint32_t id = prefixes_.idOf(prefix, false);
    return id && table_.find(reinterpret_cast<uintptr_t>(owner), id) != nullptr;
}
