// The hidden entries a host makes for itself beside a page's files, and their end.
#include "host_hidden.h"

#include "descriptor.h"
#include "served_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <map>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace core {

namespace {

constexpr char kPrefix[] = ".tandril-";

// A process's start time (clock ticks since boot, /proc's 22nd field): with the pid, it tells the
// process apart from a later one given the same pid. Empty when there is no such process.
std::string startTimeOf(const std::string& pid) {
    Descriptor stat(::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (stat.get() < 0) return std::string();
    char text[1024];
    const ssize_t n = ::read(stat.get(), text, sizeof text - 1);
    if (n <= 0) return std::string();
    const std::string line(text, static_cast<size_t>(n));
    // The name in parentheses may hold spaces and parentheses: the fields follow the last ')'.
    size_t at = line.rfind(')');
    if (at == std::string::npos) return std::string();
    // After ')' come the 3rd field onwards; the start time is the 22nd.
    at += 1;
    for (int field = 3; field <= 22; ++field) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string::npos) return std::string();
        const size_t end = line.find(' ', at);
        if (field == 22) return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end;
    }
    return std::string();
}

// What tells this host's entries apart from any other's, whoever lists the folder they stand in:
// the machine's boot (another machine sharing a network home, or this one booted again, has
// another), the pid namespace (a browser in a container counts pids of its own) and, within them,
// the pid and its start time. Usable only where /proc is this namespace's own: elsewhere no pid
// read there is ours, and nothing is judged by it.
struct Stamp {
    std::string boot;   // the first hex digits of the boot id
    std::string space;  // the pid namespace's inode
    std::string pid;
    std::string start;
    bool usable = false;
    std::string text() const { return boot + "-" + space + "-" + pid + "-" + start; }
};

std::string bootIdPiece() {
    Descriptor file(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    char text[64] = {};
    const ssize_t n = file.get() < 0 ? -1 : ::read(file.get(), text, sizeof text - 1);
    std::string out;
    for (ssize_t i = 0; i < n && out.size() < 16; ++i)
        if (std::isxdigit(static_cast<unsigned char>(text[i]))) out += static_cast<char>(std::tolower(text[i]));
    return out.size() == 16 ? out : std::string();
}

// Counts the forks this process came from (in the child, at the fork): a process forked from a
// host that goes on without exec (a helper, a test's host) is a host of its own, with its own pid
// and its own record, never its parent's stamp, which names a process still running.
std::atomic<unsigned> g_forks{0};

unsigned forksSoFar() {
    static const bool watched = [] {
        return ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); }) == 0;
    }();
    (void)watched;
    return g_forks.load(std::memory_order_relaxed);
}

Stamp makeStamp() {
    Stamp out;
    out.pid = std::to_string(::getpid());
    out.start = startTimeOf(out.pid);
    out.boot = bootIdPiece();
    struct stat space {};
    if (::stat("/proc/self/ns/pid", &space) == 0) out.space = std::to_string(space.st_ino);
    char self[32] = {};
    const ssize_t n = ::readlink("/proc/self", self, sizeof self - 1);
    out.usable = n > 0 && std::string(self, static_cast<size_t>(n)) == out.pid && !out.start.empty() &&
                 !out.boot.empty() && !out.space.empty();
    if (out.start.empty()) out.start = "0";
    if (out.boot.empty()) out.boot = "0";
    if (out.space.empty()) out.space = "0";
    return out;
}

const Stamp& ownStamp() {
    static std::mutex guard;
    static Stamp stamp;
    static bool made = false;
    static unsigned madeAfter = 0;
    std::lock_guard<std::mutex> held(guard);
    const unsigned forks = forksSoFar();
    if (!made || madeAfter != forks) {
        stamp = makeStamp();
        made = true;
        madeAfter = forks;
    }
    return stamp;
}

// The stamp a host's hidden name carries (".tandril-<boot>-<space>-<pid>-<start>-<letters>..."),
// or false when the name is not of that form.
bool stampOf(const std::string& name, Stamp& out) {
    if (name.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return false;
    std::string fields[5];
    size_t at = sizeof kPrefix - 1;
    for (int i = 0; i < 5; ++i) {
        const size_t end = name.find('-', at);
        fields[i] = name.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (fields[i].empty() || fields[i].size() > 20) return false;
        at = end == std::string::npos ? name.size() : end + 1;
        if (i < 4 && end == std::string::npos) return false;
    }
    auto all = [](const std::string& text, const char* set) { return text.find_first_not_of(set) == std::string::npos; };
    if (fields[0].size() != 16 || !all(fields[0], "0123456789abcdef") || !all(fields[1], "0123456789") ||
        !all(fields[2], "0123456789") || !all(fields[3], "0123456789"))
        return false;
    out.boot = fields[0];
    out.space = fields[1];
    out.pid = fields[2];
    out.start = fields[3];
    return true;
}

// The folder where each host of the user's records the hidden entries it makes (one file per host,
// named by its stamp): the mark no one else can give an entry. In the user's runtime folder, else
// in a folder of the user's own in the host's temporary folder; either must be the acting user's
// and closed to everyone else, or no record is kept (and nothing is ever swept by one). Opened as
// the user the host serves, once.
int recordsFolder() {
    static std::mutex once;
    static Descriptor kept;
    static bool tried = false;
    static unsigned triedAfter = 0;
    std::lock_guard<std::mutex> held(once);
    const unsigned forks = forksSoFar();
    if (tried && triedAfter == forks) return kept.get();
    tried = true;
    triedAfter = forks;
    kept = Descriptor();
    const loader::ServedIdentity asServed;
    if (asServed.failed()) return -1;
    const uid_t user = loader::actingUserId();
    auto closedToOthers = [user](int fd) {
        struct stat st {};
        return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user && (st.st_mode & 077) == 0;
    };
    auto inside = [&](int above, const std::string& name) {
        if (::mkdirat(above, name.c_str(), 0700) != 0 && errno != EEXIST) return Descriptor();
        Descriptor folder(::openat(above, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return closedToOthers(folder.get()) ? std::move(folder) : Descriptor();
    };
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        Descriptor base(::open(runtime, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (closedToOthers(base.get())) kept = inside(base.get(), "tandril-hidden");
    }
    if (kept.get() < 0) {
        const loader::HostTempFolder temporary = loader::hostTempFolder();
        if (temporary.held.get() >= 0) kept = inside(temporary.held.get(), "tandril-hidden-" + std::to_string(user));
    }
    return kept.get();
}

// The extended attribute a host gives each hidden entry it makes, holding its stamp: an inode of
// the user's (one reused since for a file or folder of the user's among them) lacks it, even where
// its number and name are those a host recorded.
constexpr char kMark[] = "user.tandril.hidden";

bool marked(int folder, const std::string& name, const Stamp& stamp) {
    Descriptor entry(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.get() < 0) return false;
    const std::string self = "/proc/self/fd/" + std::to_string(entry.get());
    char value[256];
    const ssize_t n = ::getxattr(self.c_str(), kMark, value, sizeof value);
    return n > 0 && std::string(value, static_cast<size_t>(n)) == stamp.text();
}

// One line of a host's record: an entry it made, by identity and name.
std::string recordLine(dev_t device, ino_t inode, bool folder, const std::string& name) {
    return std::to_string(static_cast<unsigned long long>(device)) + " " +
           std::to_string(static_cast<unsigned long long>(inode)) + (folder ? " d " : " f ") + name + "\n";
}

// Whether a host with this stamp is one of this machine's boot and this pid namespace that has
// ended: no process of that pid runs, or the one that does began at another time.
bool endedHostOfOurs(const Stamp& stamp) {
    const Stamp& own = ownStamp();
    if (!own.usable || stamp.boot != own.boot || stamp.space != own.space) return false;
    return startTimeOf(stamp.pid) != stamp.start;
}

// Removes the entry `name` of `parent` whole, a folder with all below it: each folder listed once,
// its files removed as listed, its folders then one by one, itself last; what cannot be removed is
// passed over, never walked again. Nothing is followed through a link, nor entered on another
// file system (`device`) or where it is not the user's (`owner`): only what the host made itself.
void removeWhole(int parent, const std::string& name, dev_t device, uid_t owner) {
    struct stat top {};
    if (::fstatat(parent, name.c_str(), &top, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(top.st_mode)) {
        ::unlinkat(parent, name.c_str(), 0);
        return;
    }
    struct Level {
        Descriptor folder;
        std::string name;
        std::vector<std::string> folders;  // its folders still to go through
        size_t next = 0;
    };
    std::vector<Level> stack;
    auto enter = [&](int above, const std::string& entry) {
        Level level;
        level.folder.reset(::openat(above, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (level.folder.get() < 0 || ::fstat(level.folder.get(), &st) != 0 || st.st_dev != device ||
            st.st_uid != owner)
            return;
        level.name = entry;
        DIR* listing = ::fdopendir(::fcntl(level.folder.get(), F_DUPFD_CLOEXEC, 0));
        if (!listing) return;
        while (const struct dirent* each = ::readdir(listing)) {
            const std::string child = each->d_name;
            if (child == "." || child == "..") continue;
            bool isFolder = each->d_type == DT_DIR;
            if (each->d_type == DT_UNKNOWN) {
                struct stat cst {};
                isFolder = ::fstatat(level.folder.get(), child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISDIR(cst.st_mode);
            }
            if (isFolder)
                level.folders.push_back(child);
            else
                ::unlinkat(level.folder.get(), child.c_str(), 0);
        }
        ::closedir(listing);
        stack.push_back(std::move(level));
    };
    enter(parent, name);
    while (!stack.empty()) {
        Level& here = stack.back();
        if (here.next < here.folders.size() && stack.size() < 4096) {
            const std::string child = here.folders[here.next++];
            enter(here.folder.get(), child);
            continue;
        }
        const std::string done = here.name;
        stack.pop_back();
        ::unlinkat(stack.empty() ? parent : stack.back().folder.get(), done.c_str(), AT_REMOVEDIR);
    }
}

// A hidden entry of this host's, while it may still stand.
struct Noted {
    Descriptor folder;
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    uid_t owner = 0;
};

// The entries noted, the lock under which an entry is made and noted (so none is ever made and
// not yet noted when the host ends), and the pipe by which a signal reaches the thread that ends
// the host. Never destroyed: a signal may come as the process ends.
struct Registry {
    std::mutex lock;
    std::shared_mutex work;
    std::vector<Noted> entries;
    std::set<std::pair<dev_t, ino_t>> swept;
    std::mutex sweeping;
    Descriptor record;  // this host's record of the entries it made
    bool recordTried = false;
    unsigned recordAfter = 0;  // forksSoFar() when the record was tried, and the sweeps noted
    unsigned sweptAfter = 0;
    int wake[2] = {-1, -1};
    struct sigaction previous[3] {};
    bool caught[3] = {false, false, false};
};

constexpr int kEnding[3] = {SIGTERM, SIGHUP, SIGINT};

Registry& registry() {
    static Registry* kept = new Registry;
    return *kept;
}

// Whether the noted entry's name still holds what was made under it.
bool stands(const Noted& entry) {
    struct stat st {};
    return ::fstatat(entry.folder.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_dev == entry.device && st.st_ino == entry.inode;
}

pid_t g_owner = 0;  // the process whose entries are noted: a child forked from it has none

void onEndingSignal(int signal) {
    // Only what is safe in a handler: the signal is passed to the thread that ends the host. A
    // child not yet started on its program ends as the signal would end it, telling the host nothing.
    if (::getpid() != g_owner) {
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    if (::write(registry().wake[1], &number, 1) < 0) {
    }
    errno = saved;
}

// Waits for an ending signal; then, holding the lock for good (no entry is made any more), removes
// every entry of the host's that still stands, and lets the signal end the host as it would have.
void endOnSignal() {
    Registry& r = registry();
    for (;;) {
        unsigned char number = 0;
        const ssize_t n = ::read(r.wake[0], &number, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return;
        std::unique_lock<std::shared_mutex> working(r.work);
        std::unique_lock<std::mutex> held(r.lock);
        {
            // As the user the entries were made as.
            const loader::ServedIdentity asServed;
            for (Noted& entry : r.entries)
                if (stands(entry)) removeWhole(entry.folder.get(), entry.name, entry.device, entry.owner);
            r.entries.clear();
        }
        for (int i = 0; i < 3; ++i) {
            if (kEnding[i] != number) continue;
            ::sigaction(number, &r.previous[i], nullptr);
            ::raise(number);
            // Still here: what handled the signal before did not end the host. The act in hand
            // has lost its entries and fails; the host goes on, ready for the next signal.
            struct sigaction action {};
            action.sa_handler = onEndingSignal;
            ::sigemptyset(&action.sa_mask);
            ::sigaction(number, &action, nullptr);
        }
    }
}

// Catches the ending signals, once, before the first entry is made. A signal the host ignores is
// left ignored: it does not end the host.
void catchEndingSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        Registry& r = registry();
        if (::pipe2(r.wake, O_CLOEXEC) != 0) return;
        g_owner = ::getpid();
        try {
            std::thread(endOnSignal).detach();
        } catch (...) {
            return;
        }
        for (int i = 0; i < 3; ++i) {
            struct sigaction now {};
            if (::sigaction(kEnding[i], nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
            struct sigaction action {};
            action.sa_handler = onEndingSignal;
            ::sigemptyset(&action.sa_mask);
            r.caught[i] = ::sigaction(kEnding[i], &action, &r.previous[i]) == 0;
        }
    });
}

std::string randomLetters() {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        const auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(now >> (i * 8));
    }
    std::string out;
    for (unsigned char c : random) out += kLetters[c % (sizeof kLetters - 1)];
    return out;
}

// The first few characters of `name`, whole: a lead byte with all its continuation bytes, never
// one cut, nor one that is no UTF-8 at all; never ending in a dot or a space (FAT drops them).
std::string firstCharacters(const std::string& name) {
    std::string out;
    size_t at = 0;
    for (int characters = 0; characters < 16 && at < name.size(); ++characters) {
        const unsigned char lead = static_cast<unsigned char>(name[at]);
        const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || at + length > name.size() || out.size() + length > 32) break;
        bool whole = true;
        for (size_t i = 1; i < length; ++i)
            whole = whole && (static_cast<unsigned char>(name[at + i]) & 0xC0) == 0x80;
        if (!whole || (length == 1 && (lead < 0x20 || lead == 0x7F))) break;
        out.append(name, at, length);
        at += length;
    }
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    return out;
}

// Appends to this host's record that it made the entry `name` (`st`) of some folder: the mark by
// which a later host knows it for one of a host's, should this one be killed before it goes.
void record(Registry& r, const struct stat& st, const std::string& name) {
    const Stamp& own = ownStamp();
    if (!own.usable) return;
    if (!r.recordTried || r.recordAfter != forksSoFar()) {
        r.recordTried = true;
        r.recordAfter = forksSoFar();
        r.record = Descriptor();
        const int folder = recordsFolder();
        if (folder >= 0) {
            const loader::ServedIdentity asServed;
            if (!asServed.failed())
                r.record.reset(::openat(folder, own.text().c_str(),
                                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (r.record.get() >= 0)
                std::atexit([] {
                    // A host that ends with none of its entries left has nothing to be known by.
                    Registry& r = registry();
                    if (!r.lock.try_lock()) return;
                    bool left = false;
                    for (const Noted& entry : r.entries) left = left || stands(entry);
                    const int folder = recordsFolder();
                    if (!left && folder >= 0) ::unlinkat(folder, ownStamp().text().c_str(), 0);
                    r.lock.unlock();
                });
        }
    }
    if (r.record.get() < 0) return;
    const std::string line = recordLine(st.st_dev, st.st_ino, S_ISDIR(st.st_mode), name);
    if (::write(r.record.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        // Not recorded: the entry is never taken for a host's by another (its own host still removes it).
    }
}

// The entries an ended host recorded, as lines; empty when it left no record.
std::set<std::string> recordedBy(const Stamp& stamp) {
    std::set<std::string> out;
    const int folder = recordsFolder();
    if (folder < 0) return out;
    Descriptor file(::openat(folder, stamp.text().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != loader::actingUserId())
        return out;
    std::string text;
    char buffer[8192];
    for (ssize_t n; text.size() < (8u << 20) && (n = ::read(file.get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        out.insert(text.substr(at, end - at + 1));
        at = end + 1;
    }
    return out;
}

}  // namespace

std::string hostHiddenName(const std::string& forName) {
    // Short enough for any file system's name limit, in whole characters any disk takes, whatever
    // the name it is for.
    const std::string piece = forName.empty() ? std::string() : firstCharacters(forName);
    return kPrefix + ownStamp().text() + "-" + randomLetters() + (piece.empty() ? std::string() : "-" + piece);
}

int makeHiddenEntry(int folder, std::string& name, const std::function<int(const std::string&)>& make,
                    const std::string& forName) {
    sweepStaleHiddenEntries(folder);
    catchEndingSignals();
    Registry& r = registry();
    std::lock_guard<std::mutex> held(r.lock);
    // Entries put in place or removed since are noted no more.
    for (size_t i = r.entries.size(); i-- > 0;)
        if (!stands(r.entries[i])) r.entries.erase(r.entries.begin() + static_cast<std::ptrdiff_t>(i));
    int made = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = hostHiddenName(forName);
        made = make(name);
        if (made >= 0 || errno != EEXIST) break;
    }
    if (made < 0) return made;
    const int error = errno;
    Noted entry;
    struct stat st {};
    entry.folder.reset(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (entry.folder.get() >= 0 && ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.name = name;
        entry.device = st.st_dev;
        entry.inode = st.st_ino;
        entry.owner = st.st_uid;
        r.entries.push_back(std::move(entry));
        record(r, st, name);
    }
    errno = error;
    return made;
}

bool markHiddenEntry(int fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const std::string stamp = ownStamp().text();
    return ::setxattr(self.c_str(), kMark, stamp.data(), stamp.size(), 0) == 0;
}

void unmarkHiddenEntry(int folder, const std::string& name) {
    // Only this attribute, whatever is under the name: nothing else of it is touched.
    ::lremovexattr(("/proc/self/fd/" + std::to_string(folder) + "/" + name).c_str(), kMark);
}

std::shared_lock<std::shared_mutex> holdHiddenWork() { return std::shared_lock<std::shared_mutex>(registry().work); }

std::unique_lock<std::mutex> holdHiddenNames() { return std::unique_lock<std::mutex>(registry().lock); }

void sweepStaleHiddenEntries(int folder) {
    struct stat at {};
    if (::fstat(folder, &at) != 0) return;
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> held(r.sweeping);
        // A forked child is a host of its own: what its parent swept says nothing of what it made
        // since (a folder since removed and its number given to another among them).
        if (r.sweptAfter != forksSoFar()) {
            r.swept.clear();
            r.sweptAfter = forksSoFar();
        }
        if (!r.swept.insert({at.st_dev, at.st_ino}).second) return;
    }
    DIR* listing = ::fdopendir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return;
    std::vector<std::pair<std::string, Stamp>> candidates;
    while (const struct dirent* entry = ::readdir(listing)) {
        Stamp stamp;
        if (stampOf(entry->d_name, stamp)) candidates.emplace_back(entry->d_name, stamp);
    }
    ::closedir(listing);
    const uid_t acting = loader::actingUserId();
    std::map<std::string, std::set<std::string>> records;
    for (const auto& [name, stamp] : candidates) {
        if (!endedHostOfOurs(stamp)) continue;
        struct stat st {};
        // Only what the acting user has, a host of the user's recorded making under this very name
        // and identity: the user's own entry, or one another account renamed into this form, is
        // not the host's to remove.
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != acting ||
            st.st_dev != at.st_dev || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
            continue;
        auto found = records.find(stamp.text());
        if (found == records.end()) found = records.emplace(stamp.text(), recordedBy(stamp)).first;
        if (found->second.count(recordLine(st.st_dev, st.st_ino, S_ISDIR(st.st_mode), name)) == 0 ||
            !marked(folder, name, stamp))
            continue;
        removeWhole(folder, name, at.st_dev, acting);
    }
}

}  // namespace core
