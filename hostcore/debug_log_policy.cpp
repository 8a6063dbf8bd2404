/*
 * Hides secrets in debug-log lines and opens the file the log is written to. redact parses a line
 * starting with '{' as JSON, masks members whose names look secret, and masks "params" positions
 * registered for the object's "method" through registerSecretParams. Any other line, and JSON that
 * fails to parse, goes through a text scan that masks values after a "name:" or "name=". The
 * registry of secret positions is one static map behind one mutex, shared by registration and
 * redaction. openMarkedLog accepts only an existing regular file, not reached through a link,
 * owned by the effective user and with no group or other permission bits.
 */
#include "debug_log_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <map>
#include <mutex>
#include <algorithm>
#include <cstring>
#include <vector>
#include <set>

#include "json_values.h"

namespace debuglog {

namespace {

// Written in place of every hidden value.
const char kMask[] = "***";


// Function-local statics, so the mutex and the map exist before first use whatever the static
// initialisation order.
std::mutex& registryMutex()
{
    static std::mutex m;
    return m;
}

std::map<std::string, std::set<unsigned>>& secretParams()
{
    static std::map<std::string, std::set<unsigned>> m;
    return m;
}

// ASCII-only lowercasing, so every other byte, UTF-8 included, keeps its position and value.
std::string lower(const std::string& s)
{
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Substring checks run on the lowercased name, so "userPassword" and "X-Session-Id" both count as
// secret.
bool isSecretKey(const std::string& key)
{
    const std::string k = lower(key);
    if (k.find("password") != std::string::npos || k.find("passwd") != std::string::npos ||
        k.find("authorization") != std::string::npos || k.find("session") != std::string::npos)
        return true;
    // "pin", "userPin", "pinCode", "PIN2" — but not words that merely start with the letters.
    if (k == "pin" || endsWith(k, "pin") || k.rfind("pin_", 0) == 0)
        return true;
    // Checks the original case: "pinCode" and "PIN2" have an uppercase letter or digit at index 3
    // and match, while "pinned" does not.
    if (key.size() > 3 && k.rfind("pin", 0) == 0 && ((key[3] >= 'A' && key[3] <= 'Z') || (key[3] >= '0' && key[3] <= '9')))
        return true;
    return false;
}

bool redactValue(Json::Value& v)
{
    bool changed = false;
    if (v.isObject()) {
        std::set<unsigned> indexes;
        // The begin/end form looks up "method" without building a std::string; 6 is the length of
        // "method".
        const Json::Value* method = v.find("method", "method" + 6);
        if (method && method->isString()) {
            // The index set is copied under the lock, so the member walk below runs without
            // holding the mutex.
            std::lock_guard<std::mutex> lock(registryMutex());
            auto it = secretParams().find(method->asString());
            if (it != secretParams().end())
                indexes = it->second;
        }
        for (const std::string& name : v.getMemberNames()) {
            Json::Value& member = v[name];
            // Null and empty-string values are left alone, so the line still shows that no secret
            // was given.
            if (isSecretKey(name) && !member.isNull() && !(member.isString() && member.asString().empty())) {
                member = kMask;
                changed = true;
                continue;
            }
            // Masks the positional parameters registered for this object's "method"; indexes past
            // the array's end and null entries are skipped.
            if (name == "params" && member.isArray()) {
                for (unsigned i : indexes) {
                    if (i < member.size() && !member[i].isNull()) {
                        member[i] = kMask;
                        changed = true;
                    }
                }
            }
            // The recursive call comes first, so nested objects are always scanned even after an
            // earlier member has set changed.
            changed = redactValue(member) || changed;
        }
    } else if (v.isArray()) {
        for (Json::ArrayIndex i = 0; i < v.size(); ++i)
            changed = redactValue(v[i]) || changed;
    }
    return changed;
}

bool isWordChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A linear scan rather than std::regex: log lines can be megabytes long and the library's
// recursive matcher would exhaust the stack on them.
std::string redactText(const std::string& line)
{
    struct Rule {
        const char* name;
        bool toLineEnd;  // header values hide the rest of the line, passwords their next word
    };
    static const Rule rules[] = {{"authorization", true}, {"vrs-session", true}, {"password", false},
                                 {"passwd", false},       {"pin", false}};
    const std::string low = lower(line);
    std::vector<std::pair<size_t, size_t>> hidden;
    for (const Rule& rule : rules) {
        const std::string name = rule.name;
        for (size_t pos = low.find(name); pos != std::string::npos; pos = low.find(name, pos + 1)) {
            // The word-value names must stand as whole words, so "pin" inside "spinner" is
            // skipped; header names match anywhere in the line.
            if (!rule.toLineEnd && ((pos > 0 && isWordChar(low[pos - 1])) ||
                                    (pos + name.size() < low.size() && isWordChar(low[pos + name.size()]))))
                continue;
            size_t i = pos + name.size();
            while (i < low.size() && (low[i] == ' ' || low[i] == '\t'))
                ++i;
            // Only a name followed by optional blanks and ':' or '=' counts, so "password = abc"
            // hides "abc".
            if (i >= low.size() || (low[i] != ':' && low[i] != '='))
                continue;
            ++i;
            while (i < low.size() && (low[i] == ' ' || low[i] == '\t'))
                ++i;
            size_t end = i;
            if (rule.toLineEnd) {
                while (end < low.size() && low[end] != '\r' && low[end] != '\n')
                    ++end;
            } else {
                // A word value ends at a blank, a line break, or one of & ; , " ', so
                // "password=abc&x=1" hides only "abc".
                while (end < low.size() && !std::strchr(" \t\r\n&;,\"'", low[end]))
                    ++end;
            }
            // An empty value after the separator adds no range.
            if (end > i)
                hidden.emplace_back(i, end);
        }
    }
    if (hidden.empty())
        return line;
    // Ranges from different rules can overlap; sorting by start lets one pass skip any range that
    // begins inside text already replaced.
    std::sort(hidden.begin(), hidden.end());
    std::string out;
    size_t copied = 0;
    for (const auto& range : hidden) {
        if (range.first < copied)
            continue;  // inside a range already hidden
        // Positions were found in low, which has the same length as line, so they index the
        // original text.
        out.append(line, copied, range.first - copied);
        out += kMask;
        copied = range.second;
    }
    // Copies whatever follows the last hidden range.
    out.append(line, copied, std::string::npos);
    return out;
}

}  // namespace

int openMarkedLog(const std::string& path)
{
    // No O_CREAT (the host never makes the marker), no O_TRUNC before the checks, and no
    // following of a link planted in a shared folder.
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    // Every check is made on the open descriptor, so it applies to the file actually opened, and
    // truncation happens only after all checks pass; a file with mode 0640, for example, is
    // refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
        ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    // O_NONBLOCK only kept the open call from waiting on a FIFO at the path; now that the file is
    // known to be regular, writes block as usual.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::string redact(const std::string& line)
{
    size_t start = line.find_first_not_of(" \t\r\n");
    if (start != std::string::npos && line[start] == '{') {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value root;
        std::string errors;
        if (reader->parse(line.data(), line.data() + line.size(), &root, &errors)) {
            // When nothing was masked, the original text is returned with its formatting intact.
            if (!redactValue(root))
                return line;
            // Only a changed tree is rewritten, through jsonToMessageText.
            return jsonToMessageText(root);
        }
    }
    return redactText(line);
}

void registerSecretParams(const std::string& method, std::initializer_list<unsigned> indexes)
{
    std::lock_guard<std::mutex> lock(registryMutex());
    // Repeated registration for a method adds to its set, and duplicate indexes collapse.
    secretParams()[method].insert(indexes.begin(), indexes.end());
}

}  // namespace debuglog
