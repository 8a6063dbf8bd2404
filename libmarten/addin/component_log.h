#pragma once
// The component's log: a callback that appends one line per message to the
// file named through SetLog.

#include <functional>
#include <sstream>
#include <string>

namespace debug {

struct DebugMessageContext {
    const void* source = nullptr;
    int32_t level = 0;
};

using LogCallback = std::function<void(const DebugMessageContext&, const std::string&)>;

// Collects streamed text and hands it to the callback once, when it ends.
class MessageBuilder {
public:
    explicit MessageBuilder(LogCallback callback) : callback_(std::move(callback)) {}
    ~MessageBuilder();
    template <typename T>
    MessageBuilder& operator<<(const T& value) {
        stream_ << value;
        return *this;
    }

private:
    LogCallback callback_;
    std::ostringstream stream_;
};

}  // namespace debug

// Appends one line to the file at `path`. A missing file is created
// exclusively (mode 0600, no symbolic link followed); an existing one is
// appended to only when it is a regular file of the running user that
// begins with a start line, that is a log this component wrote. Anything
// else is left untouched and the line is lost. Written as the user the host
// serves. True when the line was written; else, when given, `error` holds the
// errno of the open or write that failed (0 when the file is no log of ours). A
// file the call made and could not write whole (a full disk) is removed again.
bool AppendLogLine(const std::string& path, const std::string& text, int* error = nullptr);

// Bytes that a shell or a markup reader would act on (controls, quotes,
// "$", "`", "\\", "<", ">", "&", ";", "|", brackets of groups and blocks,
// glob and history characters, "#" and "%" itself) as "%" and two
// upper-case hexadecimal digits; everything else, UTF-8 included, is kept.
std::string EscapeLogText(const std::string& text);

// Local time as "%Y-%m-%d::%H:%M:%S"; empty when it cannot be formatted.
std::string LogTimeText();
