#pragma once

#include <dlfcn.h>

#include "library_folders.h"

#include <string>
#include <vector>

namespace loader {

// Who chose a library's path decides where the library may lie.
enum class Naming {
    // A page, or settings text a page hands over. A page can have the hosts write files of its
    // choosing, so such a library must lie in a system library folder (/lib, /usr/lib,
    // /usr/local/lib, their lib64 forms and what lies below them, /opt and below) or in a folder
    // the setting lists.
    Page,
    // The program itself (the add-in beside its host, a name built into it): any folder that
    // passes the ownership rules.
    Program,
};

// Why a library was not loaded.
struct Refusal {
    enum class Kind {
        None,
        Missing,    // nothing at the path
        Unsafe,     // the path, the file or one of its folders breaks the ownership rules
        Untrusted,  // a page-named library outside the trusted folders: the setting would allow it
        Unloadable  // judged sound, but the dynamic loader refused it
    };
    Kind kind = Kind::None;
    std::string text;
};

// Why the library at `path` must not be loaded (Kind::None when it may): judged exactly as
// SharedLibrary::open judges it. Libraries are named by pages and settings, so a file is trusted
// only when nobody but root or the running user could have put code there: an absolute path, a
// regular file owned by root or the running user that group and others cannot write, every folder
// of its resolved path owned by root or the running user and not writable by group or others
// unless sticky (others cannot replace a file they do not own in /tmp), and for a page-named
// library a place at or below a trusted folder. A page-named library under a system library
// folder, outside the folders the setting lists, must be root's alone: the file and every folder of
// its path owned by root and writable by nobody else, sticky or not. Every other file the dynamic
// loader would open with it is judged by the same rules: what it finds through RPATH, RUNPATH and
// LD_LIBRARY_PATH and what it needs by a path. A folder the dynamic loader looks names up in by
// itself (any search path entry but $ORIGIN and what lies below it) must be one only root or the
// running user can change, all the way to it; an entry relative to the current folder, or naming
// $PLATFORM, and a needed path relative to the current folder are refused.
Refusal judgeLibrary(const std::string& path, Naming naming);

// Whether the page is told why a library was refused: for one refused where it lies (outside the
// listed folders, or a file or folder the dynamic loader would open that others could change). A
// path that is no absolute path is a setting's mistake and keeps the caller's bare status.
bool tellsThePage(const Refusal& why, const std::string& path);

// Probes a candidate without loading it: the same judgement, and the file is an ELF shared object
// of this process's class and machine.
bool probeLibrary(const std::string& path, Naming naming, Refusal* why = nullptr);

// The file behind a name the dynamic loader reports for a library (dladdr's dli_fname, a link
// map's l_name). Libraries this loader opened are known to the dynamic loader by the link in a
// private folder they were loaded through; this gives the path that file was judged under.
std::string loadedFileName(const char* loaderName);

// One opened library, closed when its owner goes. Every library the hosts load by path goes through
// open(): the file is opened once, the open descriptor and the folders of its resolved path are
// judged, and that very descriptor is loaded, so a link or folder turned between the judgement and
// the load changes nothing. The libraries it finds beside it ($ORIGIN) are opened from the folder
// it was judged in and judged the same way; the dynamic loader is then given a private folder
// (the running user's alone) of links to those open descriptors, laid out as the files lie beside
// the library, and loads the library through its link there: its $ORIGIN names that folder, so
// whatever it looks up there is a file judged here, with or without a SONAME, through $LIB, or
// needed in a cycle.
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
