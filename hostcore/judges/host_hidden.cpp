// The hidden entries a host makes for itself beside a page's files, and their end.
#include "host_hidden.h"

#include "descriptor.h"
#include "served_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

const std::string& ownStamp() {
    static const std::string stamp = [] {
        const std::string pid = std::to_string(::getpid());
        return pid + "-" + startTimeOf(pid) + "-";
    }();
    return stamp;
}

// Whether `name` is a hidden entry of a host that no longer runs: none of that pid runs, or the
// one that does began at another time.
bool staleName(const std::string& name) {
    if (name.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return false;
    const size_t pidEnd = name.find('-', sizeof kPrefix - 1);
    if (pidEnd == std::string::npos) return false;
    const size_t startEnd = name.find('-', pidEnd + 1);
    if (startEnd == std::string::npos) return false;
    const std::string pid = name.substr(sizeof kPrefix - 1, pidEnd - (sizeof kPrefix - 1));
    const std::string start = name.substr(pidEnd + 1, startEnd - pidEnd - 1);
    auto digits = [](const std::string& text) {
        return !text.empty() && text.size() < 20 && text.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits(pid) || !digits(start) || startEnd + 1 >= name.size()) return false;
    const std::string running = startTimeOf(pid);
    return running != start;
}

// Removes the entry `name` of `parent` whole, a folder with all below it, never following a link
// nor crossing into another file system (`device`); walked with a stack of its own.
void removeWhole(int parent, const std::string& name, dev_t device) {
    if (::unlinkat(parent, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
    struct Level {
        Descriptor folder;
        std::string name;
    };
    std::vector<Level> stack;
    auto enter = [&](int above, const std::string& entry) {
        Descriptor folder(::openat(above, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0 || st.st_dev != device) return false;
        stack.push_back(Level{std::move(folder), entry});
        return true;
    };
    if (!enter(parent, name)) return;
    while (!stack.empty() && stack.size() < 4096) {
        const int here = stack.back().folder.get();
        bool deeper = false;
        DIR* listing = ::fdopendir(::fcntl(here, F_DUPFD_CLOEXEC, 0));
        if (listing) {
            ::rewinddir(listing);
            while (const struct dirent* entry = ::readdir(listing)) {
                const std::string each = entry->d_name;
                if (each == "." || each == "..") continue;
                if (::unlinkat(here, each.c_str(), 0) == 0) continue;
                if ((errno == EISDIR || errno == EPERM) && enter(here, each)) {
                    deeper = true;
                    break;
                }
            }
            ::closedir(listing);
        }
        if (deeper) continue;
        const std::string done = stack.back().name;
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
};

// The entries noted, the lock under which an entry is made and noted (so none is ever made and
// not yet noted when the host ends), and the pipe by which a signal reaches the thread that ends
// the host. Never destroyed: a signal may come as the process ends.
struct Registry {
    std::mutex lock;
    std::vector<Noted> entries;
    std::set<std::pair<dev_t, ino_t>> swept;
    std::mutex sweeping;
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
        std::unique_lock<std::mutex> held(r.lock);
        {
            // As the user the entries were made as.
            const loader::ServedIdentity asServed;
            for (Noted& entry : r.entries)
                if (stands(entry)) removeWhole(entry.folder.get(), entry.name, entry.device);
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

}  // namespace

std::string hostHiddenName(const std::string& forName) {
    // Short enough for any file system's name limit, whatever the length of the name it is for.
    return kPrefix + ownStamp() + randomLetters() + (forName.empty() ? std::string() : "-" + forName.substr(0, 160));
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
        r.entries.push_back(std::move(entry));
    }
    errno = error;
    return made;
}

std::unique_lock<std::mutex> holdHiddenNames() { return std::unique_lock<std::mutex>(registry().lock); }

void sweepStaleHiddenEntries(int folder) {
    struct stat at {};
    if (::fstat(folder, &at) != 0) return;
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> held(r.sweeping);
        if (!r.swept.insert({at.st_dev, at.st_ino}).second) return;
    }
    DIR* listing = ::fdopendir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return;
    std::vector<std::string> stale;
    while (const struct dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.compare(0, sizeof kPrefix - 1, kPrefix) == 0 && staleName(name)) stale.push_back(name);
    }
    ::closedir(listing);
    const uid_t acting = loader::actingUserId();
    for (const std::string& name : stale) {
        struct stat st {};
        // Only what the acting user made: another's is not the host's to remove.
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != acting) continue;
        removeWhole(folder, name, at.st_dev);
    }
}

}  // namespace core
