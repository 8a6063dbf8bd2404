#pragma once
// Errors of the add-in host's objects. Only the text reaches the page (as "error_descr"); the code
// is kept for completeness and never read.

#include <cstdint>
#include <exception>
#include <string>

namespace addin {

class lib_exception : public std::exception {
public:
    lib_exception(std::string message, uint8_t code) : m_message(std::move(message)), m_code(code) {}
    const char* what() const noexcept override { return m_message.c_str(); }
    uint8_t code() const noexcept { return m_code; }

private:
    std::string m_message;
    uint8_t m_code;
};

// A parameter was missing or of a kind the method does not take.
class invalid_args : public lib_exception {
public:
    invalid_args() : lib_exception("Invalid arguments", 1) {}
};

// A checked JSON conversion met a value of the wrong kind.
class conversion_error : public lib_exception {
public:
    conversion_error() : lib_exception("Invalid arguments", 1) {}
};

}  // namespace addin
