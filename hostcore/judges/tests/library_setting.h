#pragma once

// For tests whose fixture libraries lie in a temporary folder: the folder is listed in the library
// setting, as a user lists a provider's folder, and the value ctest gave comes back afterwards.

#include <cstdlib>
#include <string>

#include "shared_library.h"

namespace loader_test {

class LibrarySetting {
public:
    enum Mode { Add, Replace };
    // Adds `folders` to the setting, or makes them the whole of it.
    explicit LibrarySetting(const std::string& folders, Mode mode = Add) {
        if (const char* old = std::getenv(loader::kLibraryDirsSetting)) {
            old_ = old;
            had_ = true;
        }
        const std::string value = mode == Add && had_ ? old_ + ":" + folders : folders;
        ::setenv(loader::kLibraryDirsSetting, value.c_str(), 1);
    }
    ~LibrarySetting() {
        if (had_) {
            ::setenv(loader::kLibraryDirsSetting, old_.c_str(), 1);
        } else {
            ::unsetenv(loader::kLibraryDirsSetting);
        }
    }
    LibrarySetting(const LibrarySetting&) = delete;
    LibrarySetting& operator=(const LibrarySetting&) = delete;

private:
    std::string old_;
    bool had_ = false;
};

// Restores an environment variable when it goes.
class EnvironmentValue {
public:
    EnvironmentValue(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
            had_ = true;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvironmentValue() {
        if (had_) {
            ::setenv(name_, old_.c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    EnvironmentValue(const EnvironmentValue&) = delete;
    EnvironmentValue& operator=(const EnvironmentValue&) = delete;

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

}  // namespace loader_test
