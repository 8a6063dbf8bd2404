// The protected places: where no page act reaches, whatever the question.
#include "protected_places.h"

#include "descriptor.h"
#include "folder_identity.h"
#include "folder_walk.h"
#include "library_folders.h"
#include "named_code.h"
#include "path_text.h"
#include "place_watch.h"
#include "program_folders.h"
#include "served_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace loader {

namespace {

// The system's settings and the kernel's own file systems.
constexpr const char* kSystemPlaces[] = {"/etc", "/boot", "/dev", "/proc", "/sys"};
// Where the users' own settings, data and caches live when set elsewhere than the home folder, and
// the session's runtime folder (the session bus and the user's service manager read units there).
constexpr const char* kUserPlaceSettings[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                              "XDG_RUNTIME_DIR"};
// Where a session's runtime folder is when the setting is not there to say (logind makes it).
constexpr const char* kRuntimeFolders = "/run/user/";
// The data folders where the setting is not there to say, as the session bus reads them.
constexpr const char* kDefaultDataFolders = "/usr/local/share/:/usr/share/";
// What in each data folder names programs that run without the user choosing them: the session
// bus's service files (a name it does not know yet starts what one of them says), the desktop
// entries a document's handler is found by, the user's service manager's units, the thumbnailers a
// file manager runs on a folder's files when it shows them, and its actions on files.
constexpr const char* kDataCodeEntries[] = {"dbus-1", "applications", "systemd/user", "thumbnailers",
                                            "file-manager/actions"};
// The same in each $XDG_CONFIG_DIRS entry: what a session starts at login, the user's service
// manager's units, and which desktop entry handles a document.
constexpr const char* kConfigCodeEntries[] = {"autostart", "systemd/user", "mimeapps.list"};
// The folders of a home a login shell puts first on PATH once they exist.
constexpr const char* kHomeProgramFolders[] = {"bin", ".local/bin"};
// Besides the home of the user it serves, what a host run as root reaches: the temporary folders
// and where removable and mounted disks appear.
constexpr const char* kRootReachable[] = {"/tmp", "/var/tmp", "/media", "/mnt", "/run/media"};
// The hidden folders of a home that hold the user's keys and settings: a host run as root runs
// nothing there for a page, while its own programs in other hidden folders (~/.local/bin,
// ~/.cargo/bin) run as its ~/bin's do.
constexpr const char* kSecretHiddenFolders[] = {".ssh", ".gnupg", ".config"};

bool secretHiddenFolder(const std::string& name) {
    for (const char* secret : kSecretHiddenFolders)
        if (name == secret) return true;
    return false;
}

bool entryIdentity(int folder, const std::string& name, int flags, Identity& out, struct stat* status = nullptr) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, flags) != 0) return false;
    out = identityOf(st);
    if (status) *status = st;
    return true;
}

// The path the kernel holds an open descriptor at, for what is said.
std::string pathOf(int fd) { return descriptorPath(fd); }

std::string below(const std::string& folder, const std::string& name) {
    return (folder == "/" ? std::string() : folder) + "/" + name;
}

void addOnce(std::vector<std::string>& texts, std::string text) {
    if (text.empty() || text.front() != '/') return;
    text = core::lexicallyNormalPath(text);
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
}

bool isLink(int folder, const std::string& name) {
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

std::string placeText(const std::string& shown) {
    return shown + " is a protected place, which no page reads, writes, moves, deletes or lists";
}

std::string wayText(const std::string& shown) {
    return shown + " leads to a protected place, so no page makes, replaces, moves or removes it";
}

std::string outsideText(const std::string& shown, const std::string& reachable) {
    return shown + " is a protected place for a host run as root, which reaches only " + reachable;
}

std::string foreignText(const std::string& shown, uid_t owner, const std::string& shared) {
    return shown + " belongs to " + accountName(owner) + ", another account: in " + shared +
           " a host serving root reaches for a page only what is root's own";
}

std::string boundText(const std::string& shown) {
    return shown + " is a protected place for a host run as root, whatever name a mount gives it";
}

constexpr const char* kGitFolderText =
    "a .git folder holds the hooks git runs, so no page makes, replaces, moves or removes one";

std::string hiddenText(const std::string& shown) {
    return shown + " has a name beginning with a dot, which the user's tools read as their settings from every "
                   "folder: no page makes, replaces, moves or removes such an entry (it goes only with the folder "
                   "that holds it)";
}

std::string belowHiddenText(const std::string& hidden, const std::string& folder) {
    return folder + " lies in " + hidden + ", a hidden entry, whose files the user's tools read as their settings: "
                                           "nothing is written, made or replaced below one for a page";
}

std::string modulesText(const std::string& shown) {
    return shown + " is a node_modules, whose files node loads as code from every folder below the one holding it: "
                   "no page makes, replaces, moves or removes one, nor writes below one";
}

std::string belowModulesText(const std::string& modules, const std::string& folder) {
    return folder + " lies in " + modules + ", whose files node loads as code: nothing is written, made or "
                                            "replaced below one for a page";
}

std::string repositoryText(const std::string& shown, const std::string& folder) {
    return shown + " would make " + folder + " a folder git takes as a repository's (HEAD with objects and refs, "
                                             "or with commondir), whose settings name commands git runs: no page act "
                                             "completes one";
}


}  // namespace

std::string namesTogetherRefusal(int folder, const std::vector<std::string>& made, const std::string& shownFolder,
                                 int disk) {
    // What the folder holds now (nothing, for one the act makes) and what the act adds, together,
    // the names compared as the file system they lie on compares them.
    if (folder >= 0 ? !namesCompleteRepository(folder, made) : !namesCompleteNewFolder(disk, made))
        return std::string();
    std::string shown;
    for (const std::string& name : made)
        if (repositoryPiece(folder >= 0 ? folder : disk, name)) shown += (shown.empty() ? "" : ", ") + below(shownFolder, name);
    return repositoryText(shown + " made together", shownFolder);
}

namespace {

// Where a started host keeps the PATH it was given. In the environment, not in a variable of this
// file: a host's add-in library carries its own copy of this code, and must read what the host kept.
constexpr const char* kStartingPathSetting = "TANDRIL_STARTING_PATH";

}  // namespace

void keepStartingProgramPath(const char* path) {
    ::setenv(kStartingPathSetting, path ? path : "", 1);
}

std::string startingProgramPath() {
    // A started host runs programs from the system's folders alone; the folders its user's own
    // programs come from are those of the PATH it was started with.
    if (const char* kept = std::getenv(kStartingPathSetting)) return kept;
    const char* path = std::getenv("PATH");
    return path ? std::string(path) : std::string();
}

namespace {

// The user sudo ran the host for, when root runs it under sudo.
bool sudoUser(uid_t& uid) {
    const ServedAccount account = servedAccount();
    uid = account.uid;
    return account.sudo;
}

}  // namespace

std::vector<std::string> protectedHomes() {
    std::vector<std::string> homes;
    if (const char* home = std::getenv("HOME")) addOnce(homes, home);
    std::vector<uid_t> users{::geteuid(), ::getuid()};
    uid_t sudo = 0;
    if (sudoUser(sudo)) users.push_back(sudo);
    for (uid_t uid : users) addOnce(homes, accountHome(uid));
    return homes;
}

std::string servedHome() {
    if (::geteuid() != 0) return homeFolder();
    // As root the account database says, never $HOME alone (init passes HOME=/ to what it starts),
    // and a home that holds other places serves nobody: the shared places are then all there is.
    const std::string home = servedAccount().home;
    return usableServedHome(home) ? home : std::string();
}

std::vector<std::string> rootReachableTexts() {
    std::vector<std::string> texts;
    addOnce(texts, servedHome());
    for (const char* folder : kRootReachable) addOnce(texts, folder);
    return texts;
}

namespace {

bool systemProgramFolder(const std::string& folder) {
    for (const char* system : kSystemProgramFolders)
        if (folder == system) return true;
    return false;
}

// The interpreter a script's first line names ("#!/path/to/it args"); empty for no script.
std::string scriptInterpreter(int folder, const std::string& name) {
    core::Descriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    char head[256];
    const ssize_t n = file.get() < 0 ? -1 : ::read(file.get(), head, sizeof head);
    if (n < 3 || head[0] != '#' || head[1] != '!') return std::string();
    const std::string line(head + 2, static_cast<size_t>(n) - 2);
    const size_t from = line.find_first_not_of(" \t");
    if (from == std::string::npos) return std::string();
    return line.substr(from, line.find_first_of(" \t\n", from) - from);
}

// Whether the programs of the folder `folder` are links or scripts into a folder beside it in
// `tree` (its parent): a package's own folder of programs (a language's packages' links to their
// scripts, a project's scripts run by its own environment's interpreter). Its first entries tell.
bool programsLeadBeside(const std::string& folder, const std::string& tree) {
    constexpr int kLooked = 8;  // a folder of programs says what it is by its first few
    const int listing = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return false;
    DIR* entries = ::fdopendir(listing);
    if (!entries) {
        ::close(listing);
        return false;
    }
    bool beside = false;
    int looked = 0;
    while (const struct dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (++looked > kLooked) break;
        unsigned char type = entry->d_type;
        struct stat st {};
        if (type == DT_UNKNOWN && ::fstatat(listing, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        std::string target;
        if (type == DT_LNK) {
            char text[PATH_MAX];
            const ssize_t n = ::readlinkat(listing, name.c_str(), text, sizeof text);
            if (n > 0 && static_cast<size_t>(n) < sizeof text) target.assign(text, static_cast<size_t>(n));
        } else if (type == DT_REG) {
            target = scriptInterpreter(listing, name);
        }
        if (target.empty()) continue;
        if (target.front() != '/') target = folder + "/" + target;
        target = core::lexicallyNormalPath(target);
        if (atOrBelow(target, tree) && !atOrBelow(target, folder)) {
            beside = true;
            break;
        }
    }
    ::closedir(entries);
    return beside;
}

// The folders of a home the desktop names for the user's own files, where they are not said
// otherwise (user-dirs.dirs), and those it says.
constexpr const char* kUserFolderNames[] = {"Desktop", "Documents", "Downloads", "Music",
                                            "Pictures", "Public", "Templates", "Videos"};
// The temporary folders every program writes in.
constexpr const char* kTemporaryFolders[] = {"/tmp", "/var/tmp"};

// The folders the user's desktop settings name for the user's files (XDG_DOWNLOAD_DIR="$HOME/Get"),
// as user-dirs.dirs writes them: a path from "$HOME/" or an absolute one, in quotes.
void addUserDirsSettings(std::vector<std::string>& folders, const std::string& home, const std::string& file) {
    notePlaceSettings(file);
    core::Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::string text;
    char buffer[4096];
    for (ssize_t n; text.size() < 65536 && (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t equals = line.find('=');
        if (line.compare(0, 4, "XDG_") != 0 || equals == std::string::npos || line.compare(equals - 4, 4, "_DIR") != 0)
            continue;
        std::string value = line.substr(equals + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.compare(0, 6, "$HOME/") == 0) value = below(home, value.substr(6));
        // The home itself (a desktop with no folder of its own says "$HOME/") is no such folder.
        if (value.empty() || value.front() != '/' || value.find('$') != std::string::npos) continue;
        value = core::lexicallyNormalPath(value);
        if (value != home) addOnce(folders, value);
    }
}

}  // namespace

std::vector<std::string> pageFolderTexts() {
    std::vector<std::string> folders;
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    for (const std::string& home : protectedHomes()) {
        if (home == "/") continue;
        for (const char* name : kUserFolderNames) addOnce(folders, below(home, name));
        addUserDirsSettings(folders, home, below(home, ".config/user-dirs.dirs"));
        if (configHome && configHome[0] == '/') addUserDirsSettings(folders, home, below(configHome, "user-dirs.dirs"));
    }
    for (const char* folder : kTemporaryFolders) addOnce(folders, folder);
    return folders;
}

namespace {

// The folders a page may use, each as named and resolved.
std::vector<std::string> pageFolderSpellings() {
    std::vector<std::string> folders = pageFolderTexts();
    const size_t named = folders.size();
    for (size_t i = 0; i < named; ++i)
        if (std::string real = core::realPath(folders[i]); !real.empty() && real != folders[i]) folders.push_back(std::move(real));
    return folders;
}

// Whether `folder` lies at or below one of `pageFolders`.
bool inPageFolder(const std::string& folder, const std::vector<std::string>& pageFolders) {
    for (const std::string& page : pageFolders)
        if (atOrBelow(folder, page)) return true;
    return false;
}

// The folders a program tree never is nor holds (homes, the folders a page may use at all), each as
// named and resolved: taken once for all the PATH entries.
std::vector<std::string> treeBounds() {
    std::vector<std::string> bounds = protectedHomes();
    for (const char* reachable : kRootReachable) bounds.emplace_back(reachable);
    for (const std::string& page : pageFolderTexts()) addOnce(bounds, page);
    const size_t named = bounds.size();
    for (size_t i = 0; i < named; ++i)
        if (std::string real = core::realPath(bounds[i]); !real.empty()) bounds.push_back(std::move(real));
    return bounds;
}

// The tree a PATH entry belongs to, found by what it is (a virtual environment, a language's own
// install, a package manager's tree, a project's packages, a prefix of the user's): its programs
// load libraries, modules and start-up files from beside the folder (lib, share, site-packages'
// .pth files, the packages its links lead into), which run as surely as the programs do. The
// parent of a "bin", "sbin" or "condabin", of a node_modules' ".bin", and of any folder whose
// programs are links or scripts into a folder beside it. Empty for the system's program folders,
// and where the tree would be the root, a home or a folder a page may use at all (~/bin,
// /tmp/bin), or would hold one.
std::string programTreeOf(const std::string& entry, const std::vector<std::string>& bounds) {
    std::string folder = core::lexicallyNormalPath(entry);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const size_t slash = folder.rfind('/');
    if (slash == std::string::npos || slash == 0 || systemProgramFolder(folder)) return std::string();
    const std::string name = folder.substr(slash + 1);
    const std::string tree = folder.substr(0, slash);
    const bool named = name == "bin" || name == "sbin" || name == "condabin" ||
                       (name == ".bin" && tree.size() >= 13 && tree.compare(tree.size() - 13, 13, "/node_modules") == 0);
    if (!named && !programsLeadBeside(folder, tree)) return std::string();
    const std::string real = core::realPath(tree);
    for (const std::string& bound : bounds)
        for (const std::string& spelling : {tree, real})
            if (!spelling.empty() && atOrBelow(bound, spelling)) return std::string();
    return tree;
}

// The user's program folders: each home's ~/bin and ~/.local/bin, and every absolute PATH entry the
// host was started with, but the system's own. An empty or relative entry names the folder a
// shell stands in when it looks, a different one each time: no folder is protected (or trusted)
// for it, least of all the one the host stands in.
std::vector<std::string> userProgramFolders() {
    std::vector<std::string> folders;
    for (const std::string& home : protectedHomes())
        for (const char* folder : kHomeProgramFolders) addOnce(folders, below(home, folder));
    const std::string programPath = startingProgramPath();
    for (size_t start = 0; start <= programPath.size() && !programPath.empty();) {
        size_t stop = programPath.find(':', start);
        if (stop == std::string::npos) stop = programPath.size();
        std::string entry = programPath.substr(start, stop - start);
        start = stop + 1;
        if (!entry.empty() && entry.front() == '/') addOnce(folders, entry);
    }
    folders.erase(std::remove_if(folders.begin(), folders.end(), systemProgramFolder), folders.end());
    return folders;
}

// Folders only root writes, whose programs lead to nothing a page could change: no way of a link
// or a script is followed from there (the system's alternatives excepted, which choose among
// programs wherever they lie).
constexpr const char* kSystemTrees[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/opt", "/snap"};
constexpr const char* kAlternatives = "/etc/alternatives";
constexpr int kMostHops = 8;  // links followed from one program, as deep as any install makes them

bool systemTree(const std::string& path) {
    if (atOrBelow(path, kAlternatives)) return false;
    for (const char* tree : kSystemTrees)
        if (atOrBelow(path, tree)) return true;
    return false;
}

std::string folderPart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// The folder `folder` (resolved) a program lies in: a place, with the tree it belongs to, unless
// it is one of the system's, the root, a home or a folder a page may use at all, or holds one.
void addProgramFolder(std::vector<std::string>& texts, const std::string& folder, const std::vector<std::string>& bounds,
                      const std::vector<std::string>& pageFolders) {
    if (folder.empty() || folder == "/" || systemTree(folder) || atOrBelow(folder, kAlternatives)) return;
    for (const std::string& bound : bounds)
        if (atOrBelow(bound, folder)) return;
    // A program the user runs from where it was downloaded (~/bin/app leading to
    // ~/Downloads/App.AppImage): the file is protected by itself (the places take what the link
    // leads to), not the folder, which stays the pages'. A tool unpacked there whose bin a link
    // leads into is a tree of its own, which is.
    if (inPageFolder(folder, pageFolders)) {
        const std::string name = folder.substr(folder.rfind('/') + 1);
        if (name == "bin" || name == "sbin") addOnce(texts, programTreeOf(folder, bounds));
        return;
    }
    // Many programs lead into one folder (a language's scripts all name its one interpreter): its
    // tree is found once.
    if (std::find(texts.begin(), texts.end(), folder) != texts.end()) return;
    addOnce(texts, folder);
    addOnce(texts, programTreeOf(folder, bounds));
}

// What running the program `path` (absolute, normal) runs besides it: each folder its links lead
// through and the file they end in lies in, with their trees (a tool's lib beside its bin, a
// program's $ORIGIN/lib), and, for a script there, its interpreter's way the same (a virtual
// environment's python, whose tree's .pth files run at its start).
void addProgramWay(std::vector<std::string>& texts, std::string path, const std::vector<std::string>& bounds,
                   const std::vector<std::string>& pageFolders, bool script) {
    for (int hop = 0; hop < kMostHops && !systemTree(path); ++hop) {
        const std::string lexical = folderPart(path);
        const std::string folder = resolvedPath(lexical, true);
        if (folder.empty()) {
            // Not made yet: no page makes the program there.
            addProgramFolder(texts, lexical, bounds, pageFolders);
            return;
        }
        path = below(folder, path.substr(path.rfind('/') + 1));
        struct stat st {};
        const bool there = ::lstat(path.c_str(), &st) == 0;
        if (there && S_ISDIR(st.st_mode)) return;  // a link to a folder is no program
        addProgramFolder(texts, folder, bounds, pageFolders);
        if (!there) return;
        char text[PATH_MAX];
        const ssize_t n = S_ISLNK(st.st_mode) ? ::readlink(path.c_str(), text, sizeof text) : -1;
        if (n <= 0 || static_cast<size_t>(n) >= sizeof text) {
            // The file itself: a script names its interpreter.
            const std::string used = script ? scriptInterpreter(AT_FDCWD, path) : std::string();
            if (!used.empty() && used.front() == '/') addProgramWay(texts, core::lexicallyNormalPath(used), bounds, pageFolders, false);
            return;
        }
        const std::string next(text, static_cast<size_t>(n));
        path = core::lexicallyNormalPath(next.front() == '/' ? next : folder + "/" + next);
    }
}

// What a program folder's links lead to, as links, and the interpreters its scripts name
// (`scripts`: a system folder's thousand programs are not opened one by one), each once, as
// absolute paths to follow (those in the system's own folders left out).
struct ProgramLeads {
    std::vector<std::string> links;    // each link's own path
    std::vector<std::string> targets;  // where it leads first
    std::vector<std::string> interpreters;
};

ProgramLeads programLeads(const std::string& folder, bool scripts) {
    ProgramLeads leads;
    const int listing = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return leads;
    DIR* entries = ::fdopendir(listing);
    if (!entries) {
        ::close(listing);
        return leads;
    }
    const std::string real = resolvedPath(folder, true);
    while (const struct dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || real.empty()) continue;
        unsigned char type = entry->d_type;
        struct stat st {};
        if (type == DT_UNKNOWN && ::fstatat(listing, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        if (type == DT_LNK) {
            char text[PATH_MAX];
            const ssize_t n = ::readlinkat(listing, name.c_str(), text, sizeof text);
            if (n <= 0 || static_cast<size_t>(n) >= sizeof text) continue;
            const std::string target(text, static_cast<size_t>(n));
            std::string path = core::lexicallyNormalPath(target.front() == '/' ? target : real + "/" + target);
            // Through the system's alternatives to the program chosen: most lead back into the
            // system's folders, and are no lead at all.
            for (int hop = 0; hop < kMostHops && atOrBelow(path, kAlternatives); ++hop) {
                const ssize_t chosen = ::readlink(path.c_str(), text, sizeof text);
                if (chosen <= 0 || static_cast<size_t>(chosen) >= sizeof text) break;
                const std::string next(text, static_cast<size_t>(chosen));
                path = core::lexicallyNormalPath(next.front() == '/' ? next : folderPart(path) + "/" + next);
            }
            if (systemTree(path)) continue;
            leads.links.push_back(below(folder, name));
            leads.targets.push_back(path);
        } else if (type == DT_REG && scripts) {
            const std::string used = scriptInterpreter(listing, name);
            if (!used.empty() && used.front() == '/' && !systemTree(core::lexicallyNormalPath(used)))
                leads.interpreters.push_back(core::lexicallyNormalPath(used));
        }
    }
    ::closedir(entries);
    return leads;
}

// The system's program folders' leads, read again only when a folder's entries changed (its
// times): /usr/bin holds hundreds of links, each read once per process rather than once a take.
struct SystemLeads {
    std::string folder;
    Identity id;
    struct timespec modified {};
    struct timespec changed {};
    struct timespec alternatives {};
    ProgramLeads leads;
};

std::vector<ProgramLeads> systemProgramLeads() {
    static std::mutex lock;
    static auto* kept = new std::vector<SystemLeads>;  // never destroyed: a judge may run as the process ends
    std::lock_guard<std::mutex> hold(lock);
    std::vector<ProgramLeads> out;
    std::vector<Identity> read;
    // The alternatives chosen change no program folder's times: their folder counts with each.
    struct stat alternatives {};
    if (::stat(kAlternatives, &alternatives) == 0) notePlaceFolder(kAlternatives);
    for (const char* folder : kSystemProgramFolders) {
        // A link made there later takes the places again.
        notePlaceText(folder);
        struct stat st {};
        if (::stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        notePlaceFolder(folder);
        const Identity id = identityOf(st);
        if (std::find(read.begin(), read.end(), id) != read.end()) continue;  // /bin, where it is /usr/bin
        read.push_back(id);
        auto known = std::find_if(kept->begin(), kept->end(), [&](const SystemLeads& k) { return k.folder == folder; });
        const bool same = known != kept->end() && known->id == id && known->modified.tv_sec == st.st_mtim.tv_sec &&
                          known->modified.tv_nsec == st.st_mtim.tv_nsec && known->changed.tv_sec == st.st_ctim.tv_sec &&
                          known->changed.tv_nsec == st.st_ctim.tv_nsec &&
                          known->alternatives.tv_sec == alternatives.st_mtim.tv_sec &&
                          known->alternatives.tv_nsec == alternatives.st_mtim.tv_nsec;
        if (!same) {
            // Scripts only where the administrator puts programs of their own.
            SystemLeads fresh{folder, id, st.st_mtim, st.st_ctim, alternatives.st_mtim,
                              programLeads(folder, std::strncmp(folder, "/usr/local/", 11) == 0)};
            if (known != kept->end())
                *known = std::move(fresh);
            else
                known = kept->insert(kept->end(), std::move(fresh));
        }
        out.push_back(known->leads);
    }
    return out;
}

// The ways of the programs of the user's program folders and the system's, as places: the folders
// their links and scripts lead into, and the trees those belong to.
void addProgramWays(std::vector<std::string>& texts, const std::vector<std::string>& userFolders,
                    const std::vector<std::string>& bounds) {
    const std::vector<std::string> pageFolders = pageFolderSpellings();
    std::vector<ProgramLeads> all = systemProgramLeads();
    for (const std::string& folder : userFolders) all.push_back(programLeads(folder, true));
    std::vector<std::string> followed;  // each way once, however many programs take it
    for (const ProgramLeads& leads : all)
        for (const auto* starts : {&leads.targets, &leads.interpreters})
            for (const std::string& start : *starts) {
                if (std::find(followed.begin(), followed.end(), start) != followed.end()) continue;
                followed.push_back(start);
                addProgramWay(texts, start, bounds, pageFolders, starts == &leads.targets);
            }
}

}  // namespace

namespace {

// The folders that are places for what they hold (settings, keys, what a session runs), not for
// being where programs are: a program run from one for a page would still be reading there.
std::vector<std::string> ownPlaceFolderTexts() {
    std::vector<std::string> texts;
    for (const char* place : kSystemPlaces) addOnce(texts, place);
    for (const char* setting : kUserPlaceSettings)
        if (const char* value = std::getenv(setting)) addOnce(texts, value);
    for (uid_t uid : {::geteuid(), ::getuid()}) addOnce(texts, kRuntimeFolders + std::to_string(uid));
    const auto addEntries = [&](const std::string& folders, const auto& names) {
        for (size_t start = 0; start < folders.size();) {
            size_t stop = folders.find(':', start);
            if (stop == std::string::npos) stop = folders.size();
            const std::string entry = folders.substr(start, stop - start);
            if (!entry.empty())
                for (const char* name : names) addOnce(texts, entry + "/" + name);
            start = stop + 1;
        }
    };
    const char* dataFolders = std::getenv("XDG_DATA_DIRS");
    addEntries(dataFolders && *dataFolders ? dataFolders : kDefaultDataFolders, kDataCodeEntries);
    // Unset, the setting means /etc/xdg, a place already.
    if (const char* configFolders = std::getenv("XDG_CONFIG_DIRS")) addEntries(configFolders, kConfigCodeEntries);
    return texts;
}

}  // namespace

std::vector<std::string> protectedFolderTexts() {
    std::vector<std::string> texts = ownPlaceFolderTexts();
    for (const char* folder : kSystemProgramFolders) addOnce(texts, folder);
    const std::vector<std::string> bounds = treeBounds();
    const std::vector<std::string> userFolders = userProgramFolders();
    for (const std::string& folder : userFolders) {
        addOnce(texts, folder);
        addOnce(texts, programTreeOf(folder, bounds));
    }
    addProgramWays(texts, userFolders, bounds);
    return texts;
}

std::vector<std::string> protectedFileTexts() {
    std::vector<std::string> texts = namedCodeFiles(protectedHomes());
    // OpenSSL's settings file names the modules and engines OpenSSL loads, and every program the
    // host starts is given it; a relative one is read from the current folder, as OpenSSL reads it.
    if (const char* settings = std::getenv("OPENSSL_CONF"); settings && *settings) {
        const std::string here = settings[0] == '/' ? std::string() : core::currentFolder();
        if (settings[0] == '/' || !here.empty()) addOnce(texts, settings[0] == '/' ? settings : here + "/" + settings);
    }
    return texts;
}

// The places as they stand when the guard is taken.
struct PlaceGuard::Places {
    using Place = KeptPlace;
    // In read mode only the names of places not made yet.
    using Way = WayEntry;
    PlaceAccess access = PlaceAccess::Read;
    std::vector<Place> places;  // what the places' names reach: folders, and files hidden entries lead to
    std::vector<Place> homes;   // the home folders, whose hidden entries are places
    // Each home's hidden entries as they were when the places were taken, with the home's times
    // then: while those stand, a folder's hidden entry is found here rather than by a listing.
    struct Hidden {
        Identity home;
        Identity entry;
        std::string name;
    };
    std::vector<Hidden> hiddenSeen;
    struct HomeTimes {
        Identity home;
        struct timespec modified;
        struct timespec changed;
    };
    std::vector<HomeTimes> homeTimes;
    unsigned long generation = 0;  // the places' state (placeGeneration) they were taken in
    std::vector<Way> ways;
    bool confined = false;      // run as root: only below `reachable` may a page go
    std::vector<Place> reachable;
    std::string reachableShown;
    // Serving root itself: the folders every account shares, where another account's entry is
    // refused (under sudo the kernel judges that, with the user's identity).
    bool servingRoot = false;
    std::vector<Place> shared;
    // Mounts that show, below a reachable folder, a folder that lies outside: judged as that.
    std::vector<Place> boundOutside;
    // Serving root: the folders at or below a shared place that a mount shows (by the folder's
    // identity, which is the mount's whatever name it has), judged as that folder there: in that
    // place, and with the owners on the way down from it.
    struct BoundShared {
        Identity id;
        Place place;               // the shared place
        bool foreign = false;      // another account's folder on the way down to it, itself included
        uid_t owner = 0;           // whose, then
        std::string foreignShown;  // and its name
    };
    std::vector<BoundShared> boundShared;

    static const Place* find(const std::vector<Place>& list, const Identity& id) {
        for (const Place& place : list)
            if (place.id == id) return &place;
        return nullptr;
    }
    const Place* placeOf(const Identity& id) const { return find(places, id); }
    const Place* homeOf(const Identity& id) const { return find(homes, id); }

    void addPlace(int fd, const std::string& shown) {
        Identity id;
        if (identityOf(fd, id) && !placeOf(id)) places.push_back(Place{id, shown});
    }

    void addWay(const Identity& folder, const std::string& name, const std::string& shown, bool place) {
        for (Way& way : ways)
            if (way.folder == folder && way.name == name) {
                way.end = way.end || place;
                return;
            }
        ways.push_back(Way{folder, name, shown, place});
    }

    // What `text` reaches, and each name on its way (in read mode: only its own name when that is
    // not made yet). A home is no place: its own name is only on the way to its hidden entries.
    void addText(const std::string& text, bool place) {
        notePlaceText(text);
        std::vector<Way> steps;
        core::Descriptor reached = followPath(text, [&](const Identity& folder, const std::string& name, bool last) {
            steps.push_back(Way{folder, name, std::string(), last && place});
        });
        const std::string real = reached.get() >= 0 ? pathOf(reached.get()) : std::string();
        const std::string shown = real.empty() ? core::lexicallyNormalPath(text) : real;
        if (place && reached.get() >= 0) addPlace(reached.get(), shown);
        for (const Way& step : steps)
            if (access == PlaceAccess::Write || (reached.get() < 0 && step.end))
                addWay(step.folder, step.name, shown, step.end);
    }

    // A home folder, and every hidden entry in it by where its name leads: a link to a folder
    // elsewhere makes that folder the place, a link to a file that file.
    void addHome(const std::string& text) {
        notePlaceHome(text);
        core::Descriptor home(::open(text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        Identity id;
        if (home.get() < 0 || !identityOf(home.get(), id)) return;
        const std::string real = pathOf(home.get());
        const std::string shown = real.empty() ? text : real;
        const bool first = !homeOf(id);
        if (first) homes.push_back(Place{id, shown});
        struct stat times {};
        if (first && ::fstat(home.get(), &times) == 0) homeTimes.push_back(HomeTimes{id, times.st_mtim, times.st_ctim});
        addText(text, false);
        const int listing = ::openat(home.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listing < 0) return;
        DIR* entries = ::fdopendir(listing);
        if (!entries) {
            ::close(listing);
            return;
        }
        while (const struct dirent* entry = ::readdir(entries)) {
            const std::string name = entry->d_name;
            if (!hiddenName(name)) continue;
            Identity entryId;
            if (first && entryIdentity(home.get(), name, AT_SYMLINK_NOFOLLOW, entryId)) hiddenSeen.push_back(Hidden{id, entryId, name});
            // Where a link leads changes with any link on its way: each is watched.
            const bool link = entry->d_type == DT_LNK || (entry->d_type == DT_UNKNOWN && isLink(home.get(), name));
            if (link) notePlaceLink(below(text, name));
            core::Descriptor hidden(::openat(home.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (hidden.get() >= 0) {
                if (access != PlaceAccess::Run || secretHiddenFolder(name)) addPlace(hidden.get(), below(shown, name));
                continue;
            }
            if (!link) continue;
            core::Descriptor target(::openat(home.get(), name.c_str(), O_PATH | O_CLOEXEC));
            if (target.get() >= 0)
                addPlace(target.get(), pathOf(target.get()) + " (where " + below(shown, name) + " leads)");
        }
        ::closedir(entries);
    }

    // What the links of a program folder of the user's lead to (a tool installed as a link to its
    // script): running the program runs that file. The folder's entries and each link's way are
    // watched, as a hidden link's are.
    void addProgramLinks(const std::string& text) {
        const int listing = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listing < 0) return;
        notePlaceFolder(text);
        DIR* entries = ::fdopendir(listing);
        if (!entries) {
            ::close(listing);
            return;
        }
        while (const struct dirent* entry = ::readdir(entries)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (entry->d_type != DT_LNK && !(entry->d_type == DT_UNKNOWN && isLink(listing, name))) continue;
            notePlaceLink(below(text, name));
            core::Descriptor target(::openat(listing, name.c_str(), O_PATH | O_CLOEXEC));
            struct stat st {};
            // A link to a folder is no program: only the file a program's link leads to.
            if (target.get() >= 0 && ::fstat(target.get(), &st) == 0 && !S_ISDIR(st.st_mode))
                addPlace(target.get(), pathOf(target.get()) + " (where " + below(text, name) + " leads)");
            // One whose file is gone: no page makes it again by that name (in a folder the pages
            // use, only that name is kept from them).
            if (target.get() < 0) addText(below(text, name), true);
        }
        ::closedir(entries);
    }

    // What a link of the system's program folders leads to, where it leads out of the system's
    // folders (a tool of the user's linked into /usr/local/bin): as a link of the user's.
    void addLinkTarget(const std::string& link) {
        notePlaceLink(link);
        core::Descriptor target(::open(link.c_str(), O_PATH | O_CLOEXEC));
        struct stat st {};
        if (target.get() >= 0 && ::fstat(target.get(), &st) == 0 && !S_ISDIR(st.st_mode))
            addPlace(target.get(), pathOf(target.get()) + " (where " + link + " leads)");
        if (target.get() < 0) addText(link, true);
    }

    // A file a settings file names as code: its name and its way, and the file itself whatever
    // name reaches it.
    void addFileText(const std::string& text) {
        addText(text, true);
        core::Descriptor file(::open(text.c_str(), O_PATH | O_CLOEXEC));
        struct stat st {};
        if (file.get() >= 0 && ::fstat(file.get(), &st) == 0 && !S_ISDIR(st.st_mode))
            addPlace(file.get(), pathOf(file.get()));
    }

    // The hidden entry of the home `home` (as a walk up found it) that is `entry`; empty when none.
    // Taken from the entries seen when the places were taken while the home has not changed since.
    std::string hiddenEntryOf(const Place& home, const WayUpStep& step, const Identity& entry) const;

    // What a host run as root reaches, as it stands now.
    void confine() {
        confined = true;
        const std::vector<std::string> texts = rootReachableTexts();
        for (const std::string& text : texts) {
            notePlaceText(text);
            core::Descriptor folder(::open(text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            Identity id;
            if (folder.get() >= 0 && identityOf(folder.get(), id) && !find(reachable, id))
                reachable.push_back(Place{id, text});
            reachableShown += (reachableShown.empty() ? "" : ", ") + text;
        }
        takeShared();
        const std::vector<MountShown> mounts = mountsShowingElsewhere();
        takeMountsShowingOutside(texts, mounts);
        takeMountsShowingShared(mounts);
    }

    void takeShared() {
        servingRoot = !servedAccount().sudo;
        if (!servingRoot) return;
        for (const char* text : kRootReachable) {
            core::Descriptor folder(::open(text, O_PATH | O_DIRECTORY | O_CLOEXEC));
            Identity id;
            if (folder.get() >= 0 && identityOf(folder.get(), id) && !find(shared, id)) shared.push_back(Place{id, text});
        }
    }

    // A mount point whose folder has, where its file system is mounted first, a name outside
    // every reachable folder: that is the folder it is, whatever name reaches it.
    void takeMountsShowingOutside(const std::vector<std::string>& texts, const std::vector<MountShown>& mounts) {
        std::vector<std::string> reach;
        for (const std::string& text : texts) {
            reach.push_back(text);
            const std::string real = resolvedPath(text, true);
            if (!real.empty()) reach.push_back(real);
        }
        for (const MountShown& mount : mounts) {
            const bool inside = std::any_of(reach.begin(), reach.end(), [&](const std::string& folder) {
                return atOrBelow(mount.shown, folder);
            });
            if (inside) continue;
            core::Descriptor point(::open(mount.point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            Identity id;
            if (point.get() >= 0 && identityOf(point.get(), id) && !find(boundOutside, id))
                boundOutside.push_back(Place{id, mount.shown + " (mounted at " + mount.point + ")"});
        }
    }

    // Serving root, a mount showing a folder of a shared place: that folder, judged there. The
    // owners on the way down are read by the folder's name there, checked to lead to the folder
    // the mount shows; where they cannot be, the folder's own owner is all that is known.
    void takeMountsShowingShared(const std::vector<MountShown>& mounts) {
        if (!servingRoot) return;
        for (const MountShown& mount : mounts) {
            const char* sharedText = nullptr;
            for (const char* text : kRootReachable)
                if (atOrBelow(mount.shown, text)) sharedText = text;
            if (!sharedText) continue;
            core::Descriptor point(::open(mount.point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            struct stat pointStatus {};
            if (point.get() < 0 || ::fstat(point.get(), &pointStatus) != 0) continue;
            BoundShared bound;
            bound.id = identityOf(pointStatus);
            core::Descriptor at(::open(sharedText, O_PATH | O_DIRECTORY | O_CLOEXEC));
            Identity sharedId;
            if (at.get() < 0 || !identityOf(at.get(), sharedId)) continue;
            bound.place = Place{sharedId, sharedText};
            if (bound.id == sharedId || find(shared, bound.id)) continue;  // the place itself: judged as it
            std::string way = sharedText;
            const std::string rest = mount.shown.substr(std::char_traits<char>::length(sharedText));
            bool found = true;
            for (size_t start = 1; start < rest.size() && found;) {
                size_t stop = rest.find('/', start);
                if (stop == std::string::npos) stop = rest.size();
                const std::string name = rest.substr(start, stop - start);
                start = stop + 1;
                if (name.empty()) continue;
                way = below(way, name);
                core::Descriptor next(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                struct stat st {};
                found = next.get() >= 0 && ::fstat(next.get(), &st) == 0;
                if (found && !bound.foreign && foreign(st)) {
                    bound.foreign = true;
                    bound.owner = entryAccount(st);
                    bound.foreignShown = way;
                }
                at = std::move(next);
            }
            Identity reached;
            if (!found || !identityOf(at.get(), reached) || !(reached == bound.id)) {
                bound.foreign = foreign(pointStatus);
                bound.owner = entryAccount(pointStatus);
                bound.foreignShown = mount.shown;
            }
            if (bound.foreign) bound.foreignShown += " (mounted at " + mount.point + ")";
            boundShared.push_back(std::move(bound));
        }
    }
    const BoundShared* boundSharedAt(const Identity& id) const {
        for (const BoundShared& bound : boundShared)
            if (bound.id == id) return &bound;
        return nullptr;
    }

    // Whose the entry or folder `st` is, when a host serving root must not reach it there.
    bool foreign(const struct stat& st) const { return servingRoot && foreignOwner(entryAccount(st)); }
    bool foreignOwner(uid_t owner) const { return servingRoot && owner != 0; }
};

namespace {

// The texts the places are made of, read once for the read and the write judges alike while the
// places stand as they are (what they are read from is watched as they are read).
struct PlaceTexts {
    unsigned long generation = 0;
    bool taken = false;
    std::vector<std::string> folders, files, userFolders, systemLinks;
    std::vector<std::string> ownFolders;  // the folders that are places for what they hold
};

const PlaceTexts& placeTexts(unsigned long generation) {
    static auto* kept = new PlaceTexts;  // taken under placeLock(), as every take of the places is
    if (kept->taken && kept->generation == generation) return *kept;
    PlaceTexts fresh;
    fresh.generation = generation;
    fresh.taken = true;
    fresh.folders = protectedFolderTexts();
    fresh.ownFolders = ownPlaceFolderTexts();
    fresh.files = protectedFileTexts();
    fresh.userFolders = userProgramFolders();
    for (const ProgramLeads& leads : systemProgramLeads())
        fresh.systemLinks.insert(fresh.systemLinks.end(), leads.links.begin(), leads.links.end());
    *kept = std::move(fresh);
    return *kept;
}

std::shared_ptr<const PlaceGuard::Places> takePlaces(PlaceAccess access) {
    auto places = std::make_shared<PlaceGuard::Places>();
    places->access = access;
    places->generation = placeGeneration();
    for (const std::string& home : protectedHomes()) places->addHome(home);
    const PlaceTexts& texts = placeTexts(places->generation);
    if (access == PlaceAccess::Run) {
        // What is started runs code wherever it lies: program folders and code folders keep a
        // page's writes out, and the folders a root host reaches its reads; a run they leave to
        // the rule that only what no other account can change is run (started_program.h). Of a
        // home's hidden folders only those holding keys and settings are kept from a run.
        for (const std::string& text : texts.ownFolders) places->addText(text, true);
        for (const std::string& text : texts.files) places->addFileText(text);
        return places;
    }
    for (const std::string& text : texts.folders) places->addText(text, true);
    for (const std::string& folder : texts.userFolders) places->addProgramLinks(folder);
    for (const std::string& link : texts.systemLinks) places->addLinkTarget(link);
    for (const std::string& text : texts.files) places->addFileText(text);
    // The writers judge the code folders by their own list; a read is kept out of them here.
    if (access == PlaceAccess::Read)
        for (const CodeFolder& folder : codeFolderTexts()) places->addText(folder.path, true);
    if (::geteuid() == 0) places->confine();
    return places;
}

}  // namespace

PlaceGuard PlaceGuard::current(PlaceAccess access) {
    // Taken once for each kind of act, and again when what the places are made of changes.
    static auto* kept = new KeptPlaces<Places>[3];  // never destroyed: a judge may run as the process ends
    const int kind = access == PlaceAccess::Read ? 0 : access == PlaceAccess::Write ? 1 : 2;
    PlaceGuard guard;
    guard.places_ = kept[kind].get([access] { return takePlaces(access); });
    return guard;
}

namespace {

// The hidden entry of the home folder open as `home` that is the folder `id`; empty when none.
std::string hiddenEntryNamed(int home, const Identity& id) {
    const int listing = ::openat(home, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return std::string();
    DIR* entries = ::fdopendir(listing);
    if (!entries) {
        ::close(listing);
        return std::string();
    }
    std::string found;
    while (const struct dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (!hiddenName(name)) continue;
        Identity there;
        if (entryIdentity(home, name, AT_SYMLINK_NOFOLLOW, there) && there == id) {
            found = name;
            break;
        }
    }
    ::closedir(entries);
    return found;
}

}  // namespace

std::string PlaceGuard::Places::hiddenEntryOf(const Place& home, const WayUpStep& step, const Identity& entry) const {
    // While the places stand as taken, no hidden entry was made, removed or replaced in a home
    // (the watch sees to it); else while the home's own times stand.
    const bool unchanged = generation == placeGeneration();
    if (unchanged)
        for (const Hidden& seen : hiddenSeen)
            if (seen.home == home.id && seen.entry == entry) return seen.name;
    if (unchanged) return std::string();
    for (const HomeTimes& times : homeTimes)
        if (times.home == home.id && step.modified.tv_sec == times.modified.tv_sec &&
            step.modified.tv_nsec == times.modified.tv_nsec && step.changed.tv_sec == times.changed.tv_sec &&
            step.changed.tv_nsec == times.changed.tv_nsec) {
            for (const Hidden& seen : hiddenSeen)
                if (seen.home == home.id && seen.entry == entry) return seen.name;
            return std::string();
        }
    // Changed since: listed as it is now.
    core::Descriptor fd(::open(home.shown.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Identity there;
    if (fd.get() < 0 || !identityOf(fd.get(), there) || !(there == home.id)) return std::string();
    return hiddenEntryNamed(fd.get(), entry);
}

namespace {

// The shared place the folder open as `folder` lies in (or is), met going up before the home a
// root host serves; none when it lies in none.
const PlaceGuard::Places::Place* sharedPlaceAbove(const PlaceGuard::Places& places, int folder) {
    for (const WayUpStep& step : wayUpOf(folder)->steps) {
        if (const PlaceGuard::Places::Place* found = PlaceGuard::Places::find(places.shared, step.id)) return found;
        if (const PlaceGuard::Places::BoundShared* bound = places.boundSharedAt(step.id)) return &bound->place;
        if (PlaceGuard::Places::find(places.reachable, step.id)) return nullptr;
    }
    return nullptr;
}

// The path of the folder `up` steps above the one open as `folder` (empty when it cannot be read).
std::string folderAbove(int folder, size_t up) {
    if (up == 0) return pathOf(folder);
    std::string way("..");
    for (size_t i = 1; i < up; ++i) way += "/..";
    core::Descriptor above(::openat(folder, way.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return above.get() < 0 ? std::string() : pathOf(above.get());
}

}  // namespace

std::string PlaceGuard::entryRefusal(int folder, const std::string& name) const {
    if (!places_) return std::string();
    if (name.empty() || name == "." || name == "..") return std::string();
    Identity landing;
    if (!identityOf(folder, landing)) return "the folder of " + name + " cannot be examined, so nothing is done there";
    return entryRefusal(folder, landing, name);
}

std::string PlaceGuard::entryRefusal(int folder, const Identity& landing, const std::string& name) const {
    return judgeEntry(folder, landing, name, false);
}

std::string PlaceGuard::carriedEntryRefusal(int folder, const Identity& landing, const std::string& name) const {
    return judgeEntry(folder, landing, name, true);
}

std::string PlaceGuard::judgeEntry(int folder, const Identity& landing, const std::string& name, bool carried) const {
    if (!places_) return std::string();
    const Places& places = *places_;
    if (name.empty() || name == "." || name == "..") return std::string();
    if (hiddenName(name))
        if (const Places::Place* home = places.homeOf(landing)) return placeText(below(home->shown, name));
    const bool write = places.access == PlaceAccess::Write;
    // What an act names itself: a repository's metadata folder is never reached.
    if (!carried) {
        const bool gitName = sameName(folder, name, kGitFolder);
        if (write && gitName) return kGitFolderText;
        if (gitName || sameName(folder, name, kHgFolder)) {
            const std::string at = pathOf(folder);
            return placeText(at.empty() ? name : below(at, name));
        }
    }
    Identity entry;
    struct stat entryStatus {};
    const bool there = entryIdentity(folder, name, AT_SYMLINK_NOFOLLOW, entry, &entryStatus);
    // A repository's metadata folder by what it holds, wherever it lies and whatever its name.
    if (!carried && there && S_ISDIR(entryStatus.st_mode) && metadataFolder(folder, name)) {
        const std::string at = pathOf(folder);
        return placeText(at.empty() ? name : below(at, name));
    }
    if (there)
        if (const Places::Place* place = places.placeOf(entry)) return placeText(place->shown);
    if (there && places.foreign(entryStatus))
        if (const Places::Place* shared = sharedPlaceAbove(places, folder)) {
            const std::string at = pathOf(folder);
            return foreignText(below(at.empty() ? shared->shown : at, name), entryAccount(entryStatus), shared->shown);
        }
    if (write || !there)
        for (const Places::Way& way : places.ways)
            if (way.folder == landing && way.name == name && (write || way.end))
                return way.end ? placeText(way.shown) : wayText(way.shown);
    // What a link there leads to (a read follows it; a write never does, but a folder it leads to
    // is judged when the write reaches it).
    if (!write && entryIdentity(folder, name, 0, entry))
        if (const Places::Place* place = places.placeOf(entry)) return placeText(place->shown);
    return std::string();
}

std::string PlaceGuard::nameRefusal(int folder, const std::string& name) const {
    if (!places_ || places_->access != PlaceAccess::Write) return std::string();
    if (name.empty() || name == "." || name == "..") return std::string();
    auto shownEntry = [&] {
        const std::string at = pathOf(folder);
        return below(at.empty() ? std::string(".") : at, name);
    };
    if (hiddenName(name)) return hiddenText(shownEntry());
    if (nodeModulesName(folder, name)) return modulesText(shownEntry());
    if (completesRepository(folder, name)) {
        const std::string at = pathOf(folder);
        return repositoryText(shownEntry(), at.empty() ? std::string("its folder") : at);
    }
    return std::string();
}

std::string PlaceGuard::sharedPlaceOf(int folder) const {
    if (!places_ || !places_->servingRoot) return std::string();
    const Places::Place* shared = sharedPlaceAbove(*places_, folder);
    return shared ? shared->shown : std::string();
}

std::string PlaceGuard::foreignRefusal(const struct stat& st, const std::string& shown, const std::string& shared) const {
    if (!places_ || shared.empty() || !places_->foreign(st)) return std::string();
    return foreignText(shown, entryAccount(st), shared) + ", and no move carries it off";
}

namespace {

// Why nothing is written, made or replaced for a page in the folder open as `folder`: it or a
// folder above it is a hidden entry or a node_modules, by the names the kernel holds it at. Above
// the home it lies in only the home's own path is passed over. Empty when none.
std::string namedFolderRefusalByWalk(const PlaceGuard::Places& places, int folder);

std::string namedFolderRefusal(const PlaceGuard::Places& places, int folder) {
    const std::string path = pathOf(folder);
    // Deeper than a path the kernel can say: the names are read going up.
    if (path.empty() || path.front() != '/') return namedFolderRefusalByWalk(places, folder);
    size_t start = 1;
    for (const PlaceGuard::Places::Place& home : places.homes)
        if (home.shown.size() > 1 && atOrBelow(path, home.shown) && home.shown.size() + 1 > start)
            start = home.shown.size() + 1;
    while (start < path.size()) {
        size_t stop = path.find('/', start);
        if (stop == std::string::npos) stop = path.size();
        const std::string name = path.substr(start, stop - start);
        if (hiddenName(name)) return belowHiddenText(path.substr(0, stop), path);
        if (sameName(folder, name, kNodeModules)) return belowModulesText(path.substr(0, stop), path);
        start = stop + 1;
    }
    return std::string();
}

// The mount the entry `name` of `folder` is on (the folder itself when `name` is empty), as statx
// says it; 0 where the kernel does not say.
std::uint64_t mountIdOf(int folder, const std::string& name) {
    struct statx sx {};
    if (::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name.empty() ? AT_EMPTY_PATH : 0),
                STATX_MNT_ID, &sx) != 0 ||
        !(sx.stx_mask & STATX_MNT_ID))
        return 0;
    return sx.stx_mnt_id;
}

// The same, each folder's name found in the listing of the one above it, up to a home or the root.
std::string namedFolderRefusalByWalk(const PlaceGuard::Places& places, int folder) {
    constexpr size_t kMostSteps = 8192;
    const std::string unread = "the names of the folders above a folder cannot be read, so nothing is written there";
    core::Descriptor here(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    std::string below;  // the names met so far, for what is said
    for (size_t step = 0; step < kMostSteps && here.get() >= 0; ++step) {
        struct stat self {}, parent {};
        if (::fstat(here.get(), &self) != 0) return unread;
        if (places.homeOf(identityOf(self))) return std::string();
        core::Descriptor up(::openat(here.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (up.get() < 0 || ::fstat(up.get(), &parent) != 0) return unread;
        if (identityOf(parent) == identityOf(self)) return std::string();  // the root
        const int listing = ::dup(up.get());
        DIR* entries = listing < 0 ? nullptr : ::fdopendir(listing);
        if (!entries) {
            if (listing >= 0) ::close(listing);
            return unread;
        }
        // A listing gives the inode an entry's name covers; at a mount point (a disk of its own, a
        // bind mount) that is not the folder mounted there, which only a look-up of the name shows.
        // So the listing's inode is tried first, and the folders' look-ups only where none matched.
        // The name is the one the folder was reached by: the entry that shows it on its own mount
        // (a bind mount beside its source shows one folder under two names in one parent).
        const std::uint64_t mount = mountIdOf(here.get(), "");
        std::string name;
        for (int pass = 0; pass < 2 && name.empty(); ++pass) {
            if (pass == 1) ::rewinddir(entries);
            while (const struct dirent* entry = ::readdir(entries)) {
                const std::string candidate = entry->d_name;
                if (candidate == "." || candidate == "..") continue;
                if (pass == 0 ? entry->d_ino != self.st_ino
                              : entry->d_ino == self.st_ino || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN))
                    continue;
                struct stat st {};
                if (::fstatat(up.get(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) == 0 &&
                    identityOf(st) == identityOf(self) && (mount == 0 || mountIdOf(up.get(), candidate) == mount)) {
                    name = candidate;
                    break;
                }
            }
        }
        ::closedir(entries);
        if (name.empty()) return unread;
        below = below.empty() ? name : name + "/" + below;
        if (hiddenName(name)) return belowHiddenText(name, "…/" + below);
        if (sameName(folder, name, kNodeModules)) return belowModulesText(name, "…/" + below);
        here = std::move(up);
    }
    return unread;
}

// Why nothing in the folder open as `folder` may be reached, found by walking up from it.
std::string folderRefusalWalk(const PlaceGuard::Places& places, const WayUp& way, int folder, bool reach);
}  // namespace

std::string PlaceGuard::folderRefusal(int folder, bool reach) const {
    if (!places_) return std::string();
    const Places& places = *places_;
    // Asked again in the same act, a folder's answer stands.
    const std::shared_ptr<const WayUp> way = wayUpOf(folder);
    const bool known = !way->steps.empty();
    const Identity self = known ? way->steps.front().id : Identity{};
    std::string why;
    if (known && actFinding(&places, reach ? 1 : 0, self.dev, self.ino, why)) return why;
    why = folderRefusalWalk(places, *way, folder, reach);
    if (why.empty() && places.access == PlaceAccess::Write) why = namedFolderRefusal(places, folder);
    if (known && why.find("cannot be examined") == std::string::npos)
        keepActFinding(&places, reach ? 1 : 0, self.dev, self.ino, why);
    return why;
}

namespace {

std::string folderRefusalWalk(const PlaceGuard::Places& places, const WayUp& way, int folder, bool reach) {
    using Places = PlaceGuard::Places;
    const std::vector<WayUpStep>& steps = way.steps;
    bool reachable = !places.confined || !reach;
    bool metReachable = false;             // a folder a root host reaches was met on the way up
    const Places::Place* bound = nullptr;  // a mount showing a folder outside, met before it
    size_t foreignAt = 0;                  // serving root: another account's folder met before it
    bool foreign = false;
    for (size_t at = 0; at < steps.size(); ++at) {
        const WayUpStep& step = steps[at];
        // In or below a repository's metadata folder: the folder before this one is its .git, or
        // this one is one by what it holds.
        if (at >= 1 && step.gitBelow) return placeText(step.gitPath.empty() ? std::string(kGitFolder) : step.gitPath);
        if (step.gitDir) return placeText(step.gitDirPath.empty() ? std::string(kGitFolder) : step.gitDirPath);
        // Below a .hg folder: the folder before this one is its .hg.
        if (at >= 1 && step.hgBelow) return placeText(step.hgPath.empty() ? std::string(kHgFolder) : step.hgPath);
        if (const Places::Place* place = places.placeOf(step.id)) return placeText(place->shown);
        if (at >= 1)
            // A hidden folder made in a home after the guard was taken.
            if (const Places::Place* home = places.homeOf(step.id)) {
                const std::string name = places.hiddenEntryOf(*home, step, steps[at - 1].id);
                if (!name.empty() && (places.access != PlaceAccess::Run || secretHiddenFolder(name)))
                    return placeText(below(home->shown, name));
            }
        if (places.confined && !metReachable) {
            if (const Places::Place* shared = Places::find(places.shared, step.id)) {
                if (foreign) return foreignText(folderAbove(folder, foreignAt), steps[foreignAt].owner, shared->shown);
            } else if (const Places::BoundShared* shown = places.boundSharedAt(step.id)) {
                // A mount showing a folder of a shared place, whatever name it gives it.
                if (shown->foreign) return foreignText(shown->foreignShown, shown->owner, shown->place.shown);
                if (foreign) return foreignText(folderAbove(folder, foreignAt), steps[foreignAt].owner, shown->place.shown);
            } else if (places.servingRoot && places.foreignOwner(step.owner)) {
                foreign = true;
                foreignAt = at;
            }
            metReachable = Places::find(places.reachable, step.id) != nullptr;
            if (!metReachable && !bound) bound = Places::find(places.boundOutside, step.id);
        }
        reachable = reachable || Places::find(places.reachable, step.id);
    }
    if (reach && metReachable && bound) return boundText(bound->shown);
    if (way.end == WalkEnd::Unexamined)
        if (std::string served = servedUserRefusal(steps.empty() ? std::string("examine a folder")
                                                                 : "examine the folders above " + pathOf(folder),
                                                   way.error);
            !served.empty())
            return served + ", so nothing is done there";
    if (way.end == WalkEnd::Unexamined && steps.empty()) return "a folder cannot be examined, so nothing is done there";
    if (way.end != WalkEnd::Root)
        return "the folders above " + pathOf(folder) + " cannot be examined, so nothing is done there";
    if (!reachable) return outsideText(pathOf(folder), places.reachableShown);
    return std::string();
}

}  // namespace

namespace {

// What an open descriptor reached: a folder by itself and those above it, a file by its entry in
// the folder the kernel holds it in, found again by that path and checked to be the same file.
std::string refusalOfOpen(const PlaceGuard& guard, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "an open file cannot be examined, so nothing is read from it";
    if (S_ISDIR(st.st_mode)) return guard.folderRefusal(fd);
    const std::string path = pathOf(fd);
    if (path.empty() || path.front() != '/') {
        // A pipe or a socket handed over as a descriptor lies in no folder; anything else unnamed
        // is not read.
        if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return std::string();
        return "the folder of an open file cannot be found, so nothing is read from it";
    }
    const size_t slash = path.rfind('/');
    const std::string folderText = slash == 0 ? std::string("/") : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    core::Descriptor folder(::open(folderText.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Identity there;
    if (folder.get() < 0 || !entryIdentity(folder.get(), name, AT_SYMLINK_NOFOLLOW, there) ||
        !(there == identityOf(st)))
        return "the folder of " + path + " cannot be examined (it moved), so nothing is read from it";
    std::string why = guard.entryRefusal(folder.get(), name);
    if (why.empty()) why = guard.folderRefusal(folder.get());
    return why;
}

std::string refusalAt(const PlaceGuard& guard, int folder, const std::string& name) {
    if (name.empty() || name == "." || name == "..") {
        core::Descriptor self(::openat(folder, name.empty() ? "." : name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        return self.get() < 0 ? "a folder cannot be examined, so nothing is read there" : refusalOfOpen(guard, self.get());
    }
    std::string why = guard.entryRefusal(folder, name);
    if (!why.empty()) return why;
    // Where a link leads, and what lies below a folder, are judged from what an open reaches. A
    // folder a root host reaches (the home it serves, /tmp) is read in a folder it does not.
    core::Descriptor reached(::openat(folder, name.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    const bool isFolder = reached.get() >= 0 && ::fstat(reached.get(), &st) == 0 && S_ISDIR(st.st_mode);
    why = guard.folderRefusal(folder, !isFolder);
    if (!why.empty()) return why;
    return reached.get() < 0 ? std::string() : refusalOfOpen(guard, reached.get());
}

}  // namespace

std::string placeRefusalAt(int folder, const std::string& name) {
    return refusalAt(PlaceGuard::current(PlaceAccess::Read), folder, name);
}

std::string placeRefusalOfOpen(int fd) { return refusalOfOpen(PlaceGuard::current(PlaceAccess::Read), fd); }

std::string placeRefusalOfOpen(const PlaceGuard& places, int fd) { return refusalOfOpen(places, fd); }

std::string runPlaceRefusalOfOpen(int fd, const std::string& shown) {
    const std::string why = refusalOfOpen(PlaceGuard::current(PlaceAccess::Run), fd);
    return why.empty() ? why : why + ", nor does a host run as root run anything there for a page: " + shown;
}

std::string placeRefusal(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return std::string();
    const PlaceGuard guard = PlaceGuard::current(PlaceAccess::Read);
    std::string why;
    core::Descriptor reached(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (reached.get() >= 0) {
        why = refusalOfOpen(guard, reached.get());
    } else {
        // Nothing there: still, a name in a protected place is refused as such, not reported missing.
        const Reach reach = reachFolder(path);
        if (reach.folder.get() >= 0) why = refusalAt(guard, reach.folder.get(), reach.nextName());
    }
    return why.empty() ? why : why + ": " + path;
}

std::string repositoryRefusal(int folder, const std::string& name) {
    if (!completesRepository(folder, name)) return std::string();
    const std::string at = pathOf(folder);
    return repositoryText(below(at.empty() ? std::string(".") : at, name), at.empty() ? std::string("its folder") : at);
}

std::string namesMadeRefusal(const std::vector<std::string>& missing, const std::string& name) {
    return namesMadeRefusal(-1, missing, name);
}

std::string namesMadeRefusal(int folder, const std::vector<std::string>& missing, const std::string& name) {
    if (missing.empty()) return std::string();
    // The new folders lie on the file system of `folder` (sameName asks it only for a name that
    // differs from a rule's in case alone).
    std::string way = missing.front();
    for (size_t at = 1; at <= missing.size(); ++at) {
        const std::string& next = at < missing.size() ? missing[at] : name;
        if (next.empty()) break;
        if (sameName(folder, missing[at - 1], kNodeModules)) return belowModulesText(way, way + "/" + next);
        way += "/" + next;
        if (sameName(folder, next, kGitFolder)) return kGitFolderText;
        if (sameName(folder, next, kHgFolder)) return placeText(way);
        if (hiddenName(next)) return hiddenText(way);
        if (sameName(folder, next, kNodeModules)) return modulesText(way);
    }
    return std::string();
}

std::string systemPlaceRefusal(const std::string& path) {
    for (const char* place : kSystemPlaces) {
        const size_t n = std::char_traits<char>::length(place);
        if (path.compare(0, n, place) == 0 && (path.size() == n || path[n] == '/'))
            return placeText(place) + ": " + path;
    }
    return std::string();
}

}  // namespace loader
