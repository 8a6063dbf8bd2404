#pragma once
// Redirects the provider's own libraries' imports of the two text
// conversions to the functions the provider library handle resolves.

#include <elf.h>

#include <cstdint>
#include <memory>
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

// Section headers of a 64-bit ELF file open on `fd`, read with positioned
// reads from the file itself. Each answers 0 or an error number: EINVAL when a
// read brings nothing (a file shorter than its headers say), the positioning
// call's error number when it fails. A header found is handed over as a copy.
// The index must be below the file's section count (else EINVAL).
int SectionHeaderByIndex(int fd, unsigned index, std::unique_ptr<Elf64_Shdr>& out);
// The first section of `type`; 0 with no copy when there is none.
int FirstSectionOfType(int fd, uint32_t type, std::unique_ptr<Elf64_Shdr>& out);
// The section named `name` in the section-name table; 0 with no copy when
// there is none.
int SectionHeaderByName(int fd, const char* name, std::unique_ptr<Elf64_Shdr>& out);

// The protection (PROT_* bits) of the mapping holding an address according to
// /proc/self/maps, -1 when none holds it.
int MappingProtection(uintptr_t address);

}  // namespace certreq
