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

// Starts a host: false, with the reason on standard error, when the dynamic loader's judge is not
// in the process (the dynamic loader goes on without a judge it cannot load, so the host does
// not); then PATH becomes the system's program folders (xdg-open, dbus-launch, ldconfig, whatever
// GLib starts are looked for there alone). Called once, first thing in main().
bool startHost();

// Whether the judge beside the running program is loaded in this process.
bool judgeLoaded();

}  // namespace loader
