// ELF reading: the dynamic section of a library, as the dynamic loader reads it.
#pragma once

#include <string>
#include <vector>

// What a shared object tells the dynamic loader about the libraries it needs, read from the file
// itself (an open descriptor) without mapping or running any of it. Every count, offset and size
// the file states is checked against the file's size and a fixed limit before it is used: the
// file may be anything a page or a setting names.
namespace loader {

// Whether the file is an ELF shared object of this process's class and machine.
bool isElfLibrary(int fd);

struct DynamicNames {
    std::vector<std::string> needed;      // DT_NEEDED, in the file's order
    std::vector<std::string> searchPath;  // DT_RUNPATH split at ':', or DT_RPATH when there is no RUNPATH
    bool fromRunpath = false;             // searchPath came from DT_RUNPATH
    std::string soname;                   // DT_SONAME, empty when absent
    // Filtees: libraries the dynamic loader loads with this one and looks them up like needed
    // names. DT_FILTER's must load; a DT_AUXILIARY one that is found nowhere is left out.
    std::vector<std::string> filters;    // DT_FILTER, each split at ':'
    std::vector<std::string> auxiliary;  // DT_AUXILIARY, each split at ':'
};

enum class DynamicRead {
    Read,       // *names holds what the file says (nothing when it has no dynamic section)
    NotElf,     // not an ELF shared object of this process's kind: nothing to say about it
    Malformed,  // an ELF shared object whose headers or dynamic section do not hold together
};

DynamicRead readDynamicNames(int fd, DynamicNames* names);

}  // namespace loader
