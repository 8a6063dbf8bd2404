#include "library_folders.h"

#include "folder_identity.h"
#include "folder_walk.h"
#include "path_text.h"
#include "protected_places.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glob.h>
#include <pwd.h>
#include <sys/auxv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

namespace loader {

namespace {

// Splits `text` at any of `separators`, keeping empty entries.
std::vector<std::string> split(const std::string& text, const char* separators) {
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        const size_t stop = text.find_first_of(separators, start);
        parts.push_back(text.substr(start, stop == std::string::npos ? std::string::npos : stop - start));
        if (stop == std::string::npos) return parts;
        start = stop + 1;
    }
}

std::string folderPart(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

constexpr int kMostConfDepth = 8;  // includes of includes: far more than any system has
constexpr size_t kMostSettingBytes = 1 << 20;  // far more than any loader configuration file holds

// A small configuration file's text (empty when it cannot be read), read without the C++ streams:
// the dynamic loader's judge builds this list too, and carries as little as it can.
std::string fileText(const std::string& path) {
    std::string text;
    core::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) return text;
    char buffer[4096];
    for (ssize_t n; text.size() < kMostSettingBytes && (n = ::read(file.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// The folders a dynamic loader configuration file names, with those of the files it includes, as
// ldconfig reads them: one folder a line (a "=type" suffix ignored), '#' comments, "include"
// followed by glob patterns (relative ones beside the file), "hwcap" lines ignored.
void addConfFolders(const std::string& file, std::vector<std::string>& folders, int depth) {
    if (depth > kMostConfDepth) return;
    for (std::string line : split(fileText(file), "\n")) {
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        auto keyword = [&](const char* word) {
            const size_t n = std::strlen(word);
            return line.compare(0, n, word) == 0 && line.size() > n && (line[n] == ' ' || line[n] == '\t');
        };
        if (keyword("include")) {
            for (std::string pattern : split(line.substr(7), " \t")) {
                if (pattern.empty()) continue;
                if (pattern.front() != '/') pattern = folderPart(file) + "/" + pattern;
                glob_t found{};
                if (::glob(pattern.c_str(), 0, nullptr, &found) == 0)
                    for (size_t i = 0; i < found.gl_pathc; ++i) addConfFolders(found.gl_pathv[i], folders, depth + 1);
                ::globfree(&found);
            }
            continue;
        }
        if (keyword("hwcap")) continue;
        std::string folder = trimmed(line.substr(0, line.find('=')));
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        if (!folder.empty() && folder.front() == '/') folders.push_back(folder);
    }
}

std::vector<std::string> confFolders() {
    std::vector<std::string> folders;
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

}  // namespace

std::string programFolder() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer || buffer[0] != '/') return std::string();
    return folderPart(std::string(buffer, static_cast<size_t>(n)));
}

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home);
    // Without a usable HOME the account's own home is the one install.sh --user used.
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return std::string(found->pw_dir);
    return std::string();
}

std::string resolvedPath(const std::string& path, bool folder) {
    core::Descriptor opened(::open(path.c_str(), O_PATH | O_CLOEXEC | (folder ? O_DIRECTORY : 0)));
    if (opened.get() < 0) return std::string();
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(opened.get())).c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer || buffer[0] != '/') return core::realPath(path);
    return std::string(buffer, static_cast<size_t>(n));
}

namespace {

// A folder's resolved form, read from an open descriptor of it (one lookup, where realpath takes
// one per part of the path); empty when it does not exist or is no folder.
std::string resolvedFolder(const std::string& text) { return resolvedPath(text, true); }

void addText(std::vector<CodeFolder>& folders, std::string text, bool system) {
    if (text.empty() || text.front() != '/') return;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    for (const CodeFolder& known : folders)
        if (known.path == text) return;
    folders.push_back(CodeFolder{text, system});
}

// Where a relative or empty LD_LIBRARY_PATH entry leads: the dynamic loader takes it from the
// current folder at each search, and a host is only sure of its current folder when it was started
// in its own one (as the browsers start it). The list reads those entries from there; anywhere else
// what the dynamic loader would take through them lies outside the list and is refused.
std::string fixedFolder(const std::string& program) { return program; }

// LD_LIBRARY_PATH as the dynamic loader reads it: entries split at ':' or ';', its tokens
// expanded, relative and empty entries from the hosts' fixed folder.
std::vector<std::string> libraryPathFolders(const std::string& program) {
    std::vector<std::string> folders;
    const char* setting = std::getenv("LD_LIBRARY_PATH");
    if (!setting || !*setting) return folders;
    for (const std::string& entry : split(setting, ":;")) {
        std::string expanded = expandLoaderTokens(entry, program);
        if (expanded.empty() && !entry.empty()) continue;  // a token this machine gives no value
        if (expanded.empty() || expanded.front() != '/') {
            if (program.empty()) continue;
            expanded = expanded.empty() ? fixedFolder(program) : fixedFolder(program) + "/" + expanded;
        }
        folders.push_back(core::lexicallyNormalPath(expanded));
    }
    return folders;
}

// The files the dynamic loader preloads: LD_PRELOAD's entries (split at spaces and ':') and those
// /etc/ld.so.preload names. A bare name is searched for like any needed name, so only those with
// a slash are files of their own.
std::vector<std::string> preloadedFiles(const std::string& program) {
    std::vector<std::string> files;
    auto add = [&](const std::string& text) {
        for (const std::string& entry : split(text, " \t\n:")) {
            if (entry.find('/') == std::string::npos) continue;
            std::string expanded = expandLoaderTokens(entry, program);
            if (expanded.empty()) continue;
            if (expanded.front() != '/') {
                if (program.empty()) continue;
                expanded = fixedFolder(program) + "/" + expanded;
            }
            files.push_back(core::lexicallyNormalPath(expanded));
        }
    };
    if (const char* setting = std::getenv("LD_PRELOAD")) add(setting);
    add(fileText("/etc/ld.so.preload"));
    return files;
}

}  // namespace

std::string expandLoaderTokens(const std::string& text, const std::string& origin) {
    std::string expanded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '$') {
            expanded += text[i];
            continue;
        }
        std::string value;
        size_t n = 0;
        if ((n = loaderTokenLength(text, i + 1, "ORIGIN")) != 0) {
            value = origin;
        } else if ((n = loaderTokenLength(text, i + 1, "LIB")) != 0) {
            value = kLibExpansion ? kLibExpansion : "";
        } else if ((n = loaderTokenLength(text, i + 1, "PLATFORM")) != 0) {
            value = platformName();
        } else {
            expanded += '$';
            continue;
        }
        if (value.empty()) return std::string();
        expanded += value;
        i += n;
    }
    return expanded;
}

size_t loaderTokenLength(const std::string& text, size_t at, const char* name) {
    const size_t n = std::strlen(name);
    if (at < text.size() && text[at] == '{')
        return text.compare(at + 1, n, name) == 0 && at + 1 + n < text.size() && text[at + 1 + n] == '}' ? n + 2 : 0;
    if (text.compare(at, n, name) != 0) return 0;
    const size_t next = at + n;
    if (next < text.size() && (std::isalnum(static_cast<unsigned char>(text[next])) || text[next] == '_')) return 0;
    return n;
}

std::string platformName() {
    const char* platform = reinterpret_cast<const char*>(::getauxval(AT_PLATFORM));
    return platform ? std::string(platform) : std::string();
}

std::vector<CodeFolder> codeFolderTexts() {
    std::vector<CodeFolder> folders;
    for (const char* system : kSystemFolders) addText(folders, system, true);
    for (const std::string& folder : confFolders()) addText(folders, folder, true);
    if (const char* setting = std::getenv(kLibraryDirsSetting))
        for (const std::string& entry : split(setting, ":")) addText(folders, entry, false);
    const std::string program = programFolder();
    for (const std::string& entry : libraryPathFolders(program)) addText(folders, entry, false);
    for (const std::string& file : preloadedFiles(program)) addText(folders, file, false);
    addText(folders, program, false);
    const std::string home = homeFolder();
    if (!home.empty()) addText(folders, home + "/" + kUserInstallFolder, false);
    for (const char* manifests : kSystemManifestFolders) addText(folders, manifests, true);
    std::vector<std::string> configs;
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome && configHome[0] == '/') configs.push_back(configHome);
    if (!home.empty()) configs.push_back(home + "/.config");
    for (const std::string& config : configs)
        for (const char* manifests : kUserConfigManifestFolders) addText(folders, config + "/" + manifests, false);
    if (!home.empty())
        for (const char* manifests : kUserHomeManifestFolders) addText(folders, home + "/" + manifests, false);
    return folders;
}

std::vector<CodeFolder> codeFolders(std::vector<std::string>* notMade) {
    std::vector<CodeFolder> folders;
    for (const CodeFolder& text : codeFolderTexts()) {
        const std::string real = resolvedFolder(text.path);
        if (real.empty()) {
            if (notMade) notMade->push_back(core::lexicallyNormalPath(text.path));
            continue;
        }
        bool known = false;
        for (CodeFolder& folder : folders)
            if (folder.path == real) {
                // One a user named is the user's, whatever system folder it lies in.
                folder.system = folder.system && text.system;
                known = true;
            }
        if (!known) folders.push_back(CodeFolder{real, text.system});
    }
    return folders;
}

std::vector<std::string> loaderSystemFolders() {
    // The built-in ones first: they hold nearly every library a program needs.
    std::vector<std::string> texts(std::begin(kLoaderFolders), std::end(kLoaderFolders));
    const std::vector<std::string> conf = confFolders();
    texts.insert(texts.end(), conf.begin(), conf.end());
    std::vector<std::string> folders;
    for (const std::string& text : texts) {
        const std::string real = resolvedFolder(text);
        if (!real.empty() && std::find(folders.begin(), folders.end(), real) == folders.end()) folders.push_back(real);
    }
    return folders;
}

// What a write must keep away from, as the folders stand when it is taken: the library folders
// that exist, and every (folder, name) on the way to a library folder, existing or not.
struct WriteGuard::Guards {
    using Folder = KeptPlace;
    using Entry = WayEntry;
    std::vector<Folder> libraries;
    std::vector<Entry> entries;
    PlaceGuard places;
};

namespace {

using Guards = WriteGuard::Guards;

Guards currentGuards() {
    Guards guards;
    for (const CodeFolder& folder : codeFolderTexts()) {
        const std::string& text = folder.path;
        const std::string real = resolvedFolder(text);
        const std::string shown = real.empty() ? core::lexicallyNormalPath(text) : real;
        core::Descriptor reached = followPath(text, [&](const Identity& in, const std::string& name, bool) {
            guards.entries.push_back({in, name, shown, false});
        });
        Identity id;
        if (reached.get() >= 0 && identityOf(reached.get(), id)) guards.libraries.push_back({id, shown});
    }
    guards.places = PlaceGuard::current(PlaceAccess::Write);
    return guards;
}

constexpr const char* kNoDescriptors = "the host has no file descriptor left";

std::string cannotExamine(const std::string& what, const std::string& name) {
    if (errno == EMFILE || errno == ENFILE)
        return std::string(kNoDescriptors) + " (" + std::strerror(errno) + ") to examine the folder of " + name +
               ", so nothing is written there";
    return what + name + " cannot be examined, so nothing is written there";
}

// The folder and each one above it, by ".." as the kernel takes it (past a bind mount's root
// to the folder it is mounted on), against the library folders.
std::string refusalAbove(const Guards& guards, int folder, const std::string& name);

std::string libraryText(const std::string& folder) {
    return "a page-named file is never written into a folder libraries are loaded from (" + folder + ")";
}

std::string refusalAbove(const Guards& guards, int folder, const std::string& name) {
    std::string found;
    const WalkEnd end = walkUp(folder, [&](int, const Identity& id) {
        for (const Guards::Folder& library : guards.libraries)
            if (library.id == id) found = libraryText(library.shown);
        return found.empty();
    });
    if (end == WalkEnd::Unexamined) return cannotExamine("a folder above the one of ", name);
    if (end == WalkEnd::TooDeep)
        return "the folders above the one of " + name + " cannot be examined, so nothing is written there";
    return found;
}

}  // namespace

bool atOrBelow(const std::string& path, const std::string& folder) {
    if (folder == "/") return true;
    return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

std::string libraryFolderRefusal(const std::string& path) {
    if (path.empty()) return std::string();
    const Reach reach = reachFolder(path);
    // Nothing on the way can be reached: nothing can be written there either.
    if (reach.folder.get() < 0) return std::string();
    const std::string refusal = libraryFolderRefusalAt(reach.folder.get(), reach.nextName());
    return refusal.empty() ? refusal : refusal + ": " + path;
}

// The folders whose way up was judged, by identity, with what was found.
struct WriteGuard::Judged {
    std::vector<std::pair<Identity, std::string>> folders;
};

WriteGuard WriteGuard::current() {
    WriteGuard guard;
    guard.guards_ = std::make_shared<const Guards>(currentGuards());
    guard.judged_ = std::make_shared<Judged>();
    return guard;
}

WriteGuard WriteGuard::afresh() const {
    WriteGuard guard;
    guard.guards_ = guards_;
    guard.judged_ = std::make_shared<Judged>();
    return guard;
}

std::string libraryFolderRefusalAt(int folder, const std::string& name) {
    return WriteGuard::current().refusalAt(folder, name);
}

std::string WriteGuard::refusalAt(int folder, const std::string& name) const {
    const Guards& guards = *guards_;
    Identity landing;
    if (!identityOf(folder, landing)) return "the folder of " + name + " cannot be examined, so nothing is written there";
    for (const Guards::Entry& entry : guards.entries)
        if (entry.folder == landing && entry.name == name)
            return libraryText(entry.shown) + ", nor put in its place or in the place of a folder on its way";
    if (std::string place = guards.places.entryRefusal(folder, name); !place.empty()) return place;
    if (judged_)
        for (const auto& known : judged_->folders)
            if (known.first == landing) return known.second;
    std::string found = refusalAbove(guards, folder, name);
    if (found.empty()) found = guards.places.folderRefusal(folder);
    // A refusal for want of descriptors says nothing about the folder: judged again next time.
    if (judged_ && found.find(kNoDescriptors) == std::string::npos) judged_->folders.emplace_back(landing, found);
    return found;
}

void WriteGuard::madeIn(int parent, int made) const {
    if (!judged_) return;
    Identity above, below;
    if (!identityOf(parent, above) || !identityOf(made, below)) return;
    for (const auto& known : judged_->folders)
        if (known.first == above && known.second.empty()) {
            judged_->folders.emplace_back(below, std::string());
            return;
        }
}

Reach reachFolder(const std::string& path) {
    Reach out;
    if (path.empty() || path.find('\0') != std::string::npos) {
        out.error = EINVAL;
        return out;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    while (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (!parts.empty()) {
        out.name = parts.back();
        parts.pop_back();
    }
    out.folder.reset(::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& part : parts) {
        if (out.folder.get() < 0) break;
        if (part.empty() || part == ".") continue;
        if (!out.missing.empty()) {
            // Below a folder still to be made, ".." would have nothing to climb out of.
            if (part == "..") {
                out.error = ENOENT;
                out.folder.reset();
                return out;
            }
            out.missing.push_back(part);
            continue;
        }
        core::Descriptor next(::openat(out.folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (next.get() >= 0) {
            out.folder = std::move(next);
            continue;
        }
        const int error = errno;
        struct stat st {};
        // Only a name that is not there at all is a folder to make (a dangling link is there).
        if (error == ENOENT && part != ".." && ::fstatat(out.folder.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT) {
            out.missing.push_back(part);
            continue;
        }
        out.error = error;
        out.folder.reset();
        return out;
    }
    if (out.folder.get() < 0 && out.error == 0) out.error = errno ? errno : ENOENT;
    return out;
}

}  // namespace loader
