// Named code: the files the user's own settings files name as code to run.
#include "named_code.h"

#include "descriptor.h"
#include "path_text.h"
#include "place_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace loader {

namespace {

// The shells' startup files, each read by some login or interactive shell.
constexpr const char* kShellFiles[] = {".profile", ".bash_profile", ".bash_login", ".bashrc", ".bash_aliases",
                                       ".zshenv",  ".zprofile",     ".zshrc",      ".zlogin"};
constexpr int kMostDepth = 4;           // a file named by a file named by ...: as deep as is followed
constexpr size_t kMostText = 1u << 20;  // a settings file is read this far

std::string below(const std::string& folder, const std::string& name) {
    return (folder == "/" ? std::string() : folder) + "/" + name;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// A settings file's text (its first MiB), noted with the place watch first, so that a line added
// to it takes the places again.
std::string settingsText(const std::string& path) {
    notePlaceSettings(path);
    std::string text;
    // Never waits on a pipe standing under a settings file's name.
    core::Descriptor file(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return text;
    char buffer[16384];
    for (ssize_t n; text.size() < kMostText && (n = ::read(file.get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The path a settings file writes out, as its program reads it: quotes taken away, "~/", "$HOME/"
// and "${HOME}/" at its start the home's, a relative one from `relativeTo` (none: not followed).
// Empty when anything else builds it: another variable, a command, a pattern, a program's own
// tokens (ssh's "%d").
std::string writtenPath(std::string word, const std::string& home, const std::string& relativeTo) {
    word.erase(std::remove_if(word.begin(), word.end(), [](char c) { return c == '"' || c == '\''; }), word.end());
    for (const char* start : {"~/", "$HOME/", "${HOME}/"}) {
        const size_t n = std::char_traits<char>::length(start);
        if (word.compare(0, n, start) == 0) {
            word = home.empty() ? std::string() : home + "/" + word.substr(n);
            break;
        }
    }
    if (word.empty() || word.find_first_of("$`*?[]{}~%\\") != std::string::npos) return std::string();
    if (word.front() != '/') {
        if (relativeTo.empty()) return std::string();
        word = relativeTo + "/" + word;
    }
    return core::lexicallyNormalPath(word);
}

struct Named {
    std::vector<std::string> files;
    bool add(const std::string& path) {
        if (path.empty() || std::find(files.begin(), files.end(), path) != files.end()) return false;
        files.push_back(path);
        return true;
    }
};

// The words of a shell's line, with an empty word where a new command may begin (";", "&", "|",
// "(", ")"); quotes kept within a word; a comment ends the line.
std::vector<std::string> shellWords(const std::string& line) {
    std::vector<std::string> words{""};
    std::string word;
    char quote = 0;
    auto end = [&] {
        if (!word.empty()) words.push_back(word);
        word.clear();
    };
    for (char c : line) {
        if (quote) {
            word += c;
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
            word += c;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            end();
        } else if (c == '#' && word.empty()) {
            break;
        } else if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')') {
            end();
            if (!words.back().empty()) words.push_back("");
        } else {
            word += c;
        }
    }
    end();
    return words;
}

// What a shell's startup file sources ("source FILE", ". FILE" where a command begins), and what
// those source in turn.
void addSourced(Named& named, const std::string& path, const std::string& home, int depth) {
    for (const std::string& line : linesOf(settingsText(path))) {
        const std::vector<std::string> words = shellWords(line);
        bool command = true;  // where a command may begin
        for (size_t i = 0; i < words.size(); ++i) {
            const std::string& word = words[i];
            if (word.empty()) {
                command = true;
                continue;
            }
            if (command && (word == "source" || word == ".") && i + 1 < words.size()) {
                const std::string file = writtenPath(words[i + 1], home, std::string());
                if (named.add(file) && depth < kMostDepth) addSourced(named, file, home, depth + 1);
            }
            // The words after which another command begins on the same line.
            command = word == "then" || word == "do" || word == "else" || word == "elif" || word == "if" ||
                      word == "while" || word == "until" || word == "{" || word == "!" || word == "time";
        }
    }
}

// What a git settings file's "[include]" and "[includeIf ...]" sections' "path" name (relative
// ones beside the file), and what those include in turn.
void addGitIncludes(Named& named, const std::string& path, const std::string& home, int depth) {
    bool including = false;
    for (const std::string& read : linesOf(settingsText(path))) {
        const std::string line = trimmed(read);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            const size_t stop = line.find_first_of(" \t]\"");
            const std::string section = lower(line.substr(1, stop == std::string::npos ? std::string::npos : stop - 1));
            including = section == "include" || section == "includeif";
            continue;
        }
        const size_t equals = line.find('=');
        if (!including || equals == std::string::npos || lower(trimmed(line.substr(0, equals))) != "path") continue;
        std::string value = trimmed(line.substr(equals + 1));
        // A comment after the value, outside quotes.
        bool quoted = false;
        for (size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '"') quoted = !quoted;
            if (!quoted && (value[i] == '#' || value[i] == ';')) {
                value = trimmed(value.substr(0, i));
                break;
            }
        }
        const std::string file = writtenPath(value, home, folderOf(path));
        if (named.add(file) && depth < kMostDepth) addGitIncludes(named, file, home, depth + 1);
    }
}

// What an ssh settings file's "Include" lines name (relative ones in ~/.ssh), and what those
// include in turn.
void addSshIncludes(Named& named, const std::string& path, const std::string& home, int depth) {
    for (const std::string& read : linesOf(settingsText(path))) {
        const std::string line = trimmed(read);
        if (line.empty() || line[0] == '#') continue;
        const size_t stop = line.find_first_of(" \t=");
        if (stop == std::string::npos || lower(line.substr(0, stop)) != "include") continue;
        std::string rest = line.substr(stop);
        const size_t from = rest.find_first_not_of(" \t=");
        rest = from == std::string::npos ? std::string() : rest.substr(from);
        for (const std::string& word : shellWords(rest)) {
            const std::string file = writtenPath(word, home, below(home, ".ssh"));
            if (named.add(file) && depth < kMostDepth) addSshIncludes(named, file, home, depth + 1);
        }
    }
}

// The program a desktop entry's "Exec" (and "TryExec") starts: its first word (an "env" and the
// settings after it passed over), written out in full.
void addDesktopPrograms(Named& named, const std::string& folder, const std::string& home) {
    // An entry made there later, or one changed, takes the places again (and the folder itself
    // made later).
    notePlaceText(folder);
    const int listing = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    notePlaceFolder(folder);
    DIR* entries = ::fdopendir(listing);
    if (!entries) {
        ::close(listing);
        return;
    }
    std::vector<std::string> names;
    while (const struct dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".desktop") == 0) names.push_back(name);
    }
    ::closedir(entries);
    for (const std::string& name : names)
        for (const std::string& read : linesOf(settingsText(below(folder, name)))) {
            const std::string line = trimmed(read);
            size_t at = 0;
            if (line.compare(0, 5, "Exec=") == 0)
                at = 5;
            else if (line.compare(0, 8, "TryExec=") == 0)
                at = 8;
            else
                continue;
            const std::vector<std::string> words = shellWords(line.substr(at));
            for (const std::string& word : words) {
                if (word.empty() || word == "env" || (word.find('=') != std::string::npos && word.front() != '/')) continue;
                named.add(writtenPath(word, home, std::string()));
                break;
            }
        }
}

}  // namespace

std::vector<std::string> namedCodeFiles(const std::vector<std::string>& homes) {
    Named named;
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    for (const std::string& home : homes) {
        for (const char* file : kShellFiles) addSourced(named, below(home, file), home, 1);
        addGitIncludes(named, below(home, ".gitconfig"), home, 1);
        addGitIncludes(named, below(home, ".config/git/config"), home, 1);
        addSshIncludes(named, below(home, ".ssh/config"), home, 1);
        addDesktopPrograms(named, below(home, ".config/autostart"), home);
        addDesktopPrograms(named, below(home, ".local/share/applications"), home);
        if (configHome && configHome[0] == '/') {
            addGitIncludes(named, below(configHome, "git/config"), home, 1);
            addDesktopPrograms(named, below(configHome, "autostart"), home);
        }
        if (dataHome && dataHome[0] == '/') addDesktopPrograms(named, below(dataHome, "applications"), home);
    }
    return named.files;
}

}  // namespace loader
