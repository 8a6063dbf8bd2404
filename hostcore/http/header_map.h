#pragma once

#include <map>
#include <string>

// Orders header names without regard to letter case; a proper prefix sorts first.
struct headerNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// Header name to value. Names differing only in case are equal; values of one name keep the
// order in which they were inserted.
using HeaderMap = std::multimap<std::string, std::string, headerNameLess>;
