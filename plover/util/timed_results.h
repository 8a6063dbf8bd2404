#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace plover {

// Keyed results with a time stamp: high 32 bits the time, low 32 bits the value.
class TimedResultMap : public std::map<std::string, uint64_t> {
public:
    std::pair<iterator, bool> insert(const std::string& key, uint64_t word) { return emplace(key, word); }
};

}  // namespace plover
