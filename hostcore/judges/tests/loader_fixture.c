/* A library that says which build it is and records every time its code runs: a line with its
 * name is appended to the file LOADER_FIXTURE_MARKER names. Tests count those lines to tell
 * whether a refused file was ever loaded. Built as a chain of libraries that need each other, each
 * level exports LOADER_FIXTURE_EXPORT, which answers the name of the lowest library reached
 * through LOADER_FIXTURE_BELOW: the one the dynamic loader really linked. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void loaded(void) {
    const char* marker = getenv("LOADER_FIXTURE_MARKER");
    if (!marker) return;
    FILE* file = fopen(marker, "a");
    if (!file) return;
    fputs(LOADER_FIXTURE_NAME "\n", file);
    fclose(file);
}

__attribute__((visibility("default"))) const char* loader_fixture_name(void) { return LOADER_FIXTURE_NAME; }

#ifdef LOADER_FIXTURE_EXPORT
#ifdef LOADER_FIXTURE_BELOW
const char* LOADER_FIXTURE_BELOW(void);
__attribute__((visibility("default"))) const char* LOADER_FIXTURE_EXPORT(void) { return LOADER_FIXTURE_BELOW(); }
#else
__attribute__((visibility("default"))) const char* LOADER_FIXTURE_EXPORT(void) { return LOADER_FIXTURE_NAME; }
#endif
#endif
