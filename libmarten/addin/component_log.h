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

// Appends one line to the file at `path`: opened without following a
// symbolic link, created with mode 0600, control characters of the text
// escaped so that one message always stays one line.
void AppendLogLine(const std::string& path, const std::string& text);

// Control characters (below 0x20 and 0x7F) as "(" + three decimal digits
// per byte + ")"; everything else is kept.
std::string EscapeLogText(const std::string& text);

// Local time as "%Y-%m-%d::%H:%M:%S"; empty when it cannot be formatted.
std::string LogTimeText();
