#include "host/secrets.h"

#include <algorithm>
#include <map>
#include <utility>

namespace plover {

const std::vector<unsigned>& secretParams(const std::string& method) {
    static const std::map<std::string, std::vector<unsigned>> table = {
        {"decryptBB", {2}},
        {"decryptBF", {2}},
        {"decryptFB", {3}},
        {"decryptFF", {3}},
    };
    static const std::vector<unsigned> none;
    auto it = table.find(method);
    return it == table.end() ? none : it->second;
}

}  // namespace plover

namespace plover {

namespace {

std::string lowered(const std::string& s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Names whose values the log never shows (the same words the parsed frames are masked by).
bool isSecretMember(const std::string& name) {
    const std::string k = lowered(name);
    if (k.find("password") != std::string::npos || k.find("passwd") != std::string::npos ||
        k.find("authorization") != std::string::npos || k.find("session") != std::string::npos)
        return true;
    return k.size() >= 3 && k.compare(k.size() - 3, 3, "pin") == 0;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of the string literal opening at `at` (past its closing quote, or the end of the text).
size_t stringEnd(const std::string& text, size_t at) {
    size_t i = at + 1;
    while (i < text.size()) {
        if (text[i] == '\\') {
            i += 2;
            continue;
        }
        if (text[i] == '"') return i + 1;
        ++i;
    }
    return text.size();
}

// A literal's text with the escapes a name could hide behind undone (\uXXXX of ASCII, \x).
std::string literalText(const std::string& text, size_t from, size_t to) {
    std::string out;
    size_t end = to > from + 1 && to <= text.size() && text[to - 1] == '"' ? to - 1 : to;
    for (size_t i = from + 1; i < end; ++i) {
        if (text[i] != '\\' || i + 1 >= end) {
            out.push_back(text[i]);
            continue;
        }
        char e = text[++i];
        if (e == 'u' && i + 4 < end) {
            unsigned value = 0;
            bool ok = true;
            for (size_t k = 1; k <= 4; ++k) {
                char h = text[i + k];
                value <<= 4;
                if (h >= '0' && h <= '9') value |= static_cast<unsigned>(h - '0');
                else if (h >= 'a' && h <= 'f') value |= static_cast<unsigned>(h - 'a' + 10);
                else if (h >= 'A' && h <= 'F') value |= static_cast<unsigned>(h - 'A' + 10);
                else ok = false;
            }
            if (ok && value < 0x80) {
                out.push_back(static_cast<char>(value));
                i += 4;
                continue;
            }
            out.push_back('?');
            continue;
        }
        out.push_back(e);
    }
    return out;
}

// The end of the value starting at `at`: a string, a bracketed structure (to its matching
// bracket, or the end of the text), or a bare word.
size_t valueEnd(const std::string& text, size_t at) {
    if (at >= text.size()) return at;
    if (text[at] == '"') return stringEnd(text, at);
    if (text[at] == '[' || text[at] == '{') {
        int depth = 0;
        for (size_t i = at; i < text.size();) {
            char c = text[i];
            if (c == '"') {
                i = stringEnd(text, i);
                continue;
            }
            if (c == '[' || c == '{') ++depth;
            if ((c == ']' || c == '}') && --depth == 0) return i + 1;
            ++i;
        }
        return text.size();
    }
    size_t i = at;
    while (i < text.size() && !isSpace(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
    return i;
}

struct Member {
    std::string name;
    size_t valueFrom;
    size_t valueTo;
};

// Every "name": value pair the text holds, at any depth, in order.
std::vector<Member> membersOf(const std::string& text) {
    std::vector<Member> out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '"') {
            ++i;
            continue;
        }
        size_t end = stringEnd(text, i);
        size_t j = end;
        while (j < text.size() && isSpace(text[j])) ++j;
        if (j < text.size() && text[j] == ':') {
            size_t v = j + 1;
            while (v < text.size() && isSpace(text[v])) ++v;
            out.push_back({literalText(text, i, end), v, valueEnd(text, v)});
            // Inside a structured value the scan goes on member by member; a scalar is skipped.
            i = (v < text.size() && (text[v] == '[' || text[v] == '{')) ? v + 1 : std::max(out.back().valueTo, v);
            continue;
        }
        i = end;
    }
    return out;
}

}  // namespace

std::string maskUnparsedFrame(const std::string& text) {
    const std::vector<Member> members = membersOf(text);
    bool secretProperty = false, secretCall = false;
    for (const Member& m : members) {
        if (m.valueFrom >= text.size() || text[m.valueFrom] != '"') continue;
        std::string value = literalText(text, m.valueFrom, m.valueTo);
        if (m.name == "property" && isSecretMember(value)) secretProperty = true;
        if (m.name == "method" && !secretParams(value).empty()) secretCall = true;
    }
    std::vector<std::pair<size_t, size_t>> hidden;
    for (const Member& m : members) {
        bool hide = isSecretMember(m.name) || (secretProperty && m.name == "value") ||
                    (secretCall && m.name == "params");
        if (hide && m.valueTo > m.valueFrom) hidden.emplace_back(m.valueFrom, m.valueTo);
    }
    if (hidden.empty()) return text;
    std::sort(hidden.begin(), hidden.end());
    std::string out;
    size_t copied = 0;
    for (const auto& range : hidden) {
        if (range.first < copied) continue;  // inside a value hidden already
        out.append(text, copied, range.first - copied);
        out += "\"***\"";
        copied = range.second;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

}  // namespace plover
