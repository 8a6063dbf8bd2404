// A program started as a host is, its judge beside it: after startHost() it prints the module
// settings the list reads ("setting<TAB>NAME<TAB>separators<TAB>kind", kind 0 folders, 1 files,
// 2 modules), the code folders its writers keep to ("code<TAB>path"), the loader's and the module
// settings it leaves for what it starts ("child<TAB>NAME=value", "NAME unset"), and, given paths,
// whether each loads ("loaded<TAB>path" or "refused<TAB>path"), or for "write:path", why its
// writers would not write there ("write<TAB>path<TAB>reason", the reason empty when they would),
// or for "run:command", the command run by the shell and waited for ("ran<TAB>command<TAB>status"):
// what changes while a host runs (a mount made after it started).
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "code_folder_list.h"
#include "host_start.h"
#include "library_folders.h"

int main(int argc, char** argv) {
    if (!loader::startHost()) return 1;
    for (const loader::list::ModuleSetting& setting : loader::list::kModuleSettings)
        std::printf("setting\t%s\t%s\t%d\n", setting.name, setting.separators, static_cast<int>(setting.kind));
    for (const loader::CodeFolder& folder : loader::codeFolderTexts()) std::printf("code\t%s\n", folder.path.c_str());
    auto child = [](const char* name) {
        if (const char* value = std::getenv(name))
            std::printf("child\t%s=%s\n", name, value);
        else
            std::printf("child\t%s unset\n", name);
    };
    for (const char* name : {"LD_LIBRARY_PATH", "LD_PRELOAD", "LD_AUDIT"}) child(name);
    for (const loader::list::ModuleSetting& setting : loader::list::kModuleSettings) child(setting.name);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("run:", 0) == 0) {
            std::fflush(stdout);
            const int status = std::system(arg.c_str() + 4);
            std::printf("ran\t%s\t%d\n", arg.c_str() + 4, status);
        } else if (arg.rfind("write:", 0) == 0)
            std::printf("write\t%s\t%s\n", arg.c_str() + 6, loader::libraryFolderRefusal(arg.substr(6)).c_str());
        else
            std::printf("%s\t%s\n", ::dlopen(argv[i], RTLD_NOW) ? "loaded" : "refused", argv[i]);
    }
    return 0;
}
