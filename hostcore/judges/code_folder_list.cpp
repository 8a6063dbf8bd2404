// The code-folder list: the one place the folders code may come from are read.
#include "code_folder_list.h"

#include "bare_system.h"

namespace loader {
namespace list {

namespace {

// Splits `text` at any of `separators`, keeping empty entries.
List<Text> split(const Text& text, const char* separators) {
    List<Text> parts;
    for (size_t start = 0;;) {
        const size_t stop = text.findAny(separators, start);
        parts.push_back(text.part(start, stop == Text::npos ? Text::npos : stop - start));
        if (stop == Text::npos) return parts;
        start = stop + 1;
    }
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

Text trimmed(const Text& text) {
    size_t first = 0, last = text.size();
    while (first < last && blank(text[first])) ++first;
    while (last > first && blank(text[last - 1])) --last;
    return text.part(first, last - first);
}

bool wildcard(const Text& part) { return part.findAny("*?[") != Text::npos; }

// Whether `name` matches the shell pattern `pattern` as glob(3) matches one name of a path: '*',
// '?', bracket sets with ranges and '!' or '^', '\' quoting; a leading '.' only by a '.'.
bool matches(const char* pattern, const char* name, bool first = true) {
    for (; *pattern; ++pattern, ++name) {
        if (first && *name == '.' && *pattern != '.') return false;
        first = false;
        switch (*pattern) {
        case '*':
            while (pattern[1] == '*') ++pattern;
            for (const char* rest = name;; ++rest) {
                if (matches(pattern + 1, rest, false)) return true;
                if (!*rest) return false;
            }
        case '?':
            if (!*name) return false;
            break;
        case '[': {
            if (!*name) return false;
            const char* p = pattern + 1;
            const bool negated = *p == '!' || *p == '^';
            if (negated) ++p;
            bool found = false;
            bool start = true;
            for (; *p && (start || *p != ']'); ++p, start = false) {
                char low = *p;
                if (low == '\\' && p[1]) low = *++p;
                char high = low;
                if (p[1] == '-' && p[2] && p[2] != ']') {
                    high = p[2] == '\\' && p[3] ? p[3] : p[2];
                    p += p[2] == '\\' && p[3] ? 3 : 2;
                }
                if (static_cast<unsigned char>(*name) >= static_cast<unsigned char>(low) &&
                    static_cast<unsigned char>(*name) <= static_cast<unsigned char>(high))
                    found = true;
            }
            if (!*p) {
                // No closing bracket: a plain '['.
                if (*name != '[') return false;
                break;
            }
            if (found == negated) return false;
            pattern = p;
            break;
        }
        case '\\':
            if (pattern[1]) ++pattern;
            [[fallthrough]];
        default:
            if (*name != *pattern) return false;
        }
    }
    return !*name;
}

// Sorts texts by their bytes (a few dozen files at most).
void sortTexts(List<Text>& texts) {
    for (size_t i = 1; i < texts.size(); ++i)
        for (size_t j = i; j > 0; --j) {
            const Text& a = texts[j - 1];
            const Text& b = texts[j];
            size_t k = 0;
            while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
            const bool after = k < a.size() && (k == b.size() || static_cast<unsigned char>(a[k]) > static_cast<unsigned char>(b[k]));
            if (!after) break;
            Text held = static_cast<Text&&>(texts[j - 1]);
            texts[j - 1] = static_cast<Text&&>(texts[j]);
            texts[j] = static_cast<Text&&>(held);
        }
}

// The entries of `folder` whose names match `pattern`, in order.
List<Text> matchingEntries(const Text& folder, const Text& pattern) {
    List<Text> names;
    const int fd = bare::openToList(folder.empty() ? "/" : folder.c_str());
    if (fd < 0) return names;
    alignas(8) char buffer[8192];
    for (long n; (n = bare::listEntries(fd, buffer, sizeof buffer)) > 0;) {
        for (long at = 0; at < n;) {
            // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
            unsigned short record = 0;
            const char* entry = buffer + at;
            record = static_cast<unsigned short>(static_cast<unsigned char>(entry[16]) |
                                                 static_cast<unsigned char>(entry[17]) << 8);
            const char* name = entry + 19;
            at += record ? record : n;
            if (bare::same(name, ".") || bare::same(name, "..")) continue;
            if (matches(pattern.c_str(), name)) names.push_back(Text(name));
        }
    }
    bare::closeFile(fd);
    sortTexts(names);
    return names;
}

constexpr int kMostConfDepth = 8;  // includes of includes: far more than any system has

// The folders a dynamic loader configuration file names, with those of the files it includes, as
// ldconfig reads them: one folder a line (a "=type" suffix ignored), '#' comments, "include"
// followed by glob patterns (relative ones beside the file), "hwcap" lines ignored.
void addConfFolders(const Text& file, List<Text>& folders, int depth) {
    if (depth > kMostConfDepth) return;
    for (const Text& read : split(bare::fileText(file.c_str()), "\n")) {
        const Text line = trimmed(read.part(0, read.find('#')));
        if (line.empty()) continue;
        auto keyword = [&](const char* word) {
            const size_t n = bare::length(word);
            return line.has(0, word) && line.size() > n && (line[n] == ' ' || line[n] == '\t');
        };
        if (keyword("include")) {
            for (Text pattern : split(line.part(7), " \t")) {
                if (pattern.empty()) continue;
                if (pattern.front() != '/') pattern = folderOf(file) + "/" + pattern;
                for (const Text& included : globbed(pattern)) addConfFolders(included, folders, depth + 1);
            }
            continue;
        }
        if (keyword("hwcap")) continue;
        Text folder = trimmed(line.part(0, line.find('=')));
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        if (!folder.empty() && folder.front() == '/') folders.push_back(folder);
    }
}

List<Text> confFolders() {
    List<Text> folders;
    addConfFolders("/etc/ld.so.conf", folders, 0);
    return folders;
}

// The dynamic loader's own folders, searched after its cache: Debian's multiarch ones first.
#ifdef TANDRIL_TRIPLET
constexpr const char* kLoaderFolders[] = {"/lib/" TANDRIL_TRIPLET, "/usr/lib/" TANDRIL_TRIPLET, "/lib", "/usr/lib"};
#else
constexpr const char* kLoaderFolders[] = {"/lib", "/usr/lib"};
#endif

constexpr const char* kSystemFolders[] = {"/lib", "/lib64", "/usr/lib", "/usr/lib64", "/usr/local/lib",
                                          "/usr/local/lib64", "/opt"};

// Where install.sh registers the hosts: the browsers read the manifests there, and a manifest
// names the program a browser starts.
constexpr const char* kSystemManifestFolders[] = {
    "/etc/opt/chrome/native-messaging-hosts", "/etc/chromium/native-messaging-hosts",
    "/etc/opt/edge/native-messaging-hosts", "/etc/opt/yandex/browser/native-messaging-hosts",
    "/usr/lib/mozilla/native-messaging-hosts"};
// The browsers of the Chromium family read a user's manifests in their folder of the user's
// configuration: $XDG_CONFIG_HOME when it is set, else ~/.config. Both are listed, as the setting
// may differ between the host and the browser the user starts next.
constexpr const char* kUserConfigManifestFolders[] = {
    "google-chrome/NativeMessagingHosts", "chromium/NativeMessagingHosts", "microsoft-edge/NativeMessagingHosts",
    "yandex-browser/NativeMessagingHosts"};
constexpr const char* kUserHomeManifestFolders[] = {".mozilla/native-messaging-hosts"};
// Where install.sh --user puts the hosts and the add-ins beside them.
constexpr const char* kUserInstallFolder = ".local/lib/tandril";

void addText(List<Folder>& folders, Text text, bool system) {
    if (text.empty() || text.front() != '/') return;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    for (const Folder& known : folders)
        if (known.path == text) return;
    folders.push_back(Folder{static_cast<Text&&>(text), system});
}

// Where a relative or empty LD_LIBRARY_PATH entry leads: the dynamic loader takes it from the
// current folder at each search, and a host is only sure of its current folder when it was started
// in its own one (as the browsers start it). The list reads those entries from there; anywhere else
// what the dynamic loader would take through them lies outside the list and is refused.
const Text& fixedFolder(const Text& program) { return program; }

// LD_LIBRARY_PATH as the dynamic loader reads it: entries split at ':' or ';', its tokens
// expanded, relative and empty entries from the hosts' fixed folder.
List<Text> libraryPathFolders(const Text& program) {
    List<Text> folders;
    const char* setting = bare::variable("LD_LIBRARY_PATH");
    if (!setting || !*setting) return folders;
    for (const Text& entry : split(setting, ":;")) {
        Text expanded = expandTokens(entry, program);
        if (expanded.empty() && !entry.empty()) continue;  // a token this machine gives no value
        if (expanded.empty() || expanded.front() != '/') {
            if (program.empty()) continue;
            expanded = expanded.empty() ? fixedFolder(program) : fixedFolder(program) + "/" + expanded;
        }
        folders.push_back(lexicallyNormal(expanded));
    }
    return folders;
}

// The files the dynamic loader preloads: LD_PRELOAD's entries (split at spaces and ':') and those
// /etc/ld.so.preload names. A bare name is searched for like any needed name, so only those with
// a slash are files of their own.
List<Text> preloadedFiles(const Text& program) {
    List<Text> files;
    auto add = [&](const Text& text) {
        for (const Text& entry : split(text, " \t\n:")) {
            if (entry.find('/') == Text::npos) continue;
            Text expanded = expandTokens(entry, program);
            if (expanded.empty()) continue;
            if (expanded.front() != '/') {
                if (program.empty()) continue;
                expanded = fixedFolder(program) + "/" + expanded;
            }
            files.push_back(lexicallyNormal(expanded));
        }
    };
    if (const char* setting = bare::variable("LD_PRELOAD")) add(setting);
    add(bare::fileText("/etc/ld.so.preload"));
    return files;
}

// What a module setting names, read as LD_LIBRARY_PATH is: relative entries from the hosts' fixed
// folder; a bare module name is searched for in folders listed anyway.
List<Text> moduleSettingPaths(const ModuleSetting& setting, const Text& program) {
    List<Text> paths;
    const char* value = bare::variable(setting.name);
    if (!value || !*value) return paths;
    List<Text> entries;
    if (*setting.separators)
        entries = split(value, setting.separators);
    else
        entries.push_back(Text(value));
    for (Text& entry : entries) {
        if (entry.empty()) continue;  // the program's folder, listed anyway
        if (setting.kind == ModuleSetting::Modules && entry.find('/') == Text::npos) continue;
        if (entry.front() != '/') {
            if (program.empty()) continue;
            entry = fixedFolder(program) + "/" + entry;
        }
        paths.push_back(lexicallyNormal(entry));
    }
    return paths;
}

bool letterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A mount point as /proc/self/mountinfo writes it: space, tab, newline and '\' as three octal digits.
Text unescaped(const Text& text) {
    Text out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const char a = text[i + 1], b = text[i + 2], c = text[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}



// Where this process reaches what the mount `line` shows: through another mount of the same file
// system that shows a folder above it; empty when none does.
Text sourceOf(const MountLine& line, const List<MountLine>& lines) {
    for (const MountLine& other : lines) {
        if (other.device != line.device || other.point == line.point || !atOrBelow(line.root, other.root)) continue;
        const Text below = other.root.size() == 1 ? line.root : line.root.part(other.root.size());
        return lexicallyNormal(other.point.size() == 1 ? below : other.point + below);
    }
    return Text();
}

// A layer list as overlayfs reads what it was given for lowerdir (and upperdir): '\' takes the
// next character as it is (so "\:" is a ':' of a name), an unescaped ':' parts two layers ("::"
// starts the data-only ones). False when the text ends in a lone '\'.
bool overlayLayers(const Text& text, bool list, List<Text>& layers) {
    Text layer;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            if (++i == text.size()) return false;
            layer += text[i];
        } else if (list && text[i] == ':') {
            if (!layer.empty()) layers.push_back(static_cast<Text&&>(layer));
            layer = Text();
        } else {
            layer += text[i];
        }
    }
    if (!layer.empty()) layers.push_back(static_cast<Text&&>(layer));
    return true;
}

// The folders an overlay shows, from its super options as the mount table escapes them: lowerdir
// (':' between layers, or one lowerdir+ each), upperdir and datadir+. *whole false when a layer
// cannot be read or is relative (the kernel took it from a current folder the list does not know),
// or no lower layer is named at all.
List<Text> layersOf(const Text& options, bool* whole) {
    List<Text> layers;
    bool lower = false;
    *whole = true;
    for (const Text& option : split(options, ",")) {
        const size_t equals = option.find('=');
        if (equals == Text::npos) continue;
        const Text key = option.part(0, equals);
        const Text value = unescaped(option.part(equals + 1));
        List<Text> paths;
        if (key == Text("lowerdir") || key == Text("upperdir")) {
            if (!overlayLayers(value, key == Text("lowerdir"), paths)) *whole = false;
        } else if (key == Text("lowerdir+") || key == Text("datadir+")) {
            paths.push_back(value);  // given whole, no escapes
        } else {
            continue;
        }
        if (key != Text("upperdir")) lower = lower || !paths.empty();
        for (const Text& path : paths) {
            if (path.empty() || path.front() != '/')
                *whole = false;
            else
                layers.push_back(lexicallyNormal(path));
        }
    }
    if (!lower) *whole = false;
    return layers;
}

// File systems whose content comes from a server the list cannot follow: a FUSE program serves
// what it likes (a mirror of any folder), another machine what it holds.
bool servedFromElsewhere(const Text& type) {
    static constexpr const char* kServed[] = {"fuse", "fuseblk", "nfs", "nfs4", "cifs", "smb3", "smbfs", "9p",
                                              "virtiofs", "ceph", "afs", "coda", "ncpfs", "glusterfs", "lustre"};
    for (const char* served : kServed)
        if (type == Text(served)) return true;
    return type.has(0, "fuse.");
}
}  // namespace

Text lexicallyNormal(const Text& path) {
    const bool absolute = !path.empty() && path[0] == '/';
    List<Text> kept;
    bool endsAsFolder = false;
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == Text::npos) end = path.size();
        Text part = path.part(at, end - at);
        const bool last = end == path.size();
        at = end + 1;
        const bool dot = part.size() == 1 && part[0] == '.';
        const bool dots = part.size() == 2 && part[0] == '.' && part[1] == '.';
        if (last) endsAsFolder = part.empty() || dot || dots;
        if (part.empty() || dot) continue;
        if (dots) {
            const bool aboveStart = !kept.empty() && kept.back().size() == 2 && kept.back()[0] == '.' && kept.back()[1] == '.';
            if (!kept.empty() && !aboveStart)
                kept.pop_back();
            else if (!absolute)
                kept.push_back(static_cast<Text&&>(part));  // above a relative start: kept; the root's parent is the root
            continue;
        }
        kept.push_back(static_cast<Text&&>(part));
    }
    Text out = absolute ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) out += '/';
        out += kept[i];
    }
    if (endsAsFolder && !kept.empty()) out += '/';
    return out.empty() ? Text(".") : out;
}

Text folderOf(const Text& path) {
    const size_t slash = path.findLast('/');
    if (slash == Text::npos) return Text(".");
    return slash == 0 ? Text("/") : path.part(0, slash);
}

bool atOrBelow(const char* path, size_t pathSize, const char* folder, size_t folderSize) {
    if (folderSize == 1 && folder[0] == '/') return true;
    if (pathSize < folderSize) return false;
    for (size_t i = 0; i < folderSize; ++i)
        if (path[i] != folder[i]) return false;
    return pathSize == folderSize || path[folderSize] == '/';
}

size_t tokenLength(const Text& text, size_t at, const char* name) {
    const size_t n = bare::length(name);
    if (at < text.size() && text[at] == '{')
        return text.has(at + 1, name) && at + 1 + n < text.size() && text[at + 1 + n] == '}' ? n + 2 : 0;
    if (!text.has(at, name)) return 0;
    const size_t next = at + n;
    if (next < text.size() && (letterOrDigit(text[next]) || text[next] == '_')) return 0;
    return n;
}

size_t findToken(const Text& text, const char* name, size_t from) {
    for (size_t at = text.find('$', from); at != Text::npos; at = text.find('$', at + 1))
        if (tokenLength(text, at + 1, name)) return at;
    return Text::npos;
}

Text expandTokens(const Text& text, const Text& origin) {
    Text expanded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '$') {
            expanded += text[i];
            continue;
        }
        Text value;
        size_t n = 0;
        if ((n = tokenLength(text, i + 1, "ORIGIN")) != 0) {
            value = origin;
        } else if ((n = tokenLength(text, i + 1, "LIB")) != 0) {
            value = kLibExpansion ? kLibExpansion : "";
        } else if ((n = tokenLength(text, i + 1, "PLATFORM")) != 0) {
            value = bare::platformName();
        } else {
            expanded += '$';
            continue;
        }
        if (value.empty()) return Text();
        expanded += value;
        i += n;
    }
    return expanded;
}

Text programFolder() {
    char buffer[4096];
    const long n = bare::readLink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer || buffer[0] != '/') return Text();
    return folderOf(Text(buffer, static_cast<size_t>(n)));
}

Text homeFolder() {
    const char* home = bare::variable("HOME");
    if (home && home[0] == '/') return Text(home);
    // Without a usable HOME the account's own home is the one install.sh --user used.
    Text account = bare::accountHome();
    return !account.empty() && account[0] == '/' ? account : Text();
}

Text resolved(const Text& path, bool folder, bool* unresolved) {
    const int fd = bare::openToName(path.c_str(), folder);
    if (fd < 0) return Text();
    char name[32] = "/proc/self/fd/";
    size_t at = bare::length(name);
    char digits[12];
    size_t count = 0;
    for (unsigned value = static_cast<unsigned>(fd); count == 0 || value; value /= 10) digits[count++] = static_cast<char>('0' + value % 10);
    while (count) name[at++] = digits[--count];
    name[at] = 0;
    char buffer[4096];
    const long n = bare::readLink(name, buffer, sizeof buffer);
    bare::closeFile(fd);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer || buffer[0] != '/') {
        Text real = bare::realPathWithoutProc(path.c_str());
        if (real.empty() && unresolved) *unresolved = true;
        return real;
    }
    return Text(buffer, static_cast<size_t>(n));
}

List<Folder> folderTexts(bool moduleSettings) {
    List<Folder> folders;
    for (const char* system : kSystemFolders) addText(folders, system, true);
    for (const Text& folder : confFolders()) addText(folders, folder, true);
    if (const char* setting = bare::variable(kLibraryDirsSetting))
        for (const Text& entry : split(setting, ":")) addText(folders, entry, false);
    const Text program = programFolder();
    for (const Text& entry : libraryPathFolders(program)) addText(folders, entry, false);
    for (const Text& file : preloadedFiles(program)) addText(folders, file, false);
    if (moduleSettings)
        for (const ModuleSetting& setting : kModuleSettings)
            for (const Text& path : moduleSettingPaths(setting, program)) addText(folders, path, false);
    addText(folders, program, false);
    const Text home = homeFolder();
    if (!home.empty()) addText(folders, home + "/" + kUserInstallFolder, false);
    for (const char* manifests : kSystemManifestFolders) addText(folders, manifests, true);
    List<Text> configs;
    const char* configHome = bare::variable("XDG_CONFIG_HOME");
    if (configHome && configHome[0] == '/') configs.push_back(configHome);
    if (!home.empty()) configs.push_back(home + "/.config");
    for (const Text& config : configs)
        for (const char* manifests : kUserConfigManifestFolders) addText(folders, config + "/" + manifests, false);
    if (!home.empty())
        for (const char* manifests : kUserHomeManifestFolders) addText(folders, home + "/" + manifests, false);
    return folders;
}

List<Text> moduleSettingTexts() {
    List<Folder> texts;
    const Text program = programFolder();
    for (const ModuleSetting& setting : kModuleSettings)
        for (const Text& path : moduleSettingPaths(setting, program)) addText(texts, path, false);
    List<Text> out;
    for (const Folder& text : texts) out.push_back(text.path);
    return out;
}

List<Folder> folders(List<Text>* notMade, bool* unresolved, bool moduleSettings) {
    List<Folder> found;
    for (const Folder& text : folderTexts(moduleSettings)) {
        Text real = resolved(text.path, true, unresolved);
        if (real.empty()) {
            if (notMade) notMade->push_back(lexicallyNormal(text.path));
            continue;
        }
        bool known = false;
        for (Folder& folder : found)
            if (folder.path == real) {
                // One a user named is the user's, whatever system folder it lies in.
                folder.system = folder.system && text.system;
                known = true;
            }
        if (!known) found.push_back(Folder{static_cast<Text&&>(real), text.system});
    }
    return found;
}

List<Text> globbed(const Text& path) {
    List<Text> found;
    found.push_back(Text());
    const List<Text> parts = split(path, "/");
    for (const Text& part : parts) {
        if (part.empty()) continue;
        List<Text> next;
        for (const Text& folder : found) {
            if (!wildcard(part)) {
                Text plain;
                for (size_t i = 0; i < part.size(); ++i) {
                    if (part[i] == '\\' && i + 1 < part.size()) ++i;
                    plain += part[i];
                }
                next.push_back(folder + "/" + plain);
                continue;
            }
            for (const Text& name : matchingEntries(folder, part)) next.push_back(folder + "/" + name);
        }
        found = static_cast<List<Text>&&>(next);
    }
    List<Text> existing;
    for (const Text& candidate : found) {
        if (candidate.empty()) continue;
        const int fd = bare::openToName(candidate.c_str(), false);
        if (fd < 0) continue;
        bare::closeFile(fd);
        existing.push_back(candidate);
    }
    return existing;
}

List<Text> loaderFolderTexts() {
    List<Text> texts;
    for (const char* folder : kLoaderFolders) texts.push_back(folder);
    for (const Text& folder : confFolders()) texts.push_back(folder);
    return texts;
}

List<MountLine> mountLines() {
    List<MountLine> lines;
    for (const Text& text : split(bare::fileText("/proc/self/mountinfo"), "\n")) {
        const List<Text> fields = split(text, " ");
        if (fields.size() < 5) continue;
        MountLine line;
        line.device = fields[2];
        line.root = unescaped(fields[3]);
        line.point = unescaped(fields[4]);
        for (size_t i = 6; i < fields.size(); ++i)
            if (fields[i] == Text("-")) {
                if (i + 1 < fields.size()) line.type = fields[i + 1];
                if (i + 3 < fields.size()) line.options = fields[i + 3];
                break;
            }
        lines.push_back(static_cast<MountLine&&>(line));
    }
    return lines;
}

List<Mount> mountsInside(const List<Folder>& folders) {
    const List<MountLine> lines = mountLines();
    List<Mount> found;
    for (const MountLine& line : lines) {
        bool inside = false, listed = false;
        for (const Folder& folder : folders) {
            inside = inside || atOrBelow(line.point, folder.path);
            listed = listed || line.point == folder.path;
        }
        if (!inside) {
            // Mounted elsewhere, showing a code folder or a folder below one (a vendor's plugins
            // bound into a home): a code folder by that name too. A file mounted so is left to
            // what it shows.
            const Text shown = sourceOf(line, lines);
            bool shows = false;
            for (const Folder& folder : folders) shows = shows || (!shown.empty() && atOrBelow(shown, folder.path));
            const int fd = shows ? bare::openToName(line.point.c_str(), true) : -1;
            if (fd < 0) continue;
            bare::closeFile(fd);
            Mount mount;
            mount.point = line.point;
            mount.elsewhere = true;
            found.push_back(static_cast<Mount&&>(mount));
            continue;
        }
        Mount mount;
        mount.point = line.point;
        int fd = bare::openToName(line.point.c_str(), true);
        if (fd < 0 && (fd = bare::openToName(line.point.c_str(), false)) >= 0) mount.file = true;
        if (fd >= 0) bare::closeFile(fd);
        if (mount.file) mount.source = sourceOf(line, lines);
        if (line.type == "overlay") {
            bool whole = true;
            mount.layers = layersOf(line.options, &whole);
            mount.untied = !whole;
        }
        // A code folder that is itself such a mount (/opt from a file server) is what was listed.
        mount.untied = !listed && (mount.untied || servedFromElsewhere(line.type));
        found.push_back(static_cast<Mount&&>(mount));
    }
    return found;
}

}  // namespace list
}  // namespace loader
