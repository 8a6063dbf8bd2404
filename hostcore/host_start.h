#pragma once

#include <string>

// What every host does first, before it reads a message: it makes sure the dynamic loader's judge
// is in its process and that programs it starts come from the system's program folders alone.
namespace loader {

// The judge's file, beside each host (the hosts name it, relative to their own folder, in their
// DT_AUDIT entry).
#if defined(__i386__)
inline constexpr const char* kLoaderJudgeFile = "libtandrilaudit32.so";
#else
inline constexpr const char* kLoaderJudgeFile = "libtandrilaudit.so";
#endif

// The folders a host's programs (xdg-open, dbus-launch, ldconfig, whatever GLib starts) are
// looked for in, in PATH's form: the system's own, which only root writes.
inline constexpr const char* kSystemProgramPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Starts a host: false, with the reason on standard error, when the dynamic loader's judge is not
// in the process (the dynamic loader goes on without a judge it cannot load, so the host does
// not); then PATH becomes the system's program folders. Called once, first thing in main().
bool startHost();

// Whether the judge beside the running program is loaded in this process.
bool judgeLoaded();

}  // namespace loader
