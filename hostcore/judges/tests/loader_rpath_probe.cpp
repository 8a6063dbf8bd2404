// Loads the library its argument names, as a page's, from a program with an RPATH of its own
// (see CMakeLists.txt): prints the refusal, or "loaded".
#include "shared_library.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    loader::SharedLibrary library;
    loader::Refusal why;
    if (library.open(argv[1], loader::Naming::Page, RTLD_NOW, &why)) {
        std::puts("loaded");
        return 0;
    }
    std::puts(why.text.c_str());
    return 1;
}
