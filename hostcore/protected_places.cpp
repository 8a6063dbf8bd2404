#include "protected_places.h"

#include "descriptor.h"
#include "folder_identity.h"
#include "library_folders.h"
#include "path_text.h"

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

// The folders programs are installed in on every system, whatever PATH says.
constexpr const char* kSystemProgramFolders[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                                 "/usr/bin",        "/sbin",           "/bin"};
// The system's settings and the kernel's own file systems.
constexpr const char* kSystemPlaces[] = {"/etc", "/boot", "/dev", "/proc", "/sys"};
// Where the users' own settings, data and caches live when set elsewhere than the home folder.
constexpr const char* kUserPlaceSettings[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
// What root's programs, packages and services read beside the settings.
constexpr const char* kRootPlaces[] = {"/usr", "/opt", "/var/lib"};

constexpr int kMostDepth = 4096;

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

std::vector<std::string> protectedHomes() {
    std::vector<std::string> homes;
    if (const char* home = std::getenv("HOME")) addOnce(homes, home);
    std::vector<uid_t> users{::geteuid(), ::getuid()};
    if (::geteuid() == 0)
        if (const char* sudo = std::getenv("SUDO_UID")) {
            char* end = nullptr;
            const unsigned long uid = std::strtoul(sudo, &end, 10);
            if (*sudo && end && !*end) users.push_back(static_cast<uid_t>(uid));
        }
    for (uid_t uid : users) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        char buffer[4096];
        if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
            addOnce(homes, found->pw_dir);
    }
    return homes;
}

std::vector<std::string> protectedFolderTexts() {
    std::vector<std::string> texts;
    for (const char* place : kSystemPlaces) addOnce(texts, place);
    for (const char* setting : kUserPlaceSettings)
        if (const char* value = std::getenv(setting)) addOnce(texts, value);
    for (const char* folder : kSystemProgramFolders) addOnce(texts, folder);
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
    if (::geteuid() == 0)
        for (const char* place : kRootPlaces) addOnce(texts, place);
    return texts;
}

// The places as they stand when the guard is taken.
struct PlaceGuard::Places {
    struct Place {
        Identity id;
        std::string shown;
    };
    struct Entry {
        Identity folder;
        std::string name;
        std::string shown;
        bool place = false;  // the place itself, not a folder on the way to it
    };
    PlaceAccess access = PlaceAccess::Read;
    std::vector<Place> places;     // folders that are places, by what opening their names reaches
    std::vector<Place> homes;      // the home folders, whose hidden entries are places
    std::vector<Place> ways;       // (write) folders on the way to a place, the homes too
    std::vector<Entry> notMade;    // a place not made yet, by its name in its folder; in write mode also
                                   // the next name on the way to one

    const Place* placeOf(const Identity& id) const {
        for (const Place& place : places)
            if (place.id == id) return &place;
        return nullptr;
    }
    const Place* homeOf(const Identity& id) const {
        for (const Place& home : homes)
            if (home.id == id) return &home;
        return nullptr;
    }

    void addPlace(int fd, const std::string& shown) {
        Identity id;
        if (identityOf(fd, id) && !placeOf(id)) places.push_back(Place{id, shown});
    }

    // The folders above an existing place, by "..", each once.
    void addWays(int fd, const std::string& shown) {
        if (access != PlaceAccess::Write) return;
        core::Descriptor here(::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        Identity last;
        if (!identityOf(fd, last)) return;
        for (int depth = 0; here.get() >= 0 && depth < kMostDepth; ++depth) {
            Identity id;
            if (!identityOf(here.get(), id) || id == last) return;
            bool known = false;
            for (const Place& way : ways) known = known || way.id == id;
            if (!known) ways.push_back(Place{id, shown});
            last = id;
            here.reset(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
    }

    // A place named by `text`: what opening it reaches, and in write mode the way to it; for one
    // not made yet, the next name below its deepest existing folder.
    void addText(const std::string& text) {
        core::Descriptor folder(::open(text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() >= 0) {
            const std::string real = pathOf(folder.get());
            const std::string shown = real.empty() ? text : real;
            addPlace(folder.get(), shown);
            addWays(folder.get(), shown);
            return;
        }
        const Reach reach = reachFolder(text);
        Identity id;
        if (reach.folder.get() < 0 || !identityOf(reach.folder.get(), id)) return;
        // The place itself when only its own name is missing, else a folder on the way to it.
        if (reach.missing.empty() || access == PlaceAccess::Write)
            notMade.push_back(Entry{id, reach.nextName(), text, reach.missing.empty()});
        if (access != PlaceAccess::Write) return;
        addWays(reach.folder.get(), text);
        // The deepest existing folder is on the way too.
        bool known = false;
        for (const Place& way : ways) known = known || way.id == id;
        if (!known) ways.push_back(Place{id, text});
    }

    // A home folder, and every hidden folder in it by where its name leads (a link to a folder
    // elsewhere makes that folder the place).
    void addHome(const std::string& text) {
        core::Descriptor home(::open(text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        Identity id;
        if (home.get() < 0 || !identityOf(home.get(), id)) return;
        const std::string real = pathOf(home.get());
        const std::string shown = real.empty() ? text : real;
        if (!homeOf(id)) homes.push_back(Place{id, shown});
        if (access == PlaceAccess::Write) {
            bool known = false;
            for (const Place& way : ways) known = known || way.id == id;
            if (!known) ways.push_back(Place{id, shown});
            addWays(home.get(), shown);
        }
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
            if (hidden.get() >= 0) addPlace(hidden.get(), below(shown, name));
        }
        ::closedir(entries);
    }
};

PlaceGuard PlaceGuard::current(PlaceAccess access) {
    auto places = std::make_shared<Places>();
    places->access = access;
    for (const std::string& home : protectedHomes()) places->addHome(home);
    for (const std::string& text : protectedFolderTexts()) places->addText(text);
    // The writers judge the code folders by their own list; a read is kept out of them here.
    if (access == PlaceAccess::Read)
        for (const CodeFolder& folder : codeFolderTexts()) places->addText(folder.path);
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
    if (entryIdentity(folder, name, AT_SYMLINK_NOFOLLOW, entry)) {
        if (const Places::Place* place = places.placeOf(entry)) return placeText(place->shown);
        if (write)
            for (const Places::Place& way : places.ways)
                if (way.id == entry) return wayText(way.shown);
    } else {
        for (const Places::Entry& missing : places.notMade)
            if (missing.folder == landing && missing.name == name)
                return missing.place ? placeText(missing.shown) : wayText(missing.shown);
    }
    // What a link there leads to (a read follows it; a write never does, but a folder it leads to
    // is judged when the write reaches it).
    if (!write && entryIdentity(folder, name, 0, entry))
        if (const Places::Place* place = places.placeOf(entry)) return placeText(place->shown);
    return std::string();
}

std::string PlaceGuard::folderRefusal(int folder) const {
    if (!places_) return std::string();
    const Places& places = *places_;
    core::Descriptor here(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    Identity id;
    if (here.get() < 0 || !identityOf(here.get(), id)) return "a folder cannot be examined, so nothing is done there";
    for (int depth = 0; depth < kMostDepth; ++depth) {
        if (const Places::Place* place = places.placeOf(id)) return placeText(place->shown);
        core::Descriptor up(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        Identity above;
        if (up.get() < 0 || !identityOf(up.get(), above))
            return "a folder above " + pathOf(folder) + " cannot be examined, so nothing is done there";
        if (above == id) return std::string();  // the root
        // A hidden folder made in a home after the guard was taken.
        if (const Places::Place* home = places.homeOf(above)) {
            const std::string name = hiddenEntryNamed(up.get(), id);
            if (!name.empty()) return placeText(below(home->shown, name));
        }
        // Below a .git folder's hooks or modules.
        for (const char* name : kGitEntries) {
            Identity entry;
            if (entryIdentity(up.get(), name, 0, entry) && entry == id && isGitFolder(up.get(), above)) {
                const std::string at = pathOf(up.get());
                return placeText(below(at.empty() ? std::string(".git") : at, name));
            }
        }
        id = above;
        here = std::move(up);
    }
    return "the folders above " + pathOf(folder) + " cannot be examined, so nothing is done there";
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
    if (why.empty()) why = guard.folderRefusal(folder);
    if (!why.empty()) return why;
    // Where a link leads, and what lies below a folder, are judged from what an open reaches.
    core::Descriptor reached(::openat(folder, name.c_str(), O_PATH | O_CLOEXEC));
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
