/*
 * Error holds a kind, a code, a line and three texts (description, file, function) in a private
 * reached through d_, and copying an Error copies that handle. ErrorPrivateCopyer::copy makes a
 * field-by-field duplicate of a private when one is needed. Every getter reads through fields(),
 * which falls back to one static default private when d_ is null, so a moved-from Error answers
 * like a default one. isError counts any nonzero code as an error, whatever the kind, and toText
 * puts a location prefix before errorEntryToString.
 */
#include "player/error.h"

#include "player/shared/variant.h"

#include <sstream>

namespace player {

using shared::String;
using shared::Variant;

namespace {

std::shared_ptr<ErrorPrivate> makePrivate()
{
    return std::make_shared<ErrorPrivate>();
}

// Function-local static, built once on first use and shared by every moved-from Error; nothing
// here writes to it.
const ErrorPrivate& defaultFields()
{
    static const ErrorPrivate fields;
    return fields;
}

} // namespace

std::shared_ptr<ErrorPrivate> ErrorPrivateCopyer::copy(const ErrorPrivate& from)
{
    auto d = std::make_shared<ErrorPrivate>();
    d->kind = from.kind;
    d->code = from.code;
    d->line = from.line;
    d->description = from.description;
    d->file = from.file;
    d->function = from.function;
    return d;
}

Error::Error() : d_(makePrivate()) {}

Error::Error(int kind, int code, const String& description) : d_(makePrivate())
{
    d_->kind = kind;
    d_->code = code;
    d_->description = description;
}

Error::Error(int kind, int code, const String& description, const String& file, const String& function, int line)
    : d_(makePrivate())
{
    d_->kind = kind;
    d_->code = code;
    d_->line = line;
    d_->description = description;
    d_->file = file;
    d_->function = function;
}

Error::Error(const Error& other) = default;
Error::Error(Error&& other) noexcept = default;
Error& Error::operator=(const Error& other) = default;
Error& Error::operator=(Error&& other) noexcept = default;
Error::~Error() = default;

// A moved-from Error has no private; it reads as a default Error.
const ErrorPrivate& Error::fields() const
{
    return d_.isNull() ? defaultFields() : *d_;
}

// Swaps in a fresh default private instead of editing the current one, so copies that shared the
// old private keep their fields.
void Error::clear()
{
    d_.reset(makePrivate());
}

bool Error::isError() const
{
    return fields().code != 0;
}

int Error::code() const
{
    return fields().code;
}

int Error::kind() const
{
    return fields().kind;
}

int Error::line() const
{
    return fields().line;
}

String Error::description() const
{
    return fields().description;
}

String Error::file() const
{
    return fields().file;
}

String Error::function() const
{
    return fields().function;
}

String Error::toText() const
{
    const ErrorPrivate& f = fields();
    String text;
    if (f.file.isNotEmpty()) {
        text += f.file;
        text += String(":");
    }
    if (f.function.isNotEmpty()) {
        text += f.function;
        text += String(":");
    }
    if (f.line > 0) {
        std::ostringstream s;
        s << f.line;
        text += String(s.str());
        text += String(":");
    }
    text += errorEntryToString(*this);
    return text;
}

String errorEntryToString(const Error& error)
{
    const ErrorPrivate& f = error.fields();
    // Kind and code fill %1 and %2 as Variant renders them, and the description fills %3.
    return String("[%1,%2] %3").formatArgs({Variant(f.kind), Variant(f.code), Variant(f.description.toWString())});
}

} // namespace player
