// Shared-library loading: the one way page- or platform-named libraries are judged and opened.
#pragma once

#include <dlfcn.h>

#include "library_folders.h"

#include <string>
#include <vector>

namespace loader {

// Who chose a library's path decides what is asked of it. Wherever it was named, a library and
// everything the dynamic loader opens with it must lie in a code folder (library_folders.h).
enum class Naming {
    // A page, or settings text a page hands over: under a system library folder, outside the
    // folders a user named, only root's own files.
    Page,
    // The program itself (the add-in beside its host, a vendor's name built into it).
    Program,
};

// Why a library was not loaded.
struct Refusal {
    enum class Kind {
        None,
        Missing,    // nothing at the path, or a library it needs found nowhere
        Unsafe,     // the path, the file or one of its folders breaks the ownership rules
        Untrusted,  // a library outside the code folders: the setting would allow it
        Unloadable  // judged sound, but the dynamic loader refused it
    };
    Kind kind = Kind::None;
    std::string text;
};

// Why the library at `path` must not be loaded (Kind::None when it may): judged exactly as
// SharedLibrary::open judges it. A file is trusted only when it lies in a code folder and nobody
// but root or the running user could have put code there: an absolute path, a regular file owned
// by root or the running user that group and others cannot write, every folder of its resolved
// path owned by root or the running user and not writable by group or others unless sticky
// (others cannot replace a file they do not own in /tmp). A page-named library under a system
// library folder, outside the folders a user named, must be root's alone: the file and every
// folder of its path owned by root and writable by nobody else, sticky or not. Every other file
// the dynamic loader would open with it is judged by the same rules: its dependencies and filtees,
// found through RPATH, LD_LIBRARY_PATH, RUNPATH (however they climb from $ORIGIN) or a path, then
// in the system's own folders. A folder the dynamic loader looks names up in must be a code folder
// only root or the running user can change, all the way to it; an entry relative to the current
// folder, or naming $PLATFORM, refuses a name looked up through it, and so does a needed path
// relative to the current folder. A needed name or filtee found nowhere refuses the load.
Refusal judgeLibrary(const std::string& path, Naming naming);

// Whether the page is told why a library was refused: for one refused where it lies (outside the
// listed folders, or a file or folder the dynamic loader would open that others could change), and
// for a bare name found nowhere the system's loader looks. Any other path that is no absolute path
// is a setting's mistake and keeps the caller's bare status.
bool tellsThePage(const Refusal& why, const std::string& path);

// Probes a candidate without loading it: the same judgement, and the file is an ELF shared object
// of this process's class and machine.
bool probeLibrary(const std::string& path, Naming naming, Refusal* why = nullptr);

// The file behind a name the dynamic loader reports for a library (dladdr's dli_fname, a link
// map's l_name): libraries are loaded where they lie, so that name leads to it; links resolved.
std::string loadedFileName(const char* loaderName);

// Where the dynamic loader would find the bare `name` for this program (LD_LIBRARY_PATH, then the
// system's own folders as loaderSystemFolders() lists them), looked for in code folders alone; empty with *why when it would be
// found nowhere, or looked for first through an entry that is no code folder (the current folder
// an empty LD_LIBRARY_PATH entry names).
std::string findByName(const std::string& name, Refusal* why = nullptr);

// One opened library, closed when its owner goes. Every library the hosts load by path goes through
// open(): the file is opened once, the open descriptor and the folders of its resolved path are
// judged, and with it every file the dynamic loader would open for it; the library is then loaded
// where it lies, by that resolved path, so its $ORIGIN is its real folder. Always RTLD_NOW: a
// symbol missing anywhere is the load's error, never the end of the process later.
class SharedLibrary {
public:
    SharedLibrary() = default;
    ~SharedLibrary();
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Opens `path` when the rules allow it; otherwise stays closed and says why in *why (the
    // refusal, or what the dynamic loader answered).
    bool open(const std::string& path, Naming naming, int flags = RTLD_LAZY, Refusal* why = nullptr);
    // Opens the library findByName finds for a bare name (or the one already loaded by it), as
    // open() opens a path.
    bool openByName(const std::string& name, Naming naming, int flags = RTLD_NOW, Refusal* why = nullptr);
    // Opens a library of the platform by its bare name through the system's search path. Only
    // for names the program itself holds, never for a name from a page or a setting.
    bool openSystem(const char* name, int flags = RTLD_LAZY, Refusal* why = nullptr);

    bool isOpen() const { return handle_ != nullptr; }
    void* handle() const { return handle_; }
    void* symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }
    void close();
    // Hands the handle to a caller that keeps the library for as long as it decides (a table
    // that must outlive exit handlers, code whose addresses were patched into another library).
    void* release() { void* h = handle_; handle_ = nullptr; return h; }

private:
    bool adopt(void* handle, const std::string& named, Refusal* why);
    void* handle_ = nullptr;
};

}  // namespace loader
