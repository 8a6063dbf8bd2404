#pragma once

#include <initializer_list>
#include <string>

namespace plover::testing_support {

// A byte string written as numbers, for DER fixtures.
inline std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

}  // namespace plover::testing_support
