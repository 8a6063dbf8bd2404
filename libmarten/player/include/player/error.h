#pragma once

#include "player/shared/shared_data_ptr.h"
#include "player/shared/string.h"

namespace player {

struct ErrorPrivate {
    int kind = 0;
    int code = 0;
    int line = 0;
    shared::String description;
    shared::String file;
    shared::String function;
};

struct ErrorPrivateCopyer {
    static std::shared_ptr<ErrorPrivate> copy(const ErrorPrivate& from);
};

// Error kinds in use.
enum ErrorKind : int {
    ErrorKindProgram = 0,     // found by the program's own checks
    ErrorKindStdException = 1,
    ErrorKindSystem = 2,      // last error of the provider library
    ErrorKindToken = 128,     // numbered message table of the token layer
};

// Error value, thrown by value and caught by reference. Copies share the fields.
class Error {
public:
    Error();
    Error(int kind, int code, const shared::String& description);
    Error(int kind, int code, const shared::String& description, const shared::String& file,
          const shared::String& function, int line);
    Error(const Error& other);
    Error(Error&& other) noexcept;
    Error& operator=(const Error& other);
    Error& operator=(Error&& other) noexcept;
    ~Error();

    void clear();
    bool isError() const;
    int code() const;
    int kind() const;
    int line() const;
    shared::String description() const;
    shared::String file() const;
    shared::String function() const;

    // "file:function:line:[kind,code] description"; empty parts and a line <= 0 are
    // left out; kind and code are printed as unsigned 32-bit numbers.
    shared::String toText() const;

private:
    friend shared::String errorEntryToString(const Error& error);
    const ErrorPrivate& fields() const;

    shared::SharedDataPtr<ErrorPrivate, ErrorPrivateCopyer> d_;
};

// "[kind,code] description".
shared::String errorEntryToString(const Error& error);

} // namespace player
