// A hash table over two-word keys, and XPath node-set membership through it.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// A hash table over two-word keys (open addressing, no removal), for the
// millions of node pointers a large document's selections hold.
class PairTable {
public:
    void reserve(size_t n);
    // The value stored under (a, b), a != 0; null when absent.
    uint32_t* find(uintptr_t a, uint32_t b);
    // False when the key is already there (its value is left alone).
    bool insert(uintptr_t a, uint32_t b, uint32_t value = 0);
    size_t size() const { return count_; }

private:
    struct Slot {
        uintptr_t a = 0;  // 0: free
        uint32_t b = 0;
        uint32_t value = 0;
    };
    size_t indexOf(uintptr_t a, uint32_t b) const;
    void grow(size_t capacity);

    std::vector<Slot> slots_;
    size_t count_ = 0;
};

// Small numbers for namespace prefixes: 1 for none (a default namespace),
// then one per distinct prefix text.
class PrefixIds {
public:
    // 0 when `add` is false and the text is new.
    uint32_t idOf(const xmlChar* prefix, bool add);

private:
    std::vector<std::string> prefixes_;
    std::unordered_map<std::string, uint32_t> many_;
};

// Membership in an XPath node set with hashing, deciding exactly what
// libxml2's linear node-set test decides: namespace nodes (copies made by
// the XPath engine) are equal when they belong to the same element and have
// the same prefix, every other node by identity.
class NodeKeySet {
public:
    void reserve(size_t n) { table_.reserve(n); }
    // False when an equal node is already there.
    bool insert(xmlNodePtr node);
    bool contains(xmlNodePtr node) const;
    // Whether the namespace with this prefix, in scope on `owner`, is there.
    bool containsNamespace(xmlNodePtr owner, const xmlChar* prefix) const;

private:
    mutable PairTable table_;
    mutable PrefixIds prefixes_;
};
