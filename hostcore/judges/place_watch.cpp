// Place watch: the places taken once, and taken again only when what they are made of changes.
#include "place_watch.h"

#include "bare_system.h"
#include "code_folder_list.h"
#include "descriptor.h"
#include "path_text.h"
#include "protected_places.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

extern char** environ;

namespace loader {

namespace {

// The files whose text the places are read from, besides the environment.
constexpr const char* kAccountFiles[] = {"/etc/passwd", "/etc/group"};
constexpr const char* kLoaderConf = "/etc/ld.so.conf";
constexpr const char* kLoaderPreload = "/etc/ld.so.preload";
constexpr int kMostConfDepth = 8;  // as deep as the code folder list follows includes

// A file or folder as one stat saw it; nothing there is a state too.
struct Seen {
    bool there = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};

    static Seen of(const std::string& path) {
        Seen seen;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return seen;
        seen.there = true;
        seen.dev = st.st_dev;
        seen.ino = st.st_ino;
        seen.size = st.st_size;
        seen.modified = st.st_mtim;
        seen.changed = st.st_ctim;
        return seen;
    }
    bool sameFile(const Seen& other) const { return there == other.there && dev == other.dev && ino == other.ino; }
    bool sameText(const Seen& other) const {
        return sameFile(other) && size == other.size && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
               changed.tv_nsec == other.changed.tv_nsec;
    }
};

// The hidden entries of a home folder, by name and inode (a link replaced is a new inode).
using HiddenEntries = std::vector<std::pair<std::string, ino_t>>;

bool hiddenEntries(const std::string& home, HiddenEntries& out) {
    out.clear();
    const int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* entries = ::fdopendir(fd);
    if (!entries) {
        ::close(fd);
        return false;
    }
    while (const struct dirent* entry = ::readdir(entries)) {
        const char* name = entry->d_name;
        if (hiddenName(name)) out.emplace_back(name, entry->d_ino);
    }
    ::closedir(entries);
    std::sort(out.begin(), out.end());
    return true;
}

// What the kernel tells of the folders the places are read from: a name made, removed, renamed
// or written there. One read tells everything since the last, where a look at each would take a
// call of its own. When the kernel gives no more watches, every source is looked at instead.
struct Notices {
    // What matters in one watched folder: any name, hidden names (a home's), or those listed.
    struct Folder {
        int watch = -1;
        bool anyName = false;
        bool hiddenNames = false;
        std::vector<std::string> names;
    };
    static constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                      IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    core::Descriptor fd;
    bool working = false;
    std::vector<Folder> folders;
    // Folders the kernel watches for no one of this user's rights (root's 0700 home, seen by an
    // ordinary user) or that are not there: only what lies in them is looked at in each check,
    // and the rest is still told. Running out of watches is another matter: everything is looked at.
    std::vector<std::string> unwatched;

    void open() {
        folders.clear();
        unwatched.clear();
        fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        working = fd.get() >= 0;
    }

    Folder* add(const std::string& folder) {
        if (!working) return nullptr;
        const int watch = ::inotify_add_watch(fd.get(), folder.c_str(), kMask);
        if (watch < 0) {
            if (errno == EACCES || errno == EPERM || errno == ENOENT || errno == ENOTDIR || errno == ELOOP ||
                errno == ENAMETOOLONG) {
                if (std::find(unwatched.begin(), unwatched.end(), folder) == unwatched.end())
                    unwatched.push_back(folder);
            } else {
                working = false;
            }
            return nullptr;
        }
        for (Folder& known : folders)
            if (known.watch == watch) return &known;
        folders.push_back(Folder{watch, false, false, {}});
        return &folders.back();
    }

    void addName(const std::string& folder, const std::string& name) {
        if (Folder* watched = add(folder))
            if (std::find(watched->names.begin(), watched->names.end(), name) == watched->names.end())
                watched->names.push_back(name);
    }

    // Whether a change that matters was told since the last read (or what was told is not whole).
    // Only what was queued when asked is read: in a folder written all the time (a log beside a
    // watched name) notices keep coming, and what comes later is for the next check.
    bool told() {
        alignas(struct inotify_event) char buffer[8192];
        int queued = 0;
        if (::ioctl(fd.get(), FIONREAD, &queued) != 0) return true;
        for (ssize_t left = queued; left > 0;) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0) return errno != EAGAIN && errno != EINTR;
            if (n == 0) return true;
            left -= n;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) return true;
                const auto folder = std::find_if(folders.begin(), folders.end(),
                                                 [&](const Folder& f) { return f.watch == event->wd; });
                if (folder == folders.end()) return true;
                const std::string name = event->len ? std::string(event->name) : std::string();
                if (name.empty()) continue;  // the folder's own times or mode
                if (folder->anyName) return true;
                // A home's places are its hidden names and where they lead, never what a file
                // there holds: a history or a session log written all day changes none of them.
                constexpr uint32_t kNameChanged = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
                if (folder->hiddenNames && (event->mask & kNameChanged) && hiddenName(name))
                    return true;
                if (std::find(folder->names.begin(), folder->names.end(), name) != folder->names.end()) return true;
            }
        }
        return false;
    }
};

// The folder part and the last name of an absolute, normal path.
std::pair<std::string, std::string> splitLast(const std::string& path) {
    const size_t slash = path.rfind('/');
    return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

struct Home {
    std::string path;
    Seen seen;
    Seen now;  // as this check saw it
    bool listed = false;
    HiddenEntries hidden;
};

struct Watch {
    bool started = false;
    unsigned long generation = 0;
    std::vector<std::string> environment;
    uid_t uid = 0, euid = 0;
    core::Descriptor mounts;
    Notices notices;
    bool stale = false;  // a source changed while the places were being taken
    std::vector<std::pair<std::string, Seen>> files;  // compared whole: a setting's text changed
    // The places not made when taken, by the deepest folder of their path that was there: a name
    // made in it changes its times, and only then are its places looked for again.
    struct Absent {
        std::string folder;
        Seen seen;
        std::vector<std::string> texts;
    };
    std::vector<Absent> absent;
    // Each name a place text or a protected link's way passes through where it is a link, and the
    // name a place text ends in: made, removed or renamed, the text names another folder. Where
    // the kernel gives no notices, each is looked at in turn.
    std::vector<std::pair<std::string, Seen>> named;
    std::vector<std::string> wayTexts;      // the paths whose way was watched
    std::vector<std::string> plainFolders;  // folders (no links) met on those ways
    std::vector<Home> homes;
    int acts = 0;               // how many PlaceAct scopes are open
    bool checkedInAct = false;  // checked since the outermost one opened (or the user was asked)
    // What the judges found in this act (emptied when an act begins or ends and after a question).
    std::map<std::tuple<const void*, int, dev_t, ino_t>, std::string> findings;
    std::map<std::pair<dev_t, ino_t>, std::shared_ptr<const void>> ways;

    void forgetAct() {
        findings.clear();
        ways.clear();
    }

    static bool sameEnvironment(const std::vector<std::string>& kept) {
        size_t i = 0;
        for (char** setting = environ; setting && *setting; ++setting, ++i)
            if (i >= kept.size() || kept[i] != *setting) return false;
        return i == kept.size();
    }

    // A file whose text the places are read from; with `folderOfFiles`, a folder whose every
    // file is one.
    void noteFile(const std::string& path, bool folderOfFiles = false) {
        for (const auto& file : files)
            if (file.first == path) return;
        if (folderOfFiles) {
            if (Notices::Folder* watched = notices.add(path)) watched->anyName = true;
        } else if (path != "/") {
            const auto parts = splitLast(path);
            notices.addName(parts.first, parts.second);
        }
        files.emplace_back(path, Seen::of(path));
    }

    // A loader configuration file and what its include lines name, as the code folder list reads
    // them: each file, and the folder each pattern is matched in (a file added there).
    void noteConf(const std::string& path, int depth) {
        if (depth > kMostConfDepth) return;
        noteFile(path);
        const list::Text text = bare::fileText(path.c_str());
        const std::string all(text.data(), text.size());
        const std::string folder = path.substr(0, path.rfind('/') == 0 ? 1 : path.rfind('/'));
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            std::string line = all.substr(start, end - start);
            start = end + 1;
            line = line.substr(0, line.find('#'));
            const size_t first = line.find_first_not_of(" \t");
            if (first == std::string::npos || line.compare(first, 7, "include") != 0) continue;
            size_t at = first + 7;
            if (at >= line.size() || (line[at] != ' ' && line[at] != '\t')) continue;
            while (at < line.size()) {
                const size_t from = line.find_first_not_of(" \t", at);
                if (from == std::string::npos) break;
                size_t to = line.find_first_of(" \t", from);
                if (to == std::string::npos) to = line.size();
                std::string pattern = line.substr(from, to - from);
                at = to;
                if (pattern.front() != '/') pattern = folder + "/" + pattern;
                // The deepest folder of the pattern without a wildcard: a match made below it
                // changes it or a folder of the files it holds.
                const size_t wild = pattern.find_first_of("*?[\\");
                const size_t slash = pattern.rfind('/', wild == std::string::npos ? pattern.size() : wild);
                noteFile(slash == 0 ? std::string("/") : pattern.substr(0, slash), true);
                for (const list::Text& included : list::globbed(list::Text(pattern.data(), pattern.size())))
                    noteConf(std::string(included.data(), included.size()), depth + 1);
            }
        }
    }

    void start() {
        started = true;
        ++generation;
        environment.clear();
        for (char** setting = environ; setting && *setting; ++setting) environment.emplace_back(*setting);
        uid = ::getuid();
        euid = ::geteuid();
        // Opened once: the kernel marks the open file when the mount table changes after it was
        // opened, and poll reports the mark once.
        if (mounts.get() < 0) mounts.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        notices.open();
        stale = false;
        files.clear();
        for (const char* file : kAccountFiles) noteFile(file);
        noteConf(kLoaderConf, 0);
        noteFile(kLoaderPreload);
        absent.clear();
        named.clear();
        wayTexts.clear();
        plainFolders.clear();
        homes.clear();
    }

    // Watches `path`'s own name and every link on its way, as the kernel resolves it (each path
    // once while the places stand).
    void noteWay(const std::string& path) {
        if (std::find(wayTexts.begin(), wayTexts.end(), path) != wayTexts.end()) return;
        wayTexts.push_back(path);
        constexpr int kMostLinks = 40;  // as the kernel's own limit on links in one resolution
        std::vector<std::string> parts;  // what is left to resolve, the next part last
        auto push = [&parts](const std::string& text) {
            std::vector<std::string> more;
            for (size_t start = 0; start <= text.size();) {
                size_t end = text.find('/', start);
                if (end == std::string::npos) end = text.size();
                if (end > start && text.compare(start, end - start, ".") != 0) more.push_back(text.substr(start, end - start));
                start = end + 1;
            }
            parts.insert(parts.end(), more.rbegin(), more.rend());
        };
        push(path);
        std::string folder = "/";
        int links = 0;
        while (!parts.empty()) {
            const std::string part = parts.back();
            parts.pop_back();
            if (part == "..") {
                folder = splitLast(folder).first;
                continue;
            }
            const std::string next = folder == "/" ? "/" + part : folder + "/" + part;
            // A folder met on an earlier way, no link, is not looked at again.
            if (!parts.empty() && std::find(plainFolders.begin(), plainFolders.end(), next) != plainFolders.end()) {
                folder = next;
                continue;
            }
            struct stat st {};
            const bool there = ::lstat(next.c_str(), &st) == 0;
            const bool link = there && S_ISLNK(st.st_mode);
            if (there && S_ISDIR(st.st_mode)) plainFolders.push_back(next);
            if (link || parts.empty()) noteName(folder, part);
            if (!there) return;
            if (!link) {
                folder = next;
                continue;
            }
            char target[PATH_MAX];
            const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
            if (++links > kMostLinks || n <= 0 || static_cast<size_t>(n) >= sizeof target) return;
            if (target[0] == '/') folder = "/";
            push(std::string(target, static_cast<size_t>(n)));
        }
    }

    void noteName(const std::string& folder, const std::string& name) {
        const std::string path = folder == "/" ? "/" + name : folder + "/" + name;
        for (const auto& known : named)
            if (known.first == path) return;
        notices.addName(folder, name);
        Seen seen;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            seen.there = true;
            seen.dev = st.st_dev;
            seen.ino = st.st_ino;
        }
        named.emplace_back(path, seen);
    }

    bool changed() {
        if (!started || stale || mounts.get() < 0) return true;
        struct pollfd marks[2] = {{mounts.get(), POLLPRI, 0}, {notices.fd.get(), POLLIN, 0}};
        if (::poll(marks, notices.working ? 2 : 1, 0) < 0 || marks[0].revents) return true;
        if (!sameEnvironment(environment)) return true;
        if (::getuid() != uid || ::geteuid() != euid) return true;
        if (notices.working) {
            if (marks[1].revents && notices.told()) return true;
            if (!notices.unwatched.empty() && lookedAtChanged(&notices.unwatched)) return true;
            return false;
        }
        return lookedAtChanged(nullptr);
    }

    // Whether a source looked at by its own stat changed: every source, or (with `only`) those in
    // the folders listed there.
    bool lookedAtChanged(const std::vector<std::string>* only) {
        const auto looked = [only](const std::string& folder) {
            return !only || std::find(only->begin(), only->end(), folder) != only->end();
        };
        for (const auto& file : files)
            if ((looked(file.first) || looked(splitLast(file.first).first)) &&
                !Seen::of(file.first).sameText(file.second))
                return true;
        for (const auto& name : named) {
            if (!looked(splitLast(name.first).first)) continue;
            struct stat st {};
            const bool there = ::lstat(name.first.c_str(), &st) == 0;
            if (there != name.second.there || (there && (st.st_dev != name.second.dev || st.st_ino != name.second.ino)))
                return true;
        }
        for (Home& home : homes) {
            if (!looked(home.path)) continue;
            const Seen now = home.now = Seen::of(home.path);
            if (!now.sameFile(home.seen)) return true;
            if (now.sameText(home.seen)) continue;
            // A file made or removed in the home: the places change only when a hidden entry did.
            HiddenEntries hidden;
            if (hiddenEntries(home.path, hidden) != home.listed || hidden != home.hidden) return true;
            home.seen = now;
        }
        for (Absent& stop : absent) {
            if (!looked(stop.folder)) continue;
            // A home watched above is not looked at twice.
            Seen now;
            const auto home = std::find_if(homes.begin(), homes.end(), [&](const Home& h) { return h.path == stop.folder; });
            now = home != homes.end() ? home->now : Seen::of(stop.folder);
            if (now.sameText(stop.seen)) continue;
            if (!now.sameFile(stop.seen)) return true;
            for (const std::string& text : stop.texts)
                if (Seen::of(text).there) return true;
            stop.seen = now;
        }
        return false;
    }
};

Watch& watch() {
    static Watch* kept = new Watch;  // never destroyed: a judge may run while the process ends
    return *kept;
}

}  // namespace

std::recursive_mutex& placeLock() {
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}

unsigned long placeGeneration() {
    std::lock_guard<std::recursive_mutex> hold(placeLock());
    Watch& kept = watch();
    if (kept.acts > 0 && kept.checkedInAct) return kept.generation;
    if (kept.changed()) kept.start();
    kept.checkedInAct = kept.acts > 0;
    return kept.generation;
}

PlaceAct::PlaceAct() {
    std::lock_guard<std::recursive_mutex> hold(placeLock());
    Watch& kept = watch();
    if (kept.acts++ == 0) {
        kept.checkedInAct = false;
        kept.forgetAct();
    }
}

PlaceAct::~PlaceAct() {
    std::lock_guard<std::recursive_mutex> hold(placeLock());
    Watch& kept = watch();
    if (--kept.acts == 0) {
        kept.checkedInAct = false;
        kept.forgetAct();
    }
}

void placesMayHaveChanged() {
    std::lock_guard<std::recursive_mutex> hold(placeLock());
    watch().checkedInAct = false;
    watch().forgetAct();
}

bool actFinding(const void* owner, int kind, dev_t dev, ino_t ino, std::string& found) {
    std::lock_guard<std::recursive_mutex> hold(placeLock());
    const Watch& kept = watch();
    if (kept.acts == 0 || !kept.checkedInAct) return false;
    const auto known = kept.findings.find(std::make_tuple(owner, kind, dev, ino));
    if (known == kept.findings.end()) return false;
    found = known->second;
    return true;
}

void keepActFinding(const void* owner, int kind, dev_t dev, ino_t ino, const std::string& found) {
    std::lock_guard<std::recursive_mutex> hold(placeLock());
    Watch& kept = watch();
    if (kept.acts == 0 || !kept.checkedInAct) return;
    kept.findings.emplace(std::make_tuple(owner, kind, dev, ino), found);
}

void notePlaceText(const std::string& text) {
    std::lock_guard<std::recursive_mutex> hold(placeLock());
    Watch& kept = watch();
    if (text.empty() || text.front() != '/') return;
    // A place that is there is kept by its identity wherever it is moved, and its name is watched
    // (a folder made by that name is the place then, as is one a link on its way leads to now);
    // one not made yet below the system's settings is in a place already.
    if (Seen::of(text).there) {
        kept.noteWay(core::lexicallyNormalPath(text));
        return;
    }
    for (const char* system : {"/etc/", "/proc/", "/sys/", "/dev/", "/boot/"})
        if (text.compare(0, std::strlen(system), system) == 0) return;
    std::string folder = core::lexicallyNormalPath(text);
    Seen seen;
    do {
        const size_t slash = folder.rfind('/');
        folder = slash == 0 || slash == std::string::npos ? std::string("/") : folder.substr(0, slash);
        seen = Seen::of(folder);
    } while (!seen.there && folder != "/");
    const std::string normal = core::lexicallyNormalPath(text);
    const size_t next = folder == "/" ? 1 : folder.size() + 1;
    kept.notices.addName(folder, normal.substr(next, normal.find('/', next) - next));
    // Made between the look and the watch: taken again at the next check.
    if (Seen::of(text).there) kept.stale = true;
    for (Watch::Absent& known : kept.absent)
        if (known.folder == folder) {
            if (std::find(known.texts.begin(), known.texts.end(), text) == known.texts.end()) known.texts.push_back(text);
            return;
        }
    kept.absent.push_back(Watch::Absent{folder, seen, {text}});
}

void notePlaceFolder(const std::string& text) {
    std::lock_guard<std::recursive_mutex> hold(placeLock());
    if (!text.empty() && text.front() == '/') watch().noteFile(core::lexicallyNormalPath(text), true);
}

void notePlaceLink(const std::string& text) {
    std::lock_guard<std::recursive_mutex> hold(placeLock());
    if (!text.empty() && text.front() == '/') watch().noteWay(core::lexicallyNormalPath(text));
}

void notePlaceSettings(const std::string& text) {
    std::lock_guard<std::recursive_mutex> hold(placeLock());
    if (text.empty() || text.front() != '/') return;
    // One there is watched by its text; one not made yet as a place not made yet is (a watch on a
    // folder that is not there would be none).
    if (Seen::of(text).there)
        watch().noteFile(core::lexicallyNormalPath(text));
    else
        notePlaceText(text);
}

void notePlaceHome(const std::string& text) {
    std::lock_guard<std::recursive_mutex> hold(placeLock());
    Watch& kept = watch();
    for (const Home& home : kept.homes)
        if (home.path == text) return;
    if (Notices::Folder* watched = kept.notices.add(text)) watched->hiddenNames = true;
    Home home;
    home.path = text;
    home.seen = Seen::of(text);
    home.listed = hiddenEntries(text, home.hidden);
    kept.homes.push_back(std::move(home));
}

std::shared_ptr<const void> actWayUp(dev_t dev, ino_t ino) {
    std::lock_guard<std::recursive_mutex> hold(placeLock());
    const Watch& kept = watch();
    if (kept.acts == 0 || !kept.checkedInAct) return nullptr;
    const auto known = kept.ways.find(std::make_pair(dev, ino));
    return known == kept.ways.end() ? nullptr : known->second;
}

void keepActWayUp(dev_t dev, ino_t ino, std::shared_ptr<const void> way) {
    std::lock_guard<std::recursive_mutex> hold(placeLock());
    Watch& kept = watch();
    if (kept.acts == 0 || !kept.checkedInAct) return;
    kept.ways.emplace(std::make_pair(dev, ino), std::move(way));
}

}  // namespace loader
