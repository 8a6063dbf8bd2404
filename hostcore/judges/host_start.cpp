// Host start: the judge in the process, a fixed folder and the loader's settings kept.
#include "host_start.h"

#include "bare_system.h"
#include "library_folders.h"
#include "path_text.h"
#include "program_folders.h"
#include "protected_places.h"
#include "served_user.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>

extern char** environ;

namespace loader {

namespace {

void tell(const std::string& why) {
    const std::string text = "tandril: " + why + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

// The entries of a setting separated by any of `separators`, empty ones included.
std::vector<std::string> entriesOf(const std::string& text, const char* separators) {
    std::vector<std::string> entries(1);
    for (const char c : text) {
        if (std::strchr(separators, c))
            entries.emplace_back();
        else
            entries.back() += c;
    }
    return entries;
}

std::string joined(const std::vector<std::string>& entries) {
    std::string text;
    for (const std::string& entry : entries) text += (text.empty() ? "" : ":") + entry;
    return text;
}

// A library path entry with the dynamic loader's tokens put in as the code folders read them;
// empty when it would be read from the current folder of whoever reads it (an empty or relative
// entry) or a token has no value here.
std::string absoluteEntry(const std::string& entry, const std::string& program) {
    const std::string expanded = expandLoaderTokens(entry, program);
    return !expanded.empty() && expanded.front() == '/' ? expanded : std::string();
}

// The files LD_PRELOAD or LD_AUDIT name that may stay: a bare name is looked for as a needed name
// is (along the library path kept and the system's folders, all code folders); a path is kept,
// its tokens put in, when it is absolute and names a file of the code folders.
std::string keptFiles(const char* text, const char* separators, const std::string& program,
                      const std::function<bool(const std::string&)>& listed) {
    if (!text) return std::string();
    std::vector<std::string> kept;
    for (const std::string& entry : entriesOf(text, separators)) {
        if (entry.empty()) continue;
        if (entry.find('/') == std::string::npos) {
            kept.push_back(entry);
            continue;
        }
        const std::string file = absoluteEntry(entry, program);
        if (!file.empty() && listed(file)) kept.push_back(file);
    }
    return joined(kept);
}

// Whether `path` names a file of the code folders, judged as the dynamic loader's judge judges
// what it opens: where it leads, or for a file not made yet, where its folder leads; and a file
// mounted inside a code folder from a folder that is none is no code, whatever its name. The
// folders are taken once, on the first question, for both ways of asking: with what the module
// settings name (ModuleSettings::Counted), or without it.
class CodeFolderFiles {
public:
    bool operator()(const std::string& path, ModuleSettings modules) {
        if (!taken_) take();
        const bool counted = modules == ModuleSettings::Counted;
        std::string real = resolvedPath(path, false);
        if (real.empty()) {
            const size_t slash = path.rfind('/');
            const std::string folder = resolvedPath(slash == 0 ? "/" : path.substr(0, slash), true);
            real = folder.empty() ? core::lexicallyNormalPath(path)
                                  : (folder == "/" ? "" : folder) + path.substr(slash);
        }
        if (!listed(real, counted)) return false;
        for (const std::string& untied : untied_)
            if (atOrBelow(real, untied)) return false;
        struct stat st {};
        if (!strayMounts_.empty() && ::stat(real.c_str(), &st) == 0)
            for (const StrayMount& mount : strayMounts_)
                if (mount.dev == st.st_dev && mount.ino == st.st_ino && (counted ? mount.counted : mount.left))
                    return false;
        return true;
    }

private:
    static bool below(const std::string& real, const std::vector<std::string>& folders) {
        for (const std::string& folder : folders)
            if (atOrBelow(real, folder)) return true;
        return false;
    }
    bool listed(const std::string& real, bool counted) const {
        return below(real, folders_) || below(real, notMade_) ||
               (counted && (below(real, moduleFolders_) || below(real, moduleNotMade_)));
    }

    void take() {
        taken_ = true;
        list::List<list::Folder> all;
        auto keep = [&](const std::string& real, std::vector<std::string>& into) {
            into.push_back(real);
            all.push_back(list::Folder{list::Text(real.data(), real.size()), false});
        };
        for (CodeFolder& folder : codeFolders(&notMade_, ModuleSettings::Left)) keep(folder.path, folders_);
        for (const list::Text& text : list::moduleSettingTexts()) {
            const std::string given(text.data(), text.size());
            const std::string real = resolvedPath(given, true);
            if (!real.empty()) {
                keep(real, moduleFolders_);
            } else {
                const list::Text normal = list::lexicallyNormal(text);
                moduleNotMade_.emplace_back(normal.data(), normal.size());
            }
        }
        for (const list::Mount& mount : list::mountsInside(all)) {
            if (mount.untied && !mount.file) untied_.emplace_back(mount.point.data(), mount.point.size());
            if (!mount.file) continue;
            std::string folder;
            if (!mount.source.empty()) {
                const std::string source(mount.source.data(), mount.source.size());
                folder = resolvedPath(source.substr(0, std::max<size_t>(source.rfind('/'), 1)), true);
            }
            StrayMount stray;
            stray.left = mount.untied || folder.empty() || !listed(folder, false);
            stray.counted = mount.untied || folder.empty() || !listed(folder, true);
            if (!stray.counted && !stray.left) continue;
            struct stat st {};
            if (::stat(mount.point.c_str(), &st) != 0) continue;
            stray.dev = st.st_dev;
            stray.ino = st.st_ino;
            strayMounts_.push_back(stray);
        }
    }

    bool taken_ = false;
    std::vector<std::string> folders_, notMade_;              // without the module settings
    std::vector<std::string> moduleFolders_, moduleNotMade_;  // what they add
    // What a file mounted inside a code folder from a folder that is none shows, by identity, and
    // for which way of asking its source lies in no code folder.
    struct StrayMount {
        dev_t dev = 0;
        ino_t ino = 0;
        bool left = false;
        bool counted = false;
    };
    std::vector<StrayMount> strayMounts_;
    // Folders mounted inside a code folder whose content the list cannot tie to one: no code below.
    std::vector<std::string> untied_;
};

// Sets `name` to `value` (unset when empty) where it differs from `given`.
void setSetting(const char* name, const char* given, const std::string& value) {
    if (value.empty()) {
        if (given) ::unsetenv(name);
    } else if (!given || value != given) {
        ::setenv(name, value.c_str(), 1);
    }
}

// The settings setForTheHostAlone() changed, each as the host was given it (none: unset).
std::vector<std::pair<std::string, std::optional<std::string>>> g_givenSettings;

// The entries of the session bus address `address` (null: none named) the D-Bus libraries connect
// to without starting anything: unix:, tcp: and nonce-tcp: ones. unixexec: starts the program it
// names; autolaunch: (what both libraries take when no address is named) starts dbus-launch, which
// takes the address from the display, where any program showing windows on it may have put one
// (libdbus then opens it, unixexec: too), or else starts a bus daemon that outlives the host;
// launchd: asks another program.
std::string connectingBusAddresses(const char* address) {
    std::string kept;
    if (!address) return kept;
    for (const std::string& entry : entriesOf(address, ";"))
        for (const char* transport : {"unix:", "tcp:", "nonce-tcp:"})
            if (entry.rfind(transport, 0) == 0) kept += (kept.empty() ? "" : ";") + entry;
    return kept;
}

// A root host's toolkit and its libraries take the session bus, and the accessibility bus address
// that bus announces, from the address given: under root, only what connects to a bus stays for
// the host's own use, and with none left the host names a bus no transport serves, so its questions
// start nothing and go without the session bus. What the host starts gets the address given back.
void startNoBusAsRoot() {
    if (::geteuid() != 0) return;
    const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string kept = connectingBusAddresses(given);
    if (given && kept == given) return;
    setForTheHostAlone("DBUS_SESSION_BUS_ADDRESS", kept.empty() ? kNoSessionBus : kept.c_str());
}

// The soft descriptor limit the host was given, when raiseDescriptorLimit() raised it.
bool g_limitRaised = false;
struct rlimit g_givenLimit {};

}  // namespace

void setForTheHostAlone(const char* name, const char* value) {
    const bool kept = std::any_of(g_givenSettings.begin(), g_givenSettings.end(),
                                  [&](const auto& setting) { return setting.first == name; });
    if (!kept) {
        const char* given = std::getenv(name);
        g_givenSettings.emplace_back(name, given ? std::optional<std::string>(given) : std::nullopt);
    }
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

void raiseDescriptorLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    g_givenLimit = limit;
    limit.rlim_cur = limit.rlim_max;
    g_limitRaised = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

void giveBackDescriptorLimit() noexcept {
    if (g_limitRaised) ::setrlimit(RLIMIT_NOFILE, &g_givenLimit);
}

bool judgeLoaded() {
    const std::string folder = programFolder();
    if (folder.empty()) return false;
    const std::string judge = core::realPath(folder + "/" + kLoaderJudgeFile);
    if (judge.empty()) return false;
    // The kernel's list of what is mapped: the judge lives in a namespace of its own, which the
    // dynamic loader's lists of the program's libraries do not show.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const size_t slash = line.find('/');
        if (slash != std::string::npos && line.compare(slash, std::string::npos, judge) == 0) return true;
    }
    return false;
}

std::string keptProgramPath(const char* path) {
    if (!path || !*path) return std::string();
    std::vector<std::string> folders;
    for (const std::string& entry : entriesOf(path, ":")) {
        // An empty or relative entry names whatever folder a shell stands in when it looks: no
        // fixed folder, and never the one the host happened to be started in.
        if (!entry.empty() && entry.front() == '/') folders.push_back(entry);
    }
    return joined(folders);
}

LoaderSettings keptLoaderSettings(const char* libraryPath, const char* preload, const char* audit,
                                  const std::string& program,
                                  const std::function<bool(const std::string&)>& listed) {
    LoaderSettings kept;
    if (libraryPath) {
        std::vector<std::string> folders;
        for (const std::string& entry : entriesOf(libraryPath, ":;"))
            if (std::string folder = absoluteEntry(entry, program); !folder.empty()) folders.push_back(folder);
        kept.libraryPath = joined(folders);
    }
    // As the dynamic loader splits them.
    kept.preload = keptFiles(preload, " \t\n:", program, listed);
    kept.audit = keptFiles(audit, ":", program, listed);
    return kept;
}

std::string keptModuleSetting(const char* name, const char* value,
                              const std::function<bool(const std::string&)>& listed) {
    if (!value) return std::string();
    for (const list::ModuleSetting& setting : list::kModuleSettings) {
        if (std::strcmp(setting.name, name) != 0) continue;
        const std::vector<std::string> entries =
            *setting.separators ? entriesOf(value, setting.separators) : std::vector<std::string>{value};
        std::string kept;
        for (const std::string& entry : entries) {
            if (entry.empty()) continue;
            const bool bare = entry.find('/') == std::string::npos;
            // A bare module name is searched for along the folders kept; a relative path would be
            // read from whatever folder the program is in.
            if (!(setting.kind == list::ModuleSetting::Modules && bare) && (entry.front() != '/' || !listed(entry)))
                continue;
            if (!kept.empty()) kept += setting.separators[0];
            kept += entry;
        }
        return kept;
    }
    return std::string();
}

namespace {

int g_browserInput = STDIN_FILENO;

void takeBrowserInput() {
    const int input = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    if (input < 0) return;
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDIN_FILENO) != STDIN_FILENO) {
        if (null >= 0) ::close(null);
        ::close(input);
        return;
    }
    ::close(null);
    g_browserInput = input;
}

}  // namespace

int browserInput() { return g_browserInput; }

bool startHost() {
    takeBrowserInput();
    if (!judgeLoaded()) {
        tell(std::string("the dynamic loader's judge (") + kLoaderJudgeFile +
             ") is not loaded beside this program; it does not start without it");
        return false;
    }
    // A write past the user's file-size limit (ulimit -f) fails with its reason like a full disk
    // and the request says so, the host answering on; by default the signal would end the host
    // with a part of a file written. What the host starts gets the default back (runApp's and the
    // opener's children start with every signal at its default).
    ::signal(SIGXFSZ, SIG_IGN);
    keepStartingProgramPath(keptProgramPath(std::getenv("PATH")).c_str());
    ::setenv("PATH", systemProgramPath().c_str(), 1);

    // From here the code folders are read from the environment the host was started with (as its
    // dynamic loader and judge read it), whatever is changed below for what the host starts.
    ::setenv(bare::kStartedMark, "1", 1);
    // Taken now, as the host and before any act: under sudo a request acts as a user who may not
    // read a root process's started environment.
    (void)loaderLibraryPath();
    const char* libraryPath = std::getenv("LD_LIBRARY_PATH");
    const char* preload = std::getenv("LD_PRELOAD");
    const char* audit = std::getenv("LD_AUDIT");
    // The code folders as the settings given make them, the list the judge took.
    CodeFolderFiles files;
    const LoaderSettings kept = keptLoaderSettings(libraryPath, preload, audit, programFolder(), [&](const std::string& path) {
        return files(path, ModuleSettings::Counted);
    });
    setSetting("LD_LIBRARY_PATH", libraryPath, kept.libraryPath);
    setSetting("LD_PRELOAD", preload, kept.preload);
    setSetting("LD_AUDIT", audit, kept.audit);
    // What the host starts has no judge: it takes modules only from the code folders the module
    // settings do not make so themselves.
    const auto listedElsewhere = [&](const std::string& path) { return files(path, ModuleSettings::Left); };
    for (const list::ModuleSetting& setting : list::kModuleSettings) {
        const char* given = std::getenv(setting.name);
        setSetting(setting.name, given, keptModuleSetting(setting.name, given, listedElsewhere));
    }

    startNoBusAsRoot();

    if (::chdir(kFixedFolder) != 0) {
        tell(std::string("the host cannot make ") + kFixedFolder + " its current folder (" + std::strerror(errno) +
             "); it does not start");
        return false;
    }
    return true;
}

const char* loaderLibraryPath() { return bare::variable("LD_LIBRARY_PATH"); }

std::vector<std::string> userProgramEnvironment() {
    const std::string path = startingProgramPath();
    std::vector<std::string> environment;
    const auto changedForTheHost = [](const char* entry) {
        for (const auto& setting : g_givenSettings)
            if (std::strncmp(entry, setting.first.c_str(), setting.first.size()) == 0 && entry[setting.first.size()] == '=')
                return true;
        return false;
    };
    for (char** entry = environ; entry && *entry; ++entry) {
        if (!path.empty() && std::strncmp(*entry, "PATH=", 5) == 0) continue;
        // The program runs as the user: it finds, or starts, the user's own buses.
        if (changedForTheHost(*entry)) continue;
        environment.emplace_back(*entry);
    }
    if (!path.empty()) environment.push_back("PATH=" + path);
    for (const auto& setting : g_givenSettings)
        if (setting.second) environment.push_back(setting.first + "=" + *setting.second);
    return servedProgramEnvironment(std::move(environment));
}

}  // namespace loader
