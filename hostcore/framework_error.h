#pragma once
// The scriptable-object framework's one exception: a text and a code for the error reply the
// message loop answers it with. The two failures every framework names (an argument missing or of
// a kind the handler does not take, and a checked conversion that met the wrong kind) take their
// texts and codes from the host's FrameworkTexts.

#include <exception>
#include <string>

namespace wire {

// The texts and codes a host's framework errors carry.
struct FrameworkTexts {
    const char* invalidArgs;
    int invalidArgsCode;
    const char* conversion;
    int conversionCode;
};

class framework_error : public std::exception {
public:
    framework_error(std::string message, int code) : m_message(std::move(message)), m_code(code) {}
    framework_error(const char* message, int code) : m_message(message ? message : ""), m_code(code) {}
    ~framework_error() override = default;

    const char* what() const noexcept override { return m_message.c_str(); }
    // The whole text (what() ends at a NUL inside it, as a C string does).
    const std::string& text() const noexcept { return m_message; }
    int code() const noexcept { return m_code; }

private:
    std::string m_message;
    int m_code;
};

template <const FrameworkTexts& Texts>
class invalid_args : public framework_error {
public:
    invalid_args() : framework_error(Texts.invalidArgs, Texts.invalidArgsCode) {}
};

template <const FrameworkTexts& Texts>
class conversion_error : public framework_error {
public:
    conversion_error() : framework_error(Texts.conversion, Texts.conversionCode) {}
};

}  // namespace wire
