// The served user: a root host acts for a page with the rights of the user it serves.
#include "served_user.h"

#include "code_folder_list.h"
#include "library_folders.h"
#include "path_text.h"
#include "place_watch.h"
#include "program_folders.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

extern char** environ;

namespace loader {

namespace {

// The 32-bit forms where the kernel keeps 16-bit ids in the plain calls.
#ifdef SYS_setgroups32
constexpr long kSetGroups = SYS_setgroups32;
constexpr long kGetGroups = SYS_getgroups32;
constexpr long kSetFsUid = SYS_setfsuid32;
constexpr long kSetFsGid = SYS_setfsgid32;
constexpr long kSetResUid = SYS_setresuid32;
constexpr long kSetResGid = SYS_setresgid32;
#else
constexpr long kSetGroups = SYS_setgroups;
constexpr long kGetGroups = SYS_getgroups;
constexpr long kSetFsUid = SYS_setfsuid;
constexpr long kSetFsGid = SYS_setfsgid;
constexpr long kSetResUid = SYS_setresuid;
constexpr long kSetResGid = SYS_setresgid;
#endif
// keyctl's operation that makes the caller a new anonymous session keyring (KEYCTL_JOIN_SESSION_KEYRING).
constexpr long kJoinSessionKeyring = 1;

// Folders that hold the places of the system and of every account: no home of one user.
constexpr const char* kHoldingFolders[] = {"/home", "/var", "/usr", "/run", "/srv", "/opt", "/etc", "/boot", "/dev", "/proc", "/sys", "/tmp", "/var/tmp",
                                           "/media", "/mnt", "/run/media", "/lib", "/lib64", "/lib32"};

bool accountOf(uid_t uid, struct passwd& entry, std::vector<char>& buffer) {
    buffer.assign(16384, 0);
    struct passwd* found = nullptr;
    return ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found;
}

}  // namespace

std::string accountHome(uid_t uid) {
    struct passwd entry {};
    std::vector<char> buffer;
    return accountOf(uid, entry, buffer) && entry.pw_dir ? std::string(entry.pw_dir) : std::string();
}

namespace {

ServedAccount takeServedAccount() {
    ServedAccount account;
    account.uid = ::geteuid();
    account.gid = ::getegid();
    const char* sudo = account.uid == 0 ? std::getenv("SUDO_UID") : nullptr;
    if (sudo && *sudo) {
        char* end = nullptr;
        errno = 0;
        const unsigned long uid = std::strtoul(sudo, &end, 10);
        if (end && !*end && errno == 0 && uid != static_cast<unsigned long>(static_cast<uid_t>(-1))) {
            account.uid = static_cast<uid_t>(uid);
            account.sudo = account.uid != 0;
            const char* sudoGid = std::getenv("SUDO_GID");
            const unsigned long gid = sudoGid && *sudoGid ? std::strtoul(sudoGid, &end, 10) : 0;
            account.gid = sudoGid && *sudoGid && !*end ? static_cast<gid_t>(gid) : static_cast<gid_t>(-1);
        }
    }
    struct passwd entry {};
    std::vector<char> buffer;
    if (accountOf(account.uid, entry, buffer)) {
        account.name = entry.pw_name ? entry.pw_name : "";
        account.home = entry.pw_dir ? entry.pw_dir : "";
        account.shell = entry.pw_shell ? entry.pw_shell : "";
        if (account.sudo) account.gid = entry.pw_gid;
    }
    if (account.sudo) {
        // A user no database knows and sudo gave no group: the group nobody else is in.
        if (account.gid == static_cast<gid_t>(-1)) account.gid = static_cast<gid_t>(65534);
        account.groups.push_back(account.gid);
        if (!account.name.empty()) {
            int count = 64;
            std::vector<gid_t> groups(static_cast<size_t>(count));
            if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0 && count > 64) {
                groups.resize(static_cast<size_t>(count));
                if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) count = 0;
            }
            if (count > 0) account.groups.assign(groups.begin(), groups.begin() + count);
        }
    }
    return account;
}

// What the calling thread is now: acting as the served user, and the groups it had before.
struct ThreadIdentity {
    bool asUser = false;
    std::vector<gid_t> hostGroups;
};
thread_local ThreadIdentity t_identity;

// The whole process is the served user for good (becomeServedUser): no thread switches again.
std::atomic<bool> g_becameServed{false};

// Whether the process started as root: with the two above, whether a thread acts as root now,
// without a system call each time an entry is judged.
const bool g_startedAsRoot = ::geteuid() == 0;

bool setGroups(const std::vector<gid_t>& groups) {
    return ::syscall(kSetGroups, static_cast<long>(groups.size()), groups.empty() ? nullptr : groups.data()) == 0;
}

// setfsuid answers the id it had; asked for an id it cannot take (-1) it only answers.
bool setFsIds(uid_t uid, gid_t gid) {
    ::syscall(kSetFsGid, static_cast<long>(gid));
    ::syscall(kSetFsUid, static_cast<long>(uid));
    return static_cast<uid_t>(::syscall(kSetFsUid, -1L)) == uid && static_cast<gid_t>(::syscall(kSetFsGid, -1L)) == gid;
}

// The thread back to the host's own identity; false when the kernel did not take it.
bool actAsHost() {
    const bool ids = setFsIds(::geteuid(), ::getegid());
    return setGroups(t_identity.hostGroups) && ids;
}

bool actAsUser(const ServedAccount& account) {
    const long count = ::syscall(kGetGroups, 0L, nullptr);
    if (count < 0) return false;
    t_identity.hostGroups.resize(static_cast<size_t>(count));
    if (count > 0 && ::syscall(kGetGroups, count, t_identity.hostGroups.data()) != count) return false;
    // Groups first: once the fsuid is the user's, the thread may no longer change them.
    if (setGroups(account.groups) && setFsIds(account.uid, account.gid)) return true;
    actAsHost();
    return false;
}

// Whether the calling thread can reach the place `path`: its way there open to it, and then a
// folder it may search, a socket it may connect to, any other entry it may read. What is not there
// is reached when the way to where it would be is open.
bool reaches(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
    const int wanted = S_ISDIR(st.st_mode) ? X_OK : S_ISSOCK(st.st_mode) ? W_OK : R_OK;
    return ::faccessat(AT_FDCWD, path.c_str(), wanted, AT_EACCESS) == 0;
}

// Settings whose places a rule of their own judges: the names the host gives, and the dynamic
// loader's and libraries' module settings, which name code folders as startHost() kept them.
bool judgedElsewhere(const std::string& name) {
    if (name == "HOME" || name == "USER" || name == "LOGNAME" || name == "SHELL" || name == "MAIL" ||
        name.rfind("LD_", 0) == 0)
        return true;
    for (const list::ModuleSetting& setting : list::kModuleSettings)
        if (name == setting.name) return true;
    return false;
}

// The keys of a D-Bus address that name a place: the socket (or, for unixexec, the program), the
// folders a listening address makes its socket in, and a nonce-tcp address's file.
constexpr const char* kBusPlaceKeys[] = {"path", "dir", "tmpdir", "noncefile"};

// A D-Bus address value unescaped ("%2f" is '/'); false when an escape is broken.
bool unescapeBusValue(const std::string& value, std::string& out) {
    out.clear();
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        if (i + 2 >= value.size() || !std::isxdigit(static_cast<unsigned char>(value[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(value[i + 2])))
            return false;
        out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return true;
}

// Whether `value` reads as D-Bus addresses: "transport:key=value,..." entries separated by ';', a
// transport a lower-case word, each key a word with '=' after it.
bool busAddresses(const std::string& value) {
    if (value.empty()) return false;
    size_t from = 0;
    for (;;) {
        const size_t end = std::min(value.find(';', from), value.size());
        const std::string one = value.substr(from, end - from);
        const size_t colon = one.find(':');
        if (!one.empty()) {
            if (colon == 0 || colon == std::string::npos) return false;
            for (size_t i = 0; i < colon; ++i)
                if (!std::islower(static_cast<unsigned char>(one[i])) && !std::isdigit(static_cast<unsigned char>(one[i])) &&
                    one[i] != '-')
                    return false;
            for (size_t start = colon + 1; start < one.size();) {
                const size_t stop = std::min(one.find(',', start), one.size());
                const size_t equals = one.find('=', start);
                if (equals == std::string::npos || equals >= stop || equals == start) return false;
                start = stop + 1;
            }
        }
        if (end == value.size()) return true;
        from = end + 1;
    }
}

// D-Bus addresses with every address naming a place the calling thread cannot reach taken out
// (a bus of root's the user's program would otherwise be told of, or talk to as root's). False when
// none that named a place is left.
bool keepReachableBusAddresses(std::string& value) {
    std::vector<std::string> kept;
    bool dropped = false;
    size_t from = 0;
    for (;;) {
        const size_t end = std::min(value.find(';', from), value.size());
        const std::string one = value.substr(from, end - from);
        bool reachable = true;
        for (size_t start = one.find(':') + 1; !one.empty() && start < one.size() && reachable;) {
            const size_t stop = std::min(one.find(',', start), one.size());
            const size_t equals = one.find('=', start);
            const std::string key = one.substr(start, equals - start);
            std::string place;
            for (const char* named : kBusPlaceKeys)
                if (key == named)
                    reachable = unescapeBusValue(one.substr(equals + 1, stop - equals - 1), place) && !place.empty() &&
                                place.front() == '/' && reaches(place);
            start = stop + 1;
        }
        if (reachable)
            kept.push_back(one);
        else
            dropped = true;
        if (end == value.size()) break;
        from = end + 1;
    }
    if (!dropped) return true;
    value.clear();
    for (const std::string& one : kept)
        if (!one.empty()) value += (value.empty() ? "" : ";") + one;
    return !value.empty();
}

// A setting's value with the places it names that the calling thread cannot reach taken out: each
// absolute path of a list separated by ':' (PATH, XDG_DATA_DIRS, a single path; its other entries,
// empty or relative, are kept as they are), or the one path after a type word in capitals and ':'
// (a credential cache's "FILE:/tmp/krb5cc_0"), which goes with its word. Anything else names no
// place and is kept. False when nothing of what it named is left.
bool keepReachablePlaces(std::string& value) {
    if (busAddresses(value)) return keepReachableBusAddresses(value);
    size_t word = 0;
    while (word < value.size() && std::isupper(static_cast<unsigned char>(value[word]))) ++word;
    if (word > 0 && value.compare(word, 2, ":/") == 0) return reaches(value.substr(word + 1));
    if (value.find('/') == std::string::npos) return true;
    std::vector<std::string> kept;
    bool dropped = false;
    bool any = false;
    size_t from = 0;
    for (;;) {
        const size_t colon = value.find(':', from);
        std::string entry = value.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        if (!entry.empty() && entry.front() == '/' && !reaches(entry)) {
            dropped = true;
        } else {
            any = any || !entry.empty();
            kept.push_back(std::move(entry));
        }
        if (colon == std::string::npos) break;
        from = colon + 1;
    }
    if (!dropped) return true;
    value.clear();
    for (size_t i = 0; i < kept.size(); ++i) value += (i ? ":" : "") + kept[i];
    return any;
}

}  // namespace

std::string socketBusAddresses(const std::string& addresses) {
    std::string kept;
    if (!busAddresses(addresses)) return kept;
    size_t from = 0;
    for (;;) {
        const size_t end = std::min(addresses.find(';', from), addresses.size());
        const std::string one = addresses.substr(from, end - from);
        bool usable = one.rfind("unix:", 0) == 0;
        std::string path;
        for (size_t start = 5; usable && start < one.size();) {
            const size_t stop = std::min(one.find(',', start), one.size());
            const size_t equals = one.find('=', start);
            const std::string key = one.substr(start, equals - start);
            std::string value;
            usable = unescapeBusValue(one.substr(equals + 1, stop - equals - 1), value) &&
                     ((key == "path" && path.empty() && !value.empty()) || key == "guid");
            if (key == "path") path = value;
            start = stop + 1;
        }
        struct stat st {};
        if (usable && !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
            ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0)
            kept += (kept.empty() ? "" : ";") + one;
        if (end == addresses.size()) return kept;
        from = end + 1;
    }
}

ServedAccount servedAccount() {
    static std::mutex mutex;
    static std::string takenFor;
    static ServedAccount account;
    const char* uid = std::getenv("SUDO_UID");
    const char* gid = std::getenv("SUDO_GID");
    const std::string key = std::to_string(::geteuid()) + ":" + (uid ? uid : "-") + ":" + (gid ? gid : "-");
    std::lock_guard<std::mutex> lock(mutex);
    if (takenFor != key) {
        account = takeServedAccount();
        takenFor = key;
    }
    return account;
}

std::string accountName(uid_t uid) {
    struct passwd entry {};
    std::vector<char> buffer;
    if (accountOf(uid, entry, buffer) && entry.pw_name && *entry.pw_name) return entry.pw_name;
    return "uid " + std::to_string(uid);
}

namespace {

// The file systems an account other than root mounted, by device, and who: what their entries
// report of their owner is that account's word.
struct MountMakers {
    std::vector<std::pair<dev_t, uid_t>> made;
};

// FUSE's kinds in the mount table: "fuse", "fuseblk" (a disk served by a FUSE program) and
// "fuse.<its program>".
bool fuseType(const list::Text& type) {
    const std::string text(type.data(), type.size());
    return text == "fuse" || text == "fuseblk" || text.rfind("fuse.", 0) == 0;
}

// The decimal number `digits` spells; false when it spells none.
bool decimal(const std::string& digits, unsigned long& value) {
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    // Every id and device number the kernel writes fits 32 bits.
    unsigned long long number = 0;
    for (const char digit : digits) {
        number = number * 10 + static_cast<unsigned long long>(digit - '0');
        if (number > 0xffffffffULL) return false;
    }
    value = static_cast<unsigned long>(number);
    return true;
}

// The number an option "name=N" of a comma-separated option text gives; false when none.
bool numberOption(const std::string& options, const std::string& name, unsigned long& value) {
    for (size_t start = 0; start <= options.size();) {
        size_t stop = options.find(',', start);
        if (stop == std::string::npos) stop = options.size();
        const std::string option = options.substr(start, stop - start);
        start = stop + 1;
        if (option.size() <= name.size() + 1 || option.compare(0, name.size(), name) != 0 || option[name.size()] != '=')
            continue;
        return decimal(option.substr(name.size() + 1), value);
    }
    return false;
}

std::shared_ptr<const MountMakers> takeMountMakers() {
    auto makers = std::make_shared<MountMakers>();
    for (const list::MountLine& line : list::mountLines()) {
        if (!fuseType(line.type)) continue;
        const std::string device(line.device.data(), line.device.size());
        const size_t colon = device.find(':');
        unsigned long major = 0, minor = 0, user = 0;
        if (colon == std::string::npos || !decimal(device.substr(0, colon), major) ||
            !decimal(device.substr(colon + 1), minor))
            continue;
        // A FUSE mount whose maker the table does not give is no one's we could name: it is judged
        // as not root's.
        if (!numberOption(std::string(line.options.data(), line.options.size()), "user_id", user))
            user = static_cast<uid_t>(-1);
        if (user != 0) makers->made.emplace_back(makedev(major, minor), static_cast<uid_t>(user));
    }
    return makers;
}

}  // namespace

uid_t entryAccount(const struct stat& st) {
    // Only a root host judges whose an entry is beyond what the kernel allows it.
    if (!g_startedAsRoot || t_identity.asUser || g_becameServed) return st.st_uid;
    static auto* kept = new KeptPlaces<MountMakers>;  // never destroyed: a judge may run as the process ends
    const std::shared_ptr<const MountMakers> makers = kept->get(takeMountMakers);
    for (const auto& made : makers->made)
        if (made.first == st.st_dev) return made.second;
    return st.st_uid;
}

bool usableServedHome(const std::string& home) {
    if (home.empty() || home.front() != '/') return false;
    const std::string real = resolvedPath(home, true);
    if (real.empty() || real == "/") return false;
    const std::string text = core::lexicallyNormalPath(home);
    // A home that lies above what it must not hold, by its own text or where it leads.
    const auto holds = [&](const std::string& place) {
        const std::string normal = core::lexicallyNormalPath(place);
        for (const std::string& folder : {text, real})
            if (normal != folder && atOrBelow(normal, folder)) return true;
        return false;
    };
    for (const char* folder : kHoldingFolders)
        if (holds(folder) || real == folder || text == folder) return false;
    for (const char* folder : kSystemProgramFolders)
        if (holds(folder)) return false;
    // Another account's home below it.
    const uid_t self = servedAccount().uid;
    ::setpwent();
    bool holdsOther = false;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    while (!holdsOther && ::getpwent_r(&entry, buffer.data(), buffer.size(), &found) == 0 && found)
        if (found->pw_uid != self && found->pw_dir && found->pw_dir[0] == '/' && holds(found->pw_dir))
            holdsOther = true;
    ::endpwent();
    return !holdsOther;
}

ServedIdentity::ServedIdentity() {
    if (t_identity.asUser || g_becameServed) return;
    const ServedAccount account = servedAccount();
    if (!account.sudo) return;
    if (!actAsUser(account)) {
        failed_ = true;
        return;
    }
    t_identity.asUser = true;
    switched_ = true;
}

std::string ServedIdentity::failureText() {
    return "the host cannot act as " + accountName(servedAccount().uid) +
           ", the user it serves, so it does nothing for the page";
}

ServedIdentity::~ServedIdentity() {
    if (!switched_) return;
    if (g_becameServed) {
        t_identity.asUser = false;
        return;
    }
    // Taken back as the host's: were that refused, the thread would stay the user's, never more.
    actAsHost();
    t_identity.asUser = false;
}

HostIdentity::HostIdentity() {
    if (!t_identity.asUser || g_becameServed) return;
    actAsHost();
    t_identity.asUser = false;
    switched_ = true;
}

HostIdentity::~HostIdentity() {
    if (!switched_) return;
    if (g_becameServed) return;
    if (actAsUser(servedAccount())) {
        t_identity.asUser = true;
        return;
    }
    static const char kWhy[] =
        "tandril: the host could not act as the user it serves again after its own act; it ends\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kWhy, sizeof kWhy - 1);
    ::_exit(EXIT_FAILURE);
}

uid_t actingUserId() { return t_identity.asUser && !g_becameServed ? servedAccount().uid : ::geteuid(); }

namespace {

// Whether the calling thread holds a capability still, permitted or effective (true when the kernel
// does not say).
bool holdsCapability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return true;
    for (const __user_cap_data_struct& part : data)
        if (part.permitted || part.effective) return true;
    return false;
}

// A session of the process's own, with no controlling terminal: the host's may be the terminal of
// a root shell, whose /dev/tty anything still in that session may open and type into (TIOCSTI). A
// process that leads its process group or its session (a browser may start its host so) cannot
// make a session; it lets go of the terminal instead, which neither it nor what it starts can then
// take again. Leading its session, letting go hangs up the session's foreground, perhaps itself:
// the host takes no hangup meanwhile.
bool leaveRootsTerminal() {
    if (::setsid() < 0) {
        const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (tty >= 0) {
            struct sigaction ignore {}, before {};
            ignore.sa_handler = SIG_IGN;
            ::sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGHUP, &ignore, &before);
            const int let = ::ioctl(tty, TIOCNOTTY);
            ::sigaction(SIGHUP, &before, nullptr);
            ::close(tty);
            if (let != 0) return false;
        }
    }
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return true;
    ::close(tty);
    return false;
}

}  // namespace

bool becomeServedUser() {
    if (g_becameServed) return true;
    const ServedAccount account = servedAccount();
    if (!account.sudo) return true;
    // The settings a program of the user's would get, judged while the host still serves the user.
    std::vector<std::string> given;
    for (char** entry = environ; entry && *entry; ++entry) given.emplace_back(*entry);
    const std::vector<std::string> kept = servedProgramEnvironment(given);
    if (!leaveRootsTerminal()) return false;
    // Groups first, then the gid: once the uid is the user's, neither may change any more. glibc
    // makes every thread take each of them, the calling one first.
    if (::setgroups(account.groups.size(), account.groups.empty() ? nullptr : account.groups.data()) != 0 ||
        ::setresgid(account.gid, account.gid, account.gid) != 0 ||
        ::setresuid(account.uid, account.uid, account.uid) != 0)
        return false;
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0 || ruid != account.uid ||
        euid != account.uid || suid != account.uid || rgid != account.gid || egid != account.gid ||
        sgid != account.gid)
        return false;
    // Securebits that keep capabilities across the change would leave root's rights behind.
    if (holdsCapability()) return false;
    if (!joinOwnSessionKeyring()) return false;
    g_becameServed = true;
    // What the process reads of its settings from now on is what the user's own program reads.
    std::vector<std::string> names;
    for (const std::string& entry : given) names.push_back(entry.substr(0, entry.find('=')));
    for (const std::string& name : names) {
        bool stays = false;
        for (const std::string& entry : kept)
            if (entry.compare(0, name.size(), name) == 0 && entry.size() > name.size() && entry[name.size()] == '=')
                stays = true;
        if (!stays && !name.empty()) ::unsetenv(name.c_str());
    }
    for (const std::string& entry : kept) {
        const size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        const std::string name = entry.substr(0, equals);
        const char* now = std::getenv(name.c_str());
        if (!now || entry.compare(equals + 1, std::string::npos, now) != 0)
            ::setenv(name.c_str(), entry.c_str() + equals + 1, 1);
    }
    return true;
}

namespace {

// Whether the calling thread may make entries in the folder `fd` holds: judged by the kernel with
// the thread's file-system identity.
bool mayMakeEntries(int fd) {
    if (::faccessat(fd, "", W_OK | X_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    const std::string held = "/proc/self/fd/" + std::to_string(fd);
    return ::faccessat(AT_FDCWD, held.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace

HostTempFolder hostTempFolder() {
    std::string named;
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"})
        if (const char* value = std::getenv(name)) {
            named = value;
            break;
        }
    HostTempFolder out;
    {
        const ServedIdentity asUser;
        if (!asUser.failed() && !named.empty() && named.front() == '/') {
            core::Descriptor folder(::open(named.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (folder.get() >= 0 && mayMakeEntries(folder.get())) {
                out.path = named;
                out.held = std::move(folder);
            }
        }
    }
    if (out.held.get() < 0) {
        out.path = "/tmp";
        out.held.reset(::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (out.path.back() != '/') out.path += '/';
    return out;
}

bool takeServedIdentityToStart(const ServedAccount& account) noexcept {
    if (!account.sudo) return true;
    // Groups first, then the gid: once the uid is the user's, neither may change any more.
    if (::syscall(kSetGroups, static_cast<long>(account.groups.size()),
                  account.groups.empty() ? nullptr : account.groups.data()) != 0)
        return false;
    if (::syscall(kSetResGid, static_cast<long>(account.gid), static_cast<long>(account.gid),
                  static_cast<long>(account.gid)) != 0)
        return false;
    if (::syscall(kSetResUid, static_cast<long>(account.uid), static_cast<long>(account.uid),
                  static_cast<long>(account.uid)) != 0)
        return false;
    // Nothing of root's is left to take back.
    if (::syscall(kSetResUid, 0L, 0L, 0L) == 0) return false;
    // The user's program starts in a session keyring of its own, made as the user.
    return joinOwnSessionKeyring();
}

bool joinOwnSessionKeyring() noexcept {
    if (::syscall(SYS_keyctl, kJoinSessionKeyring, 0L) >= 0) return true;
    // No keyring to leave: a kernel without keyrings (ENOSYS), or a seccomp profile that refuses
    // keyctl (a container's default answers EPERM or ENOSYS), which then refuses the caller and
    // what it starts any keyring, the host's included.
    return errno == ENOSYS || errno == EPERM;
}

std::vector<std::string> servedProgramEnvironment(std::vector<std::string> environment) {
    const ServedAccount account = servedAccount();
    if (!account.sudo) return environment;
    const std::string name = account.name.empty() ? std::to_string(account.uid) : account.name;
    struct Setting {
        const char* name;
        std::string value;
        bool always;
    };
    std::vector<Setting> settings{{"HOME", account.home, true}, {"USER", name, true}, {"LOGNAME", name, true},
                                  {"SHELL", account.shell, false},
                                  {"MAIL", account.name.empty() ? std::string() : "/var/mail/" + account.name, false}};
    std::vector<bool> placed(settings.size(), false);
    for (size_t i = 0; i < environment.size();) {
        bool removed = false;
        for (size_t k = 0; k < settings.size(); ++k) {
            const size_t n = std::strlen(settings[k].name);
            if (environment[i].compare(0, n, settings[k].name) != 0 || environment[i].size() <= n || environment[i][n] != '=')
                continue;
            // A setting the database cannot answer is the host's no more.
            if (settings[k].value.empty() || placed[k]) {
                environment.erase(environment.begin() + static_cast<std::ptrdiff_t>(i));
                removed = true;
            } else {
                environment[i] = std::string(settings[k].name) + "=" + settings[k].value;
                placed[k] = true;
            }
            break;
        }
        if (!removed) ++i;
    }
    for (size_t k = 0; k < settings.size(); ++k)
        if (!placed[k] && settings[k].always && !settings[k].value.empty())
            environment.push_back(std::string(settings[k].name) + "=" + settings[k].value);
    // The host's temporary folder is often root's own: a program of the user's told to make its
    // files there could make none. It goes without the setting and takes the system's folder, as
    // tempFilesDir passes such a folder over for the page. Every other setting that names places
    // (root's runtime folder, settings, caches, keys, X cookie, agent socket, credential cache, a
    // program folder on PATH) keeps only those the user can reach: the user's program would
    // otherwise look for its own there, or be told of root's.
    const ServedIdentity asUser;
    for (size_t i = 0; i < environment.size();) {
        std::string& entry = environment[i];
        const size_t equals = entry.find('=');
        const std::string name = entry.substr(0, equals);
        bool kept = true;
        if (equals == std::string::npos) {
        } else if (name == "TMPDIR" || name == "TMP" || name == "TEMP" || name == "TEMPDIR") {
            kept = !asUser.failed() &&
                   ::faccessat(AT_FDCWD, entry.c_str() + equals + 1, W_OK | X_OK, AT_EACCESS) == 0;
        } else if (!judgedElsewhere(name)) {
            std::string value = entry.substr(equals + 1);
            kept = !asUser.failed() && keepReachablePlaces(value);
            if (kept) entry = name + "=" + value;
        }
        if (kept)
            ++i;
        else
            environment.erase(environment.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return environment;
}

std::string servedUserRefusal(const std::string& what, int error) {
    if (error != EACCES && error != EPERM) return std::string();
    const ServedAccount account = servedAccount();
    if (!account.sudo) return std::string();
    return "the user the host serves (" + accountName(account.uid) + ") may not " + what + " (" +
           std::strerror(error) + ")";
}

std::vector<MountShown> mountsShowingElsewhere() {
    const list::List<list::MountLine> table = list::mountLines();
    std::vector<MountShown> out;
    for (size_t i = 0; i < table.size(); ++i) {
        const list::MountLine& mount = table[i];
        for (size_t j = 0; j < i; ++j) {
            const list::MountLine& first = table[j];
            if (!(first.device == mount.device) || first.point == mount.point ||
                !list::atOrBelow(mount.root, first.root))
                continue;
            const std::string root(mount.root.data(), mount.root.size());
            const std::string firstRoot(first.root.data(), first.root.size());
            const std::string firstPoint(first.point.data(), first.point.size());
            std::string rest = firstRoot == "/" ? root : root.substr(firstRoot.size());
            std::string shown = firstPoint == "/" ? rest : firstPoint + (rest == "/" ? std::string() : rest);
            if (shown.empty()) shown = "/";
            out.push_back(MountShown{std::string(mount.point.data(), mount.point.size()), shown});
        }
    }
    return out;
}

}  // namespace loader
