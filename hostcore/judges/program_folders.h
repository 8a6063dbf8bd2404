// Program folders: where the programs a host starts itself are found.
#pragma once

#include <string>

// The system's program folders: where packages install programs, which only root writes. A host
// starts programs from these alone, and no page writes into them.
namespace loader {

// In the order a program is looked for in them.
inline constexpr const char* kSystemProgramFolders[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                                        "/usr/bin",        "/sbin",           "/bin"};

// The same folders in PATH's form.
inline std::string systemProgramPath() {
    std::string path;
    for (const char* folder : kSystemProgramFolders) path += (path.empty() ? "" : ":") + std::string(folder);
    return path;
}

}  // namespace loader
