#pragma once

#include <string>

namespace core {

// The core library's general failure. Deliberately a plain value type: it is thrown by value,
// caught by reference, and whoever catches it reads `message` directly.
class Exception {
public:
    explicit Exception(std::wstring text) : message(std::move(text)) {}

    std::wstring message;
};

}  // namespace core
