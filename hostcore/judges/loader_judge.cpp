// The loader's judge: the dynamic loader's audit module that refuses code from off the list.
// The dynamic loader's judge: every host names this library in its own file (DT_AUDIT), so the
// dynamic loader loads it before anything else and asks it about every file it is about to open in
// the host's process, whoever asks for it: the program's needed names, LD_PRELOAD, GTK's modules,
// GIO's, a vendor library's own dlopen of a plugin beside it. A file whose folder is no code folder
// is refused there, before it is opened, and the refusal says which folder the user would list.
//
// The list is the hosts' own (code_folder_list.cpp, built into this library from the same source),
// taken when the dynamic loader starts this judge, and again before the next search whenever the
// mount table changed since (a mount made inside a code folder after the host started is judged
// as one made before). A file's folder is judged by identity, as
// the writers judge where they write: it or a folder above it (by "..", as the kernel climbs) is a
// code folder or a folder mounted inside one, whatever name reached it; but nothing below a mount
// there whose content the list cannot tie to a code folder (FUSE, an overlay with a relative layer).
//
// The judge refuses on any error of its own: a path it cannot resolve (no /proc, a current folder
// or a name longer than it reads) is refused, never judged by its text, and when it could not make
// its list (no memory, no /proc) it still answers la_version, so the dynamic loader keeps it, and
// refuses every search: the host then does not start. A search it runs out of memory in is refused
// whatever it worked out, and no name is judged from a copy that came out short.
//
// The judge needs nothing the dynamic loader would have to look up: no C library, no C++ runtime
// (for its own namespace the dynamic loader asks no judge, and would find a libc.so.6 through
// LD_LIBRARY_PATH, perhaps in the folder the host was started in). It makes its own system calls
// (bare_system_calls.cpp), and nothing it does can throw.

#include "bare_calls.h"
#include "bare_system.h"
#include "code_folder_list.h"

#include <link.h>

namespace {

using loader::list::Folder;
using loader::list::List;
using loader::list::Text;
namespace list = loader::list;

constexpr size_t kMostRemembered = 64;  // folders already found inside a code folder
constexpr int kMostDepth = 4096;
constexpr size_t kMostPath = 4096;  // the longest name the judge reads back from the kernel

struct Judge {
    List<bare::Identity> codeFolders;  // those that exist and the folders mounted inside them
    List<Text> folders;                // the same, resolved, as text (for folders that are not there)
    List<Text> notMade;
    List<bare::Identity> inside;  // folders found at or below one of codeFolders
    // Files mounted inside a code folder from a folder that is none: what they show is no code.
    List<bare::Identity> strayMounts;
    // Folders mounted inside a code folder whose content the list cannot tie to folders it reads:
    // nothing below them is code.
    List<bare::Identity> untiedMounts;
    // Standard error as the host was started with it (the browser keeps what a host prints there):
    // the hosts park descriptor 2 on /dev/null once they run, and GTK opens its modules after.
    int told = -1;
};

Judge* judge = nullptr;  // never freed: the dynamic loader asks until the very end
// The mount table, open since before the list was first read: the kernel marks the open file when
// a mount is made, moved or gone, and the list is then taken again. -1 when it could not be opened.
int mountTable = -1;
// The mount table changed and the list could not be taken again: every search is refused until it
// is (memory, say).
bool stale = false;

bool known(const List<bare::Identity>& ids, const bare::Identity& id) {
    for (const bare::Identity& one : ids)
        if (one == id) return true;
    return false;
}

// Whether the text `path` lies at or below a code folder's text (for what does not exist).
bool namedInside(const Text& path) {
    for (const Text& folder : judge->folders)
        if (list::atOrBelow(path, folder)) return true;
    for (const Text& folder : judge->notMade)
        if (list::atOrBelow(path, folder)) return true;
    return false;
}

// Whether the folder `folder` (absolute, resolved) or one above it is a code folder of `judge`, by
// identity.
bool folderInside(Judge* judge, const Text& folder) {
    bare::Identity id;
    if (!bare::identityOf(-1, folder.c_str(), id)) return false;
    if (known(judge->inside, id) || known(judge->codeFolders, id)) return true;
    const bare::Identity start = id;
    int here = bare::openToName(folder.c_str(), true);
    bool found = false;
    for (int depth = 0; here >= 0 && depth < kMostDepth; ++depth) {
        if (!bare::identityOf(here, "", id)) break;
        if (known(judge->codeFolders, id)) {
            found = true;
            break;
        }
        const int up = bare::openFolderAt(here, "..");
        bare::Identity above;
        const bool climbed = up >= 0 && bare::identityOf(up, "", above) && !(above == id);
        bare::closeFile(here);
        here = up;
        if (!climbed) break;  // the root, or nothing above can be examined
    }
    if (here >= 0) bare::closeFile(here);
    if (found && judge->inside.size() < kMostRemembered) judge->inside.push_back(start);
    return found;
}

// Whether the folder `folder` (absolute, resolved) is or lies below a mount whose content the list
// cannot tie to a code folder, climbing by ".." as folderInside does; a climb that cannot be made
// whole counts as one that found it.
bool belowUntied(const Text& folder) {
    if (judge->untiedMounts.empty()) return false;
    int here = bare::openToName(folder.c_str(), true);
    if (here < 0) return true;
    bool found = true;  // until the root is reached
    for (int depth = 0; depth < kMostDepth; ++depth) {
        bare::Identity id;
        if (!bare::identityOf(here, "", id) || known(judge->untiedMounts, id)) break;
        const int up = bare::openFolderAt(here, "..");
        bare::Identity above;
        const bool examined = up >= 0 && bare::identityOf(up, "", above);
        bare::closeFile(here);
        here = up;
        if (!examined) break;
        if (above == id) {
            found = false;
            break;
        }
    }
    if (here >= 0) bare::closeFile(here);
    return found;
}

void say(const Text& text) {
    const Text line = Text("tandril: ") + text + "\n";
    bare::writeAll(judge->told >= 0 ? judge->told : 2, line.data(), line.size());
}

// `name` from the current folder, as the dynamic loader opens it; empty when the current folder
// cannot be read (deeper than the judge reads): nothing is then judged by a guess.
Text absoluteOf(const Text& name) {
    if (name.empty()) return Text();
    if (name.front() == '/') return name;
    const Text here = bare::currentFolder();
    return here.empty() ? Text() : here + "/" + name;
}

// The folder of the object that asked: $ORIGIN, as the dynamic loader reads it; empty when it
// cannot be told.
Text originOf(uintptr_t* cookie) {
    const auto* map = cookie ? reinterpret_cast<const struct link_map*>(*cookie) : nullptr;
    if (!map || !map->l_name || !map->l_name[0]) return list::programFolder();
    const Text copy(map->l_name);
    if (copy.size() != bare::length(map->l_name)) return Text();
    const Text name = absoluteOf(copy);
    return name.empty() ? name : list::folderOf(name);
}

// Whether the dynamic loader may open `name` (absolute or from the current folder, as it opens
// it). One that is not there is let through silently when its folder is on the list (nothing
// to load yet, and no page can make it there), and kept from the loader otherwise.
bool allowed(const Text& name) {
    const Text absolute = absoluteOf(name);
    auto unjudged = [&] {
        say(Text("the dynamic loader was kept from loading ") + name + ": its full path cannot be read, so it cannot be judged");
        return false;
    };
    if (absolute.empty() || absolute.size() >= kMostPath) return unjudged();
    bool unresolved = false;
    Text real = list::resolved(absolute, false, &unresolved);
    const bool exists = !real.empty();
    if (!exists && !unresolved) {
        const Text folder = list::resolved(list::folderOf(absolute), true, &unresolved);
        if (folder.empty() && !unresolved) return namedInside(list::lexicallyNormal(absolute));
        real = (folder.size() == 1 ? Text() : folder) + "/" + absolute.part(absolute.findLast('/') + 1);
    }
    if (unresolved) return unjudged();
    bare::Identity id;
    if (exists && !judge->strayMounts.empty() && bare::identityOf(-1, real.c_str(), id) &&
        known(judge->strayMounts, id)) {
        say(Text("the dynamic loader was kept from loading ") + name +
            ": it is a file mounted inside a folder libraries may be loaded from, from a folder that is none");
        return false;
    }
    if (belowUntied(list::folderOf(real))) {
        if (exists)
            say(Text("the dynamic loader was kept from loading ") + name +
                ": it lies below a mount inside a folder libraries may be loaded from whose content comes from no "
                "such folder (a FUSE or network file system, or an overlay whose layers cannot be read)");
        return false;
    }
    if (folderInside(judge, list::folderOf(real)) || namedInside(real)) return true;
    if (exists) {
        Text shown = name;
        if (real != name) shown += Text(" (") + real + ")";
        say(Text("the dynamic loader was kept from loading ") + shown +
            ": it lies in no folder libraries may be loaded from; list its folder (" + list::folderOf(real) + ") in " +
            loader::kLibraryDirsSetting + " to load it");
    }
    return false;
}

// The list, as the judge keeps it; nullptr when it could not be made whole: no memory, or a folder
// that exists and could not be resolved (no /proc), or no folder of the program.
Judge* made(int told) {
    void* room = bare::take(sizeof(Judge));
    if (!room) return nullptr;
    Judge* out = new (room) Judge();
    bool unresolved = false;
    List<Folder> folders = list::folders(&out->notMade, &unresolved);
    if (unresolved || list::programFolder().empty()) return nullptr;
    for (const Folder& folder : folders) {
        bare::Identity id;
        if (bare::identityOf(-1, folder.path.c_str(), id)) out->codeFolders.push_back(id);
        out->folders.push_back(folder.path);
    }
    const List<list::Mount> mounts = list::mountsInside(folders);
    // A folder mounted inside a code folder is one, and so are an overlay's layers there.
    for (const list::Mount& mount : mounts) {
        bare::Identity id;
        if (mount.untied && bare::identityOf(-1, mount.point.c_str(), id))
            (mount.file ? out->strayMounts : out->untiedMounts).push_back(id);
        if (!mount.file && bare::identityOf(-1, mount.point.c_str(), id)) out->codeFolders.push_back(id);
        for (const Text& layer : mount.layers) {
            const Text real = list::resolved(layer, true, &unresolved);
            if (!real.empty() && bare::identityOf(-1, real.c_str(), id)) {
                out->codeFolders.push_back(id);
                out->folders.push_back(real);
            }
        }
    }
    // A file mounted there shows what its source holds: code only when that lies in a code folder.
    for (const list::Mount& mount : mounts) {
        if (!mount.file) continue;
        const bool coded = !mount.source.empty() && folderInside(out, list::folderOf(mount.source));
        bare::Identity id;
        if (!coded && bare::identityOf(-1, mount.point.c_str(), id)) out->strayMounts.push_back(id);
    }
    if (unresolved || bare::starved()) return nullptr;
    out->told = told;
    return out;
}

// The list taken again after the mount table changed: the old one given back once the new one
// stands; none kept, and every search refused, while it cannot be made.
void takenAgain() {
    Judge* fresh = made(judge ? judge->told : -1);
    if (!fresh) {
        stale = true;
        return;
    }
    if (judge) {
        judge->~Judge();
        bare::give(judge, sizeof(Judge));
    }
    judge = fresh;
    stale = false;
}

#ifdef TANDRIL_JUDGE_STARVED_SEARCH
// A test build: from the search for a name holding $TANDRIL_JUDGE_STARVE_AT on, the judge's memory
// runs out after $TANDRIL_JUDGE_STARVE_BLOCKS more blocks (for that one block alone with
// $TANDRIL_JUDGE_STARVE_ONCE set), as it may in a full system.
void starveForTest(const char* name) {
    static bool started = false;
    const char* at = bare::variable("TANDRIL_JUDGE_STARVE_AT");
    const char* blocks = bare::variable("TANDRIL_JUDGE_STARVE_BLOCKS");
    if (started || !at || !*at || !blocks) return;
    bool holds = false;
    for (const char* c = name; *c && !holds; ++c) {
        size_t i = 0;
        while (at[i] && c[i] == at[i]) ++i;
        holds = !at[i];
    }
    if (!holds) return;
    started = true;
    long count = 0;
    for (const char* d = blocks; *d >= '0' && *d <= '9'; ++d) count = count * 10 + (*d - '0');
    bare::starveAfter(count, bare::variable("TANDRIL_JUDGE_STARVE_ONCE") != nullptr);
}
#endif

// The dynamic loader starts the judge with the program's arguments and environment, before it
// asks la_version.
__attribute__((constructor)) void started(int, char**, char** environment) { bare::keepEnvironment(environment); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) unsigned int la_version(unsigned int version) {
    if (version < 1) return 0;
    // Answered even without a list, or the dynamic loader would go on without a judge: with none,
    // every search is refused. The mount table is opened first, so that no change after the list
    // was read goes unmarked.
    mountTable = bare::openToRead("/proc/self/mountinfo");
    judge = mountTable < 0 ? nullptr : made(bare::duplicate(2));
    return version < LAV_CURRENT ? version : LAV_CURRENT;
}

__attribute__((visibility("default"))) char* la_objsearch(const char* name, uintptr_t* cookie, unsigned int flag) {
    if (!judge) {
        static bool told = false;
        if (!told) {
            static const char line[] = "tandril: the dynamic loader's judge could not make its list of code folders; "
                                       "nothing is loaded\n";
            bare::writeAll(2, line, sizeof line - 1);
            told = true;
        }
        return nullptr;
    }
    if (!name || !*name) return nullptr;
#ifdef TANDRIL_JUDGE_STARVED_SEARCH
    starveForTest(name);
#endif
    // A bare name is judged at each folder it is looked for in; a path (with tokens the dynamic
    // loader puts in after this call) is judged here. Told from the dynamic loader's own text,
    // never from a copy memory may have left short.
    bool slash = false;
    for (const char* c = name; *c; ++c) slash = slash || *c == '/';
    if (flag == LA_SER_ORIG && !slash) return const_cast<char*>(name);
    bare::starved();
    const bare::Mark mark = bare::marked(mountTable);
    if (stale || mark != bare::Mark::Unmarked) {
        // Closed under the judge (a child closing what it inherited): opened anew before the list
        // is read again, so that what changes after is marked.
        if (mark == bare::Mark::Closed || mountTable < 0) mountTable = bare::openToRead("/proc/self/mountinfo");
        if (mountTable < 0)
            stale = true;
        else
            takenAgain();
        if (stale) {
            say(Text("the dynamic loader was kept from loading ") + name +
                ": the mounts changed and the judge could not take its list of code folders again");
            bare::starved();
            return nullptr;
        }
    }
    bool yes = false;
    const Text text(name);
    if (text.size() != bare::length(name)) {
        yes = false;  // no memory for the copy: nothing is judged from part of a name
    } else if (flag == LA_SER_ORIG) {
        const Text expanded = list::expandTokens(text, originOf(cookie));
        yes = !expanded.empty() && allowed(expanded);
    } else {
        yes = allowed(text);
    }
    // Whatever was worked out without the memory it needed is refused.
    if (bare::starved()) return nullptr;
    return yes ? const_cast<char*>(name) : nullptr;
}

}  // extern "C"
