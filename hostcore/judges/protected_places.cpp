// The protected places: where no page act reaches, whatever the question.
#include "protected_places.h"

#include "descriptor.h"
#include "folder_identity.h"
#include "folder_walk.h"
#include "library_folders.h"
#include "path_text.h"
#include "program_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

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
// The session bus's service files in each data folder: a name it does not know yet starts what
// one of them says.
constexpr const char* kBusServices = "dbus-1";
// The folders of a home a login shell puts first on PATH once they exist.
constexpr const char* kHomeProgramFolders[] = {"bin", ".local/bin"};
// Besides the home of the user it serves, what a host run as root reaches: the temporary folders
// and where removable and mounted disks appear.
constexpr const char* kRootReachable[] = {"/tmp", "/var/tmp", "/media", "/mnt", "/run/media"};

bool entryIdentity(int folder, const std::string& name, int flags, Identity& out, struct stat* status = nullptr) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, flags) != 0) return false;
    out = identityOf(st);
    if (status) *status = st;
    return true;
}

// The path the kernel holds an open descriptor at, for what is said.
std::string pathOf(int fd) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

std::string below(const std::string& folder, const std::string& name) {
    return (folder == "/" ? std::string() : folder) + "/" + name;
}

void addOnce(std::vector<std::string>& texts, std::string text) {
    if (text.empty() || text.front() != '/') return;
    text = core::lexicallyNormalPath(text);
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
}

bool hiddenName(const std::string& name) { return name.size() > 1 && name[0] == '.' && name != ".."; }

bool gitEntryName(const std::string& name) {
    for (const char* entry : kGitEntries)
        if (name == entry) return true;
    return false;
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

constexpr const char* kGitFolderText =
    "a .git folder holds the hooks git runs, so no page makes, replaces, moves or removes one";

}  // namespace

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
    const char* sudo = ::geteuid() == 0 ? std::getenv("SUDO_UID") : nullptr;
    if (!sudo || !*sudo) return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(sudo, &end, 10);
    if (!end || *end) return false;
    uid = static_cast<uid_t>(value);
    return true;
}

// The home the account `uid` has in the system's list of accounts; empty when none.
std::string accountHome(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return std::string();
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
    uid_t sudo = 0;
    if (sudoUser(sudo)) return accountHome(sudo);
    return homeFolder();
}

std::vector<std::string> rootReachableTexts() {
    std::vector<std::string> texts;
    addOnce(texts, servedHome());
    for (const char* folder : kRootReachable) addOnce(texts, folder);
    return texts;
}

std::vector<std::string> protectedFolderTexts() {
    std::vector<std::string> texts;
    for (const char* place : kSystemPlaces) addOnce(texts, place);
    for (const char* setting : kUserPlaceSettings)
        if (const char* value = std::getenv(setting)) addOnce(texts, value);
    for (uid_t uid : {::geteuid(), ::getuid()}) addOnce(texts, kRuntimeFolders + std::to_string(uid));
    const char* dataFolders = std::getenv("XDG_DATA_DIRS");
    const std::string data = dataFolders && *dataFolders ? dataFolders : kDefaultDataFolders;
    for (size_t start = 0; start < data.size();) {
        size_t stop = data.find(':', start);
        if (stop == std::string::npos) stop = data.size();
        const std::string entry = data.substr(start, stop - start);
        if (!entry.empty()) addOnce(texts, entry + "/" + kBusServices);
        start = stop + 1;
    }
    for (const char* folder : kSystemProgramFolders) addOnce(texts, folder);
    for (const std::string& home : protectedHomes())
        for (const char* folder : kHomeProgramFolders) addOnce(texts, below(home, folder));
    const std::string here = core::currentFolder();
    const std::string programPath = startingProgramPath();
    for (size_t start = 0; start <= programPath.size() && !programPath.empty();) {
        size_t stop = programPath.find(':', start);
        if (stop == std::string::npos) stop = programPath.size();
        std::string entry = programPath.substr(start, stop - start);
        start = stop + 1;
        // A shell runs what an empty or relative entry finds in its current folder.
        if (entry.empty() || entry.front() != '/') entry = here.empty() ? std::string() : here + "/" + entry;
        addOnce(texts, entry);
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
    std::vector<Way> ways;
    bool confined = false;      // run as root: only below `reachable` may a page go
    std::vector<Place> reachable;
    std::string reachableShown;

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
        core::Descriptor home(::open(text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        Identity id;
        if (home.get() < 0 || !identityOf(home.get(), id)) return;
        const std::string real = pathOf(home.get());
        const std::string shown = real.empty() ? text : real;
        if (!homeOf(id)) homes.push_back(Place{id, shown});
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
            core::Descriptor hidden(::openat(home.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (hidden.get() >= 0) {
                addPlace(hidden.get(), below(shown, name));
                continue;
            }
            struct stat st {};
            if (::fstatat(home.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
            core::Descriptor target(::openat(home.get(), name.c_str(), O_PATH | O_CLOEXEC));
            if (target.get() >= 0)
                addPlace(target.get(), pathOf(target.get()) + " (where " + below(shown, name) + " leads)");
        }
        ::closedir(entries);
    }

    // What a host run as root reaches, as it stands now.
    void confine() {
        confined = true;
        for (const std::string& text : rootReachableTexts()) {
            core::Descriptor folder(::open(text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            Identity id;
            if (folder.get() >= 0 && identityOf(folder.get(), id) && !find(reachable, id))
                reachable.push_back(Place{id, text});
            reachableShown += (reachableShown.empty() ? "" : ", ") + text;
        }
    }
};

PlaceGuard PlaceGuard::current(PlaceAccess access) {
    auto places = std::make_shared<Places>();
    places->access = access;
    for (const std::string& home : protectedHomes()) places->addHome(home);
    for (const std::string& text : protectedFolderTexts()) places->addText(text, true);
    // The writers judge the code folders by their own list; a read is kept out of them here.
    if (access == PlaceAccess::Read)
        for (const CodeFolder& folder : codeFolderTexts()) places->addText(folder.path, true);
    if (::geteuid() == 0) places->confine();
    PlaceGuard guard;
    guard.places_ = std::move(places);
    return guard;
}

namespace {

// Whether the folder open as `folder` is a ".git" folder: its parent's ".git" leads to it.
bool isGitFolder(int folder, const Identity& id) {
    core::Descriptor up(::openat(folder, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    Identity git;
    return up.get() >= 0 && entryIdentity(up.get(), ".git", 0, git) && git == id;
}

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

std::string PlaceGuard::entryRefusal(int folder, const std::string& name) const {
    if (!places_) return std::string();
    const Places& places = *places_;
    if (name.empty() || name == "." || name == "..") return std::string();
    Identity landing;
    if (!identityOf(folder, landing)) return "the folder of " + name + " cannot be examined, so nothing is done there";
    if (hiddenName(name))
        if (const Places::Place* home = places.homeOf(landing)) return placeText(below(home->shown, name));
    const bool write = places.access == PlaceAccess::Write;
    if (write && name == ".git") return kGitFolderText;
    if (gitEntryName(name) && isGitFolder(folder, landing)) {
        const std::string at = pathOf(folder);
        return placeText(below(at.empty() ? std::string(".git") : at, name));
    }
    Identity entry;
    const bool there = entryIdentity(folder, name, AT_SYMLINK_NOFOLLOW, entry);
    if (there)
        if (const Places::Place* place = places.placeOf(entry)) return placeText(place->shown);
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

std::string PlaceGuard::folderRefusal(int folder, bool reach) const {
    if (!places_) return std::string();
    const Places& places = *places_;
    std::string why;
    Identity child;  // the folder visited before, below the one visited now
    bool first = true;
    bool reachable = !places.confined || !reach;
    const WalkEnd end = walkUp(folder, [&](int here, const Identity& id) {
        if (const Places::Place* place = places.placeOf(id)) {
            why = placeText(place->shown);
            return false;
        }
        if (!first) {
            // A hidden folder made in a home after the guard was taken.
            if (const Places::Place* home = places.homeOf(id)) {
                const std::string name = hiddenEntryNamed(here, child);
                if (!name.empty()) {
                    why = placeText(below(home->shown, name));
                    return false;
                }
            }
            // Below a .git folder's hooks or modules.
            for (const char* name : kGitEntries) {
                Identity entry;
                if (entryIdentity(here, name, 0, entry) && entry == child && isGitFolder(here, id)) {
                    const std::string at = pathOf(here);
                    why = placeText(below(at.empty() ? std::string(".git") : at, name));
                    return false;
                }
            }
        }
        reachable = reachable || Places::find(places.reachable, id);
        child = id;
        first = false;
        return true;
    });
    if (!why.empty()) return why;
    if (end == WalkEnd::Unexamined && first) return "a folder cannot be examined, so nothing is done there";
    if (end != WalkEnd::Root)
        return "the folders above " + pathOf(folder) + " cannot be examined, so nothing is done there";
    if (!reachable) return outsideText(pathOf(folder), places.reachableShown);
    return std::string();
}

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

std::string systemPlaceRefusal(const std::string& path) {
    for (const char* place : kSystemPlaces) {
        const size_t n = std::char_traits<char>::length(place);
        if (path.compare(0, n, place) == 0 && (path.size() == n || path[n] == '/'))
            return placeText(place) + ": " + path;
    }
    return std::string();
}

}  // namespace loader
