#pragma once
// Redirects the provider's own libraries' imports of the two text
// conversions to the functions the provider library handle resolves.

#include <cstdint>
#include <string>

namespace certreq {

// The whole redirection: both functions in every library of the installed
// kind's list, in the folder of the file defining the provider's
// CryptEncodeObject. True only when every pair was rewritten.
bool PatchCspConversionImports();

// One function in one library: the library (checked like every library we
// load, then opened and kept loaded) gets its slots for `symbol` pointed at
// dlsym(handle, function).
bool PatchLibraryImport(const std::string& path, const char* symbol, void* handle,
                        const char* function);

// Rewrites every jump-slot and global-data slot of a loaded object that
// imports `symbol`, reading the relocations from the mapped image. Answers the
// previous content of the first slot, 0 when nothing was rewritten.
uintptr_t RewriteImportSlots(void* libraryHandle, const char* symbol, uintptr_t replacement);

// The load address of the object `handle` opened, found through its own
// symbols: the last defined global or weak symbol's address (dlsym) less its
// value. `path` must name the file of that very object. Read from the mapped
// image, nothing is written. 0 when found, 1 when not, else an error number
// of reading the file's identity.
int LoadAddressFromSymbols(const std::string& path, void* handle, uintptr_t& address);

// The protection (PROT_* bits) of the mapping holding an address according to
// /proc/self/maps, -1 when none holds it.
int MappingProtection(uintptr_t address);

}  // namespace certreq
