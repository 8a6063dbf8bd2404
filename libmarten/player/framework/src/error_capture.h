#pragma once
// How the framework's operations turn whatever they raise into one error record and hand
// it to their caller.

#include "player/error.h"

#include <exception>

namespace player::shared::detail {

// Runs body and returns its outcome: a raised Error unchanged, a standard exception as
// kind 1 code 2 with its message, anything else as kind 0 code 2 "Unexpected error".
template <class Body>
Error capture(const char* unit, const char* function, int line, Body&& body)
{
    try {
        body();
        return Error();
    } catch (const Error& e) {
        return e;
    } catch (const std::exception& e) {
        return Error(ErrorKindStdException, 2, String(e.what()), String(unit), String(function), line);
    } catch (...) {
        return Error(ErrorKindProgram, 2, String("Unexpected error"), String(unit), String(function), line);
    }
}

// With an error pointer the outcome is copied into it (an empty record on success) and the
// answer tells whether it is empty; without one a failure is thrown.
inline bool deliver(const Error& outcome, Error* error)
{
    if (error) {
        *error = outcome;
        return !outcome.isError();
    }
    if (outcome.isError())
        throw outcome;
    return true;
}

inline Error raised(int code, const char* unit, const char* function, int line, const String& description = String())
{
    return Error(ErrorKindProgram, code, description, String(unit), String(function), line);
}

} // namespace player::shared::detail
