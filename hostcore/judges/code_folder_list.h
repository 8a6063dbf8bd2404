// The code-folder list: the one place the folders code may come from are read.
#pragma once

// The code folders, made in one place: this is the one source of the list, compiled into the
// hosts (library_folders.h gives it to them as std::string) and into the dynamic loader's judge,
// which has no C library (bare_text.h, bare_system.h). Nothing here needs more than those.

#include "bare_text.h"

// Debian's multiarch name of this machine's libraries (the dynamic loader's own folders and the
// ones vendors' packages use carry it).
#if defined(__x86_64__)
#define TANDRIL_TRIPLET "x86_64-linux-gnu"
#elif defined(__i386__)
#define TANDRIL_TRIPLET "i386-linux-gnu"
#elif defined(__aarch64__)
#define TANDRIL_TRIPLET "aarch64-linux-gnu"
#endif

namespace loader {

// What this system's dynamic loader puts for $LIB: Debian's multiarch folder of the machine.
#ifdef TANDRIL_TRIPLET
inline constexpr const char* kLibExpansion = "lib/" TANDRIL_TRIPLET;
#else
inline constexpr const char* kLibExpansion = nullptr;
#endif

// The user's setting: folders, besides the system's library folders, that a library a page names
// may come from. Absolute paths separated by ':'; empty and relative entries count for nothing.
inline constexpr const char* kLibraryDirsSetting = "TANDRIL_LIBRARY_DIRS";

namespace list {

using bare::List;
using bare::Text;

// One code folder. A system folder is one only root puts libraries in.
struct Folder {
    Text path;
    bool system = false;
};

// "." and ".." and repeated slashes taken out by the path's text alone (see core::lexicallyNormalPath).
Text lexicallyNormal(const Text& path);

// The folder part of `path` ("." for a bare name, "/" for one in the root).
Text folderOf(const Text& path);

// True when `path` is `folder` itself or lies below it (both absolute and resolved).
bool atOrBelow(const char* path, size_t pathSize, const char* folder, size_t folderSize);
inline bool atOrBelow(const Text& path, const Text& folder) {
    return atOrBelow(path.data(), path.size(), folder.data(), folder.size());
}

// The length of the token `name` ("ORIGIN") at text[at], just after a '$', as the dynamic loader
// reads it: "$NAME" not followed by a letter, digit or '_', or "${NAME}"; 0 when it is not there.
size_t tokenLength(const Text& text, size_t at, const char* name);

// Where the token `name` first stands in `text` (its '$'), from `from` on; Text::npos when nowhere.
size_t findToken(const Text& text, const char* name, size_t from = 0);

// `text` with $ORIGIN (as `origin`), $LIB and $PLATFORM put in as the dynamic loader puts them;
// empty when one of them has no value here. The one reading of the tokens: the hosts' own loader
// puts them in here too, after refusing the ones it will not follow.
Text expandTokens(const Text& text, const Text& origin);

// The running program's folder (its file's, links resolved); empty when it cannot be read.
Text programFolder();

// The running user's home: HOME when it is an absolute path, else the account's own.
Text homeFolder();

// Where `path` leads, links resolved, read from a descriptor of it; empty when it does not exist
// (or, with `folder`, is no folder), and when it exists but its name cannot be read (no /proc, a
// name longer than a path may be), which *unresolved then tells.
Text resolved(const Text& path, bool folder, bool* unresolved = nullptr);

// The settings of the libraries the hosts and their children load that name where loadable code
// comes from: GIO's, GTK's (its prefix too: a bare GTK_MODULES name is looked for below it),
// GdkPixbuf's, the C library's character set converters, GStreamer's plugins and the helper it
// runs, the OpenGL, EGL and Vulkan loaders' drivers and layers, OpenSSL's providers and engines,
// the helper GIO starts desktop programs through, and the SASL library's mechanisms. Each is a
// loader setting like LD_LIBRARY_PATH: what it names is code.
struct ModuleSetting {
    enum Kind {
        Folders,  // folders, each with whatever lies below it
        Files,    // a file naming modules, or one module
        Modules,  // module names: a bare one is searched for, one with a slash is a file
    };
    const char* name;
    const char* separators;  // between entries; empty: the whole value is one path
    Kind kind;
};
inline constexpr ModuleSetting kModuleSettings[] = {
    {"GIO_EXTRA_MODULES", ":", ModuleSetting::Folders},
    {"GIO_MODULE_DIR", "", ModuleSetting::Folders},
    {"GTK_PATH", ":", ModuleSetting::Folders},
    {"GTK_MODULES", ":", ModuleSetting::Modules},
    {"GTK3_MODULES", ":", ModuleSetting::Modules},
    {"GTK_IM_MODULE_FILE", "", ModuleSetting::Files},
    {"GDK_PIXBUF_MODULE_FILE", "", ModuleSetting::Files},
    {"GDK_PIXBUF_MODULEDIR", "", ModuleSetting::Folders},
    {"GTK_EXE_PREFIX", "", ModuleSetting::Folders},
    {"GCONV_PATH", ":", ModuleSetting::Folders},
    {"GST_PLUGIN_PATH", ":", ModuleSetting::Folders},
    {"GST_PLUGIN_PATH_1_0", ":", ModuleSetting::Folders},
    {"GST_PLUGIN_SYSTEM_PATH", ":", ModuleSetting::Folders},
    {"GST_PLUGIN_SYSTEM_PATH_1_0", ":", ModuleSetting::Folders},
    {"GST_PLUGIN_SCANNER", "", ModuleSetting::Files},
    {"GST_PLUGIN_SCANNER_1_0", "", ModuleSetting::Files},
    {"LIBGL_DRIVERS_PATH", ":", ModuleSetting::Folders},
    {"__EGL_VENDOR_LIBRARY_DIRS", ":", ModuleSetting::Folders},
    {"__EGL_VENDOR_LIBRARY_FILENAMES", ":", ModuleSetting::Files},
    {"VK_ICD_FILENAMES", ":", ModuleSetting::Files},
    {"VK_DRIVER_FILES", ":", ModuleSetting::Files},
    {"VK_LAYER_PATH", ":", ModuleSetting::Folders},
    {"VK_ADD_LAYER_PATH", ":", ModuleSetting::Folders},
    {"OPENSSL_MODULES", "", ModuleSetting::Folders},
    {"OPENSSL_ENGINES", "", ModuleSetting::Folders},
    {"GIO_LAUNCH_DESKTOP", "", ModuleSetting::Files},
    {"SASL_PATH", ":", ModuleSetting::Folders},
};

// The code folders as the list names them (library_folders.h, codeFolderTexts, says which); with
// `moduleSettings` false, without what the module settings name.
List<Folder> folderTexts(bool moduleSettings = true);

// What the module settings alone add to those texts, each once.
List<Text> moduleSettingTexts();

// Those that exist, resolved, each once; the texts of those that do not in *notMade. *unresolved
// tells whether one that exists could not be resolved: such a list is no list.
List<Folder> folders(List<Text>* notMade, bool* unresolved = nullptr, bool moduleSettings = true);

// The paths the absolute pattern `path` names, as glob(3) with no flags finds them for ldconfig's
// "include" lines: '*', '?', bracket sets and '\' quoting in any name, a leading '.' matched only
// by a '.', each folder's matches sorted, only what exists.
List<Text> globbed(const Text& path);

// The dynamic loader's own folders and those /etc/ld.so.conf names, as texts.
List<Text> loaderFolderTexts();

// A mount (/proc/self/mountinfo) at or below one of the code folders. A folder mounted there is a
// code folder by every other name it has; the content of a file mounted there lies at `source`
// (empty when no mount of this process shows it); an overlay shows what its `layers` hold. What a
// mount shows is `untied` when the list cannot tie it to folders it reads: a FUSE file system or
// one another machine serves (its content comes from wherever its server takes it), an overlay
// whose layer list cannot be read or names a layer relatively. Nothing below such a mount is code
// (unless it is mounted on a code folder itself: that one is what the list names). A folder
// mounted anywhere else that shows a code folder or a folder below one (a vendor's plugins bound
// into a home) is a code folder there too (`elsewhere`).
struct Mount {
    Text point;
    bool file = false;
    Text source;
    List<Text> layers;
    bool untied = false;
    bool elsewhere = false;
};
List<Mount> mountsInside(const List<Folder>& folders);

// One line of the mount table (/proc/self/mountinfo), in the order it lists them: the file
// system's device ("major:minor"), the folder of that file system the mount shows (its root),
// where it is mounted, its type and its super options.
struct MountLine {
    Text device;
    Text root;
    Text point;
    Text type;
    Text options;
};
List<MountLine> mountLines();

}  // namespace list
}  // namespace loader
