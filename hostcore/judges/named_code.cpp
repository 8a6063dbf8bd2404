// Named code: the files the user's own settings files name as code to run.
#include "named_code.h"

#include "descriptor.h"
#include "path_text.h"
#include "place_watch.h"
#include "program_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace loader {

namespace {

// The shells' startup files, each read by some login or interactive shell.
constexpr const char* kShellFiles[] = {".profile", ".bash_profile", ".bash_login", ".bashrc",   ".bash_aliases",
                                       ".bash_logout", ".zshenv", ".zprofile", ".zshrc", ".zlogin",
                                       // what an X session's start runs in a shell of its own
                                       ".xsessionrc", ".xprofile"};
// Folders of desktop entries below which further folders hold entries too (a menu's).
constexpr int kMostMenuDepth = 8;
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

// How a file names further files.
enum class Reader { Shell, Git, Ssh };

// The files named so far, and those still to be read, nearest first: a file is read at the
// smallest depth any chain reaches it, as the program reads it whichever chain comes first, so a
// file met first at the last depth followed is still read when a shorter chain names it too.
struct Named {
    std::vector<std::string> files;
    struct Pending {
        Reader reader;
        std::string path;
        int depth;
    };
    std::vector<Pending> pending;  // in the order met; each depth's files before the next depth's
    std::vector<std::pair<Reader, std::string>> read;
    // Names `path`, met at `depth` (the settings file naming it being one less), to be read in
    // turn by `reader` while that depth is followed.
    void add(const std::string& path, Reader reader, int depth) {
        if (path.empty()) return;
        if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
        if (depth <= kMostDepth) queue(reader, path, depth);
    }
    void queue(Reader reader, const std::string& path, int depth) {
        const auto key = std::make_pair(reader, path);
        if (std::find(read.begin(), read.end(), key) != read.end()) return;
        read.push_back(key);
        pending.push_back(Pending{reader, path, depth});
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

// What a shell's startup file sources ("source FILE", ". FILE" where a command begins, also as
// "builtin source FILE", "command . FILE" and with "--" before the file).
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
            if (command && (word == "source" || word == ".")) {
                size_t at = i + 1;
                if (at < words.size() && words[at] == "--") ++at;
                if (at < words.size())
                    named.add(writtenPath(words[at], home, std::string()), Reader::Shell, depth + 1);
            }
            // The words after which another command begins on the same line ("builtin" and
            // "command" run the one after them).
            command = word == "then" || word == "do" || word == "else" || word == "elif" || word == "if" ||
                      word == "while" || word == "until" || word == "{" || word == "!" || word == "time" ||
                      (command && (word == "builtin" || word == "command"));
        }
    }
}

// What a git settings file's "[include]" and "[includeIf ...]" sections' "path" name (relative
// ones beside the file); a key may follow the section's header on its own line, as git reads it.
void addGitIncludes(Named& named, const std::string& path, const std::string& home, int depth) {
    bool including = false;
    for (const std::string& read : linesOf(settingsText(path))) {
        std::string line = trimmed(read);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            const size_t stop = line.find_first_of(" \t]\"");
            const std::string section = lower(line.substr(1, stop == std::string::npos ? std::string::npos : stop - 1));
            including = section == "include" || section == "includeif";
            // The header ends at its "]" (a subsection's quotes may hold one).
            size_t close = std::string::npos;
            bool quoted = false;
            for (size_t i = 1; i < line.size() && close == std::string::npos; ++i) {
                if (quoted && line[i] == '\\') {
                    ++i;
                } else if (line[i] == '"') {
                    quoted = !quoted;
                } else if (!quoted && line[i] == ']') {
                    close = i;
                }
            }
            line = close == std::string::npos ? std::string() : trimmed(line.substr(close + 1));
            if (line.empty() || line[0] == '#' || line[0] == ';') continue;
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
        named.add(writtenPath(value, home, folderOf(path)), Reader::Git, depth + 1);
    }
}

// What an ssh settings file's "Include" lines name (relative ones in ~/.ssh).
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
            named.add(writtenPath(word, home, below(home, ".ssh")), Reader::Ssh, depth + 1);
        }
    }
}

// The program a desktop entry's "Exec" (and "TryExec") starts: its first word (an "env" and the
// settings after it passed over), written out in full. A menu's entries lie in the folders below
// its own too (`menus`: `depth` folders down so far), an autostart folder's in it alone.
void addDesktopPrograms(Named& named, const std::string& folder, const std::string& home, bool menus = false,
                        int depth = 0, bool system = false) {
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
    std::vector<std::string> names, folders;
    while (const struct dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".desktop") == 0) names.push_back(name);
        // The menu reads a folder below as the menu's, a link to one too.
        if (menus && depth < kMostMenuDepth && name != "." && name != ".." &&
            (entry->d_type == DT_DIR || entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN)) {
            struct stat st {};
            if (::fstatat(listing, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) folders.push_back(name);
        }
    }
    ::closedir(entries);
    for (const std::string& sub : folders) addDesktopPrograms(named, below(folder, sub), home, menus, depth + 1, system);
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
                const std::string program = writtenPath(word, home, std::string());
                // A system menu's programs are the system's own, in its program folders already.
                bool systems = false;
                for (const char* programs : kSystemProgramFolders)
                    systems = systems || (system && folderOf(program) == programs);
                if (!program.empty() && !systems &&
                    std::find(named.files.begin(), named.files.end(), program) == named.files.end())
                    named.files.push_back(program);
                break;
            }
        }
}

}  // namespace

std::vector<std::string> namedCodeFiles(const std::vector<std::string>& homes) {
    Named named;
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // Each home's settings files first, then what they name, a depth at a time.
    std::vector<std::pair<Named::Pending, std::string>> order;
    for (const std::string& home : homes) {
        auto start = [&](Reader reader, const std::string& path) {
            const size_t before = named.pending.size();
            named.queue(reader, path, 1);
            if (named.pending.size() > before) order.emplace_back(named.pending.back(), home);
        };
        for (const char* file : kShellFiles) start(Reader::Shell, below(home, file));
        start(Reader::Git, below(home, ".gitconfig"));
        start(Reader::Git, below(home, ".config/git/config"));
        start(Reader::Ssh, below(home, ".ssh/config"));
        if (configHome && configHome[0] == '/') start(Reader::Git, below(configHome, "git/config"));
        addDesktopPrograms(named, below(home, ".config/autostart"), home);
        addDesktopPrograms(named, below(home, ".local/share/applications"), home, true);
        if (configHome && configHome[0] == '/') addDesktopPrograms(named, below(configHome, "autostart"), home);
        if (dataHome && dataHome[0] == '/') addDesktopPrograms(named, below(dataHome, "applications"), home, true);
    }
    named.pending.clear();
    // Breadth first: every file of one depth is read before any of the next.
    for (size_t at = 0; at < order.size(); ++at) {
        const Named::Pending file = order[at].first;
        const std::string home = order[at].second;
        const size_t before = named.pending.size();
        switch (file.reader) {
            case Reader::Shell: addSourced(named, file.path, home, file.depth); break;
            case Reader::Git: addGitIncludes(named, file.path, home, file.depth); break;
            case Reader::Ssh: addSshIncludes(named, file.path, home, file.depth); break;
        }
        for (size_t i = before; i < named.pending.size(); ++i) order.emplace_back(named.pending[i], home);
    }
    // The menus of the system's data folders: an entry there may start a program of a home's.
    const char* dataFolders = std::getenv("XDG_DATA_DIRS");
    const std::string folders = dataFolders && *dataFolders ? dataFolders : "/usr/local/share/:/usr/share/";
    for (size_t start = 0; start < folders.size();) {
        size_t stop = folders.find(':', start);
        if (stop == std::string::npos) stop = folders.size();
        const std::string entry = folders.substr(start, stop - start);
        start = stop + 1;
        if (!entry.empty() && entry.front() == '/')
            addDesktopPrograms(named, below(core::lexicallyNormalPath(entry), "applications"), std::string(), true, 0,
                               true);
    }
    return named.files;
}

}  // namespace loader
