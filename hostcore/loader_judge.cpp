// The dynamic loader's judge: every host names this library in its own file (DT_AUDIT), so the
// dynamic loader loads it before anything else and asks it about every file it is about to open in
// the host's process, whoever asks for it: the program's needed names, LD_PRELOAD, GTK's modules,
// GIO's, a vendor library's own dlopen of a plugin beside it. A file that lies in no code folder is
// refused there, before it is opened, and the refusal says which folder the user would list.
//
// The list is the hosts' own (library_folders.cpp, built into this library from the same source),
// taken once when the dynamic loader starts this judge. The dynamic loader calls in here with its
// own state half-made: nothing thrown may leave these functions, and they print with write(2).

#include "library_folders.h"
#include "path_text.h"

#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct List {
    std::vector<loader::CodeFolder> folders;
    std::vector<std::string> notMade;
    bool ready = false;
    // Standard error as the host was started with it (the browser keeps what a host prints there):
    // the hosts park descriptor 2 on /dev/null once they run, and GTK opens its modules after.
    int told = -1;
};

List& list() {
    static List* made = new List();  // never freed: the dynamic loader asks until the very end
    return *made;
}

bool holds(const List& l, const std::string& real) {
    for (const loader::CodeFolder& folder : l.folders)
        if (loader::atOrBelow(real, folder.path)) return true;
    for (const std::string& folder : l.notMade)
        if (loader::atOrBelow(real, folder)) return true;
    return false;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void say(const std::string& text) {
    const std::string line = "tandril: " + text + "\n";
    size_t done = 0;
    while (done < line.size()) {
        const int out = list().told >= 0 ? list().told : STDERR_FILENO;
        const ssize_t n = ::write(out, line.data() + done, line.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// The folder of the object that asked: $ORIGIN, as the dynamic loader reads it.
std::string originOf(uintptr_t* cookie) {
    const auto* map = cookie ? reinterpret_cast<const struct link_map*>(*cookie) : nullptr;
    if (!map || !map->l_name || !map->l_name[0]) return loader::programFolder();
    std::string name = map->l_name;
    if (name.front() != '/') name = core::currentFolder() + "/" + name;
    return folderOf(name);
}

// Whether the dynamic loader may open `name` (absolute or from the current folder, as it opens
// it). One that is not there is let through silently when its folder is on the list (nothing
// to load yet, and no page can make it there), and kept from the loader otherwise.
bool allowed(const std::string& name) {
    const List& l = list();
    std::string absolute = name.front() == '/' ? name : core::currentFolder() + "/" + name;
    std::string real = loader::resolvedPath(absolute, false);
    const bool exists = !real.empty();
    if (!exists) {
        const std::string folder = loader::resolvedPath(folderOf(absolute), true);
        if (folder.empty()) return holds(l, core::lexicallyNormalPath(absolute));
        real = (folder == "/" ? "" : folder) + "/" + absolute.substr(absolute.rfind('/') + 1);
    }
    if (holds(l, real)) return true;
    if (exists) {
        std::string shown = name;
        if (real != name) shown += " (" + real + ")";
        say("the dynamic loader was kept from loading " + shown +
            ": it lies in no folder libraries may be loaded from; list its folder (" + folderOf(real) + ") in " +
            loader::kLibraryDirsSetting + " to load it");
    }
    return false;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) unsigned int la_version(unsigned int version) {
    if (version < 1) return 0;
    try {
        List& l = list();
        l.folders = loader::codeFolders(&l.notMade);
        l.ready = true;
        l.told = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    } catch (...) {
        // Without its list the judge cannot judge: the host sees it missing and does not start.
        return 0;
    }
    return version < LAV_CURRENT ? version : LAV_CURRENT;
}

__attribute__((visibility("default"))) char* la_objsearch(const char* name, uintptr_t* cookie, unsigned int flag) {
    try {
        if (!name || !*name || !list().ready) return nullptr;
        if (flag == LA_SER_ORIG) {
            // A bare name is judged at each folder it is looked for in; a path (with tokens the
            // dynamic loader puts in after this call) is judged here.
            if (!std::strchr(name, '/')) return const_cast<char*>(name);
            const std::string expanded = loader::expandLoaderTokens(name, originOf(cookie));
            if (expanded.empty()) return nullptr;
            return allowed(expanded) ? const_cast<char*>(name) : nullptr;
        }
        return allowed(name) ? const_cast<char*>(name) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

}  // extern "C"
