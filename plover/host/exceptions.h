#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace plover {

// Failures of plover's scriptable-object framework. The message loop answers one that leaves a
// handler with an error reply carrying what(); the code stays with the exception.
class lib_exception : public std::exception {
public:
    lib_exception(const char* message, int code) : m_code(code), m_message(message ? message : "") {}
    ~lib_exception() override = default;

    const char* what() const noexcept override { return m_message.c_str(); }
    int code() const noexcept { return m_code; }

private:
    int m_code;
    std::string m_message;
};

// An argument is missing or of the wrong JSON type.
class invalid_args : public lib_exception {
public:
    invalid_args() : lib_exception("Invalid arguments", 1) {}
};

// A JSON value cannot be converted to the native type asked for.
class conversion_error : public lib_exception {
public:
    conversion_error() : lib_exception("Invalid arguments", 1) {}
};

// UTF-16 that cannot be encoded (a lone surrogate). Deliberately not a lib_exception: inside a
// method handler it is reported as "Unknown error".
class text_conversion_error : public std::runtime_error {
public:
    text_conversion_error() : std::runtime_error("Conversion failed") {}
};

}  // namespace plover
