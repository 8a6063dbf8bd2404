#pragma once

#include "player/error.h"
#include "player/shared/property_bag.h"

#include <memory>
#include <string>

namespace player {

struct PINIReaderPrivate;

// Reads a file of "name = value" lines (comments after ";", no sections) into a property
// bag once and keeps it. Names and values are UTF-8; control characters are dropped.
class PINIReader {
public:
    explicit PINIReader(const shared::String& path);
    ~PINIReader();
    PINIReader(const PINIReader&) = delete;
    PINIReader& operator=(const PINIReader&) = delete;

    void setPath(const shared::String& path);
    // The values, reading the file first while none are held. A failure leaves the bag
    // empty and the error in lastError.
    shared::PropertyBag getSettings();
    Error lastError() const;

    // Codes: 100 "wrong ini format" ("=" in a value, a name without "=", "[" in a value,
    // "]" outside a comment), 1 a section header. The first of two equal names wins. On a
    // failure the bag is empty and the error goes to *error.
    static shared::PropertyBag parseIniData(const std::string& text, Error* error = nullptr);
    static shared::PropertyBag readFile(const shared::String& path, Error* error = nullptr);

private:
    std::unique_ptr<PINIReaderPrivate> d_;
};

} // namespace player
