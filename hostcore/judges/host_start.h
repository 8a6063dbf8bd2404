// Host start: the judge in the process, a fixed folder and the loader's settings kept.
#pragma once

#include <functional>
#include <string>
#include <vector>

// What every host does first, before it reads a message: it makes sure the dynamic loader's judge
// is in its process, that programs it starts come from the system's program folders alone, and
// that whatever it or its libraries start (the opener, GLib's dbus-launch, a vendor library's
// helper) carries the code folders' rules with it.
namespace loader {

// The judge's file, beside each host (the hosts name it, relative to their own folder, in their
// DT_AUDIT entry).
#if defined(__i386__)
inline constexpr const char* kLoaderJudgeFile = "libtandrilaudit32.so";
#else
inline constexpr const char* kLoaderJudgeFile = "libtandrilaudit.so";
#endif

// The current folder of a started host and so of everything it starts. A browser starts a host
// wherever it happens to run, perhaps a folder a page can have a host write, and the dynamic
// loader (an empty or relative LD_LIBRARY_PATH entry), a shell (a relative PATH entry) and many
// programs take files from their current folder. Only root writes here.
inline constexpr const char* kFixedFolder = "/";

// The session bus address a root host gives its own toolkit when the session named none, or only
// addresses that start a program: a transport nothing serves, so the D-Bus libraries connect to
// nothing and start nothing.
inline constexpr const char* kNoSessionBus = "disabled:";

// Starts a host: false, with the reason on standard error, when the dynamic loader's judge is not
// in the process (the dynamic loader goes on without a judge it cannot load, so the host does
// not). Then, for the host's own lookups and for every program started from its process:
//  - the PATH it was given is kept (startingProgramPath()) without its relative and empty
//    entries, and PATH becomes the system's program folders;
//  - the dynamic loader's settings become what the code folders read of them: LD_LIBRARY_PATH's
//    tokens put in as for the host ($ORIGIN its own folder), its empty and relative entries
//    dropped; LD_PRELOAD and LD_AUDIT keep only what names a file of the code folders (a file
//    mounted inside one from a folder that is none is none, as the judge has it);
//  - the libraries' module settings (list::kModuleSettings) keep only what names a file or folder
//    of the code folders the other settings make (keptModuleSetting());
//  - the code folders are read from here on from the environment the host was started with;
//  - run as root (under sudo or not), DBUS_SESSION_BUS_ADDRESS keeps only its unix:, tcp: and
//    nonce-tcp: entries, and becomes kNoSessionBus with none left (none named, autolaunch:,
//    unixexec:), so that nothing the toolkit asks of the session bus starts a program as root or
//    opens an address the display names; what the host starts gets back what was given
//    (userProgramEnvironment());
//  - the browser's channel in leaves standard input for a descriptor of its own (browserInput());
//  - the current folder becomes kFixedFolder;
//  - SIGXFSZ is ignored: a write past the file-size limit fails (EFBIG) as a full disk does.
// Called once, first thing in main(), before any other thread runs.
bool startHost();

// The descriptor the browser's messages come in on. startHost() moves them off standard input onto
// a descriptor above 2 that is closed on exec, and puts /dev/null in its place: whatever the host
// or code in it starts (a program, an add-in's helper) inherits the standard streams, and must
// read none of the page's messages (MsgWriter takes the channel out off standard output so).
// Standard input (0) in a process that has not called startHost().
int browserInput();

// Whether the judge beside the running program is loaded in this process.
bool judgeLoaded();

// LD_LIBRARY_PATH as this process's dynamic loader read it when the process started (null:
// unset). startHost() changes the variable for what the host starts, while the dynamic loader goes
// on searching what it read: the host's own emulation of its search follows this.
const char* loaderLibraryPath();

// The environment of a program the user chose to start, and of the opener that hands a document
// to the user's application: the host's own, with the PATH the host was started with in place of
// the system's program folders (those are for the host's own lookups, not the user's programs';
// they stay when the host was given no PATH), and under sudo the served user's home and names
// (servedProgramEnvironment()). "NAME=value" texts.
std::vector<std::string> userProgramEnvironment();

// Sets `name` to `value` (unset when null) for the host and the libraries in its process alone:
// what the host starts (userProgramEnvironment()) gets the setting as the host was given it. Not
// for a setting PATH or servedProgramEnvironment() decides.
void setForTheHostAlone(const char* name, const char* value);

// Raises the soft limit on open descriptors to the hard one: a call holds open one descriptor for
// each folder it judges. The limit the host was given is kept for what it starts.
void raiseDescriptorLimit();

// In a child between fork and execve (only a system call): the descriptor limit the host was
// given, before raiseDescriptorLimit() raised it. A program started with the raised one could
// hand select() a descriptor past what it can watch.
void giveBackDescriptorLimit() noexcept;

// The dynamic loader's settings as startHost() leaves them, from their values as given (null:
// unset), `program` being the host's folder ($ORIGIN) and `listed` telling whether an absolute
// path names a file of the code folders. An empty value means the setting is unset.
struct LoaderSettings {
    std::string libraryPath;
    std::string preload;
    std::string audit;
};
LoaderSettings keptLoaderSettings(const char* libraryPath, const char* preload, const char* audit,
                                  const std::string& program,
                                  const std::function<bool(const std::string&)>& listed);

// The module setting `name` as startHost() leaves it for what the host starts, from its `value`
// as given (null: unset): bare module names, and absolute paths `listed` says are of the code
// folders; empty when nothing is left (the setting is then unset).
std::string keptModuleSetting(const char* name, const char* value,
                              const std::function<bool(const std::string&)>& listed);

// PATH as startHost() keeps it: its absolute entries; relative and empty ones, which name no fixed
// folder, are dropped; a PATH that is unset or empty names no folder.
std::string keptProgramPath(const char* path);

}  // namespace loader
