#pragma once

#include <cstdint>
#include <exception>
#include <string>

// Failures of the scriptable-object framework. The message loop answers each with an error reply
// whose number is code() and whose text is what().
class fileext_exception : public std::exception {
public:
    fileext_exception(std::string message, int32_t code) : m_message(std::move(message)), m_code(code) {}
    ~fileext_exception() override = default;

    const char* what() const noexcept override { return m_message.c_str(); }
    virtual int32_t code() const noexcept { return m_code; }

private:
    std::string m_message;
    int32_t m_code;
};

// A parameter was missing or of a kind the handler does not accept.
class invalid_args : public fileext_exception {
public:
    invalid_args() : fileext_exception("Invalid plugin arguments", 0) {}
};

// A checked conversion met a JSON value of the wrong kind.
class conversion_error : public fileext_exception {
public:
    conversion_error() : fileext_exception("Invalid plugin argument type", 0) {}
};
