// The import-slot redirection. Everything is read from the images the loader
// mapped (program headers and the dynamic section), never from the files on
// disk, and only slots inside the object's loaded segments are written.

#include "crypto/certreq/import_patch.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "crypto/certreq/library.h"
#include "crypto/certreq/provider_kinds.h"
#include "crypto/crypto_api.h"
#include "shared_library.h"

namespace certreq {

namespace {

// The functions redirected; each replacement is looked up under the same name in the primary
// provider library.
const char* const kConversionFunctions[] = {"WideCharToMultiByte", "MultiByteToWideChar"};
// The companion libraries patched when the installed kind is 2; any other kind uses the single
// library below. Both lists are opened from the provider's own folder.
const char* const kKindTwoLibraries[] = {"libcapi10.so", "libcsp.so", "libcapi20.so",
                                         "librdrsup.so"};
const char* const kKindOneLibraries[] = {"libcrypt32.so"};

// Read once and cached; it rounds a slot address down to its page for mprotect.
size_t PageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// A loaded segment's memory range, start included and end excluded, covering p_memsz and so
// zero-filled memory too.
struct Segment {
    uintptr_t start, end;
};

// base is the load bias from dl_iterate_phdr, which turns the file's virtual addresses into
// runtime ones; found tells whether FindObject matched anything.
struct LoadedObject {
    uintptr_t base = 0;
    std::vector<Segment> loads;
    bool found = false;

    // Accepts a range that ends at or before the segment end: with start 0x1000 and end 0x2000,
    // address 0x1ff8 with length 8 passes and length 9 fails. address <= s.end is tested first, so
    // the subtraction cannot wrap.
    bool contains(uintptr_t address, size_t length) const {
        for (const Segment& s : loads)
            if (address >= s.start && address <= s.end && length <= s.end - address) return true;
        return false;
    }
};

// dynamic is the runtime address of the wanted object's dynamic section, taken from its link_map,
// and serves as the key that identifies the object among all loaded ones.
struct Search {
    uintptr_t dynamic;
    LoadedObject* object;
};

// Callback for dl_iterate_phdr: an object matches when its PT_DYNAMIC header, relocated by its
// load bias, lands on the searched address. Returning 1 stops the iteration at the match;
// returning 0 goes on to the next object.
int FindObject(struct dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<Search*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_DYNAMIC && info->dlpi_addr + ph.p_vaddr == search->dynamic) {
            LoadedObject& o = *search->object;
            o.base = info->dlpi_addr;
            for (int j = 0; j < info->dlpi_phnum; ++j) {
                const ElfW(Phdr)& seg = info->dlpi_phdr[j];
                if (seg.p_type == PT_LOAD)
                    o.loads.push_back({info->dlpi_addr + seg.p_vaddr,
                                       info->dlpi_addr + seg.p_vaddr + seg.p_memsz});
            }
            o.found = true;
            return 1;
        }
    }
    return 0;
}

// A dynamic-section address: the loader may have relocated it in place.
uintptr_t DynamicAddress(const LoadedObject& o, uintptr_t value, size_t length) {
    // A value already inside a segment is taken as absolute, otherwise as an offset from the load
    // bias: with base 0x7f0000000000 and value 0x3000, 0x7f0000003000 is tried. The result 0 means
    // neither lies inside and callers treat it as failure.
    if (o.contains(value, length)) return value;
    if (o.contains(o.base + value, length)) return o.base + value;
    return 0;
}

bool WriteSlot(uintptr_t slot, uintptr_t value) {
    int protection = MappingProtection(slot);
    // An unknown mapping or an executable one is never written.
    if (protection < 0 || (protection & PROT_EXEC)) return false;
    if (protection & PROT_WRITE) {
        *reinterpret_cast<volatile uintptr_t*>(slot) = value;
        return true;
    }
    // Read-only after relocation (RELRO): writable only for the write.
    void* page = reinterpret_cast<void*>(slot & ~(PageSize() - 1));
    // The whole page is unprotected; callers pass only pointer-aligned slots, so one slot never
    // straddles two pages.
    if (mprotect(page, PageSize(), PROT_READ | PROT_WRITE) != 0) return false;
    const uintptr_t previous = *reinterpret_cast<volatile uintptr_t*>(slot);
    *reinterpret_cast<volatile uintptr_t*>(slot) = value;
    // The page's protection is restored at once; when that fails the old value is put back, so a
    // false result leaves the slot as it was.
    if (mprotect(page, PageSize(), protection) != 0) {
        *reinterpret_cast<volatile uintptr_t*>(slot) = previous;
        return false;
    }
    return true;
}

}  // namespace

// Scans /proc/self/maps, read whole first, for the line whose range contains the address, from
// included to excluded, and turns its permission letters into PROT_ flags: "r-xp" gives
// PROT_READ|PROT_EXEC. Returns -1 when the file cannot be opened or no line covers the address.
int MappingProtection(uintptr_t address) {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::string text;
    char buffer[8192];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        char* rest = nullptr;
        uintptr_t from = strtoull(line.c_str(), &rest, 16);
        if (!rest || *rest != '-') continue;
        uintptr_t to = strtoull(rest + 1, &rest, 16);
        // At least four characters after the range end (the space and the three r, w, x letters)
        // are required before perms is indexed.
        if (address < from || address >= to || !rest || strlen(rest) < 4) continue;
        const char* perms = rest + 1;
        int protection = 0;
        if (perms[0] == 'r') protection |= PROT_READ;
        if (perms[1] == 'w') protection |= PROT_WRITE;
        if (perms[2] == 'x') protection |= PROT_EXEC;
        return protection;
    }
    return -1;
}

namespace {

// What the dynamic section of a loaded object says about its symbols and relocations; the walk
// stops at the first entry outside the object's own segments.
struct DynamicEntries {
    // Entry sizes default to the native ones and PLT relocations to RELA when the section does not
    // say otherwise.
    uintptr_t symtab = 0, strtab = 0, jmprel = 0, rela = 0, hash = 0, gnuHash = 0;
    size_t strsz = 0, pltrelsz = 0, relasz = 0, syment = sizeof(ElfW(Sym)), relaent = sizeof(ElfW(Rela));
    bool pltIsRela = true;
};

// Every entry is checked to lie inside the object before it is read, so a dynamic section running
// past the loaded segments gives false instead of reading on. Pointer values are stored raw;
// DynamicAddress later decides whether each is absolute or relative.
bool ReadDynamicEntries(const LoadedObject& object, const ElfW(Dyn)* first, DynamicEntries* out) {
    for (const ElfW(Dyn)* d = first;; ++d) {
        if (!object.contains(reinterpret_cast<uintptr_t>(d), sizeof *d)) return false;
        switch (d->d_tag) {
        case DT_NULL: return true;
        case DT_SYMTAB: out->symtab = d->d_un.d_ptr; break;
        case DT_STRTAB: out->strtab = d->d_un.d_ptr; break;
        case DT_STRSZ: out->strsz = d->d_un.d_val; break;
        case DT_SYMENT: out->syment = d->d_un.d_val; break;
        case DT_JMPREL: out->jmprel = d->d_un.d_ptr; break;
        case DT_PLTRELSZ: out->pltrelsz = d->d_un.d_val; break;
        case DT_PLTREL: out->pltIsRela = d->d_un.d_val == DT_RELA; break;
        case DT_RELA: out->rela = d->d_un.d_ptr; break;
        case DT_RELASZ: out->relasz = d->d_un.d_val; break;
        case DT_RELAENT: out->relaent = d->d_un.d_val; break;
        case DT_HASH: out->hash = d->d_un.d_ptr; break;
        case DT_GNU_HASH: out->gnuHash = d->d_un.d_ptr; break;
        default: break;
        }
    }
}

}  // namespace

// Collects every slot in the library that a JUMP_SLOT or GLOB_DAT relocation binds to symbol,
// writes replacement into each, and returns the first slot's value from before the writes. It
// returns 0 when an argument is empty, the object or its tables cannot be found, no slot matches,
// or a write fails.
uintptr_t RewriteImportSlots(void* libraryHandle, const char* symbol, uintptr_t replacement) {
    if (!libraryHandle || !symbol || !*symbol || !replacement) return 0;
    struct link_map* map = nullptr;
    // The link map gives l_ld, the runtime address of the library's dynamic section, which
    // identifies the object in dl_iterate_phdr.
    if (dlinfo(libraryHandle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_ld) return 0;
    LoadedObject object;
    Search search{reinterpret_cast<uintptr_t>(map->l_ld), &object};
    dl_iterate_phdr(FindObject, &search);
    if (!object.found) return 0;

    DynamicEntries dyn;
    if (!ReadDynamicEntries(object, map->l_ld, &dyn)) return 0;
    uintptr_t symtab = dyn.symtab, strtab = dyn.strtab;
    const uintptr_t jmprel = dyn.jmprel, rela = dyn.rela;
    const size_t strsz = dyn.strsz, pltrelsz = dyn.pltrelsz, relasz = dyn.relasz, syment = dyn.syment;
    const size_t relaent = dyn.relaent;
    const bool pltIsRela = dyn.pltIsRela;
    // Only native-size entries are accepted, because the scan below indexes the tables with
    // sizeof.
    if (syment != sizeof(ElfW(Sym)) || relaent != sizeof(ElfW(Rela)) || !strsz) return 0;
    strtab = DynamicAddress(object, strtab, strsz);
    // Only the first symbol is checked here; the symbol count is unknown, so scan checks each
    // symbol it reads on its own.
    symtab = DynamicAddress(object, symtab, syment);
    if (!strtab || !symtab) return 0;

    const size_t nameLength = strlen(symbol);
    std::vector<uintptr_t> slots;
    auto scan = [&](uintptr_t table, size_t size) {
        if (!table || !size) return;
        table = DynamicAddress(object, table, size);
        if (!table) return;
        const auto* entries = reinterpret_cast<const ElfW(Rela)*>(table);
        // The table is read in whole Rela entries; a trailing partial entry is ignored.
        for (size_t i = 0; i < size / sizeof(ElfW(Rela)); ++i) {
            const uint32_t type = ELF64_R_TYPE(entries[i].r_info);
            const uint32_t index = ELF64_R_SYM(entries[i].r_info);
            // Symbol index 0 is the null symbol and never names an import.
            if ((type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) || index == 0) continue;
            const uintptr_t entry = symtab + static_cast<uintptr_t>(index) * sizeof(ElfW(Sym));
            if (!object.contains(entry, sizeof(ElfW(Sym)))) continue;
            const auto* sym = reinterpret_cast<const ElfW(Sym)*>(entry);
            // The name and its terminator must fit before the end of the string table, since
            // memcmp reads nameLength + 1 bytes: with strsz 100 and st_name 90, a 19-character
            // name is skipped because 10 <= 19. Comparing the terminator too keeps a longer name
            // sharing the same prefix from matching.
            if (sym->st_name >= strsz || strsz - sym->st_name <= nameLength) continue;
            const char* name = reinterpret_cast<const char*>(strtab + sym->st_name);
            if (memcmp(name, symbol, nameLength + 1) != 0) continue;
            // r_offset is relative to the load bias.
            const uintptr_t slot = object.base + entries[i].r_offset;
            if (slot % alignof(uintptr_t) || !object.contains(slot, sizeof(uintptr_t))) continue;
            slots.push_back(slot);
        }
    };
    // PLT relocations are scanned only when they are RELA, because scan reads Rela entries; the
    // general RELA table is always scanned.
    if (pltIsRela) scan(jmprel, pltrelsz);
    scan(rela, relasz);
    if (slots.empty()) return 0;

    // Read before any write, so it is the binding the slots held before.
    const uintptr_t previous = *reinterpret_cast<const uintptr_t*>(slots.front());
    for (uintptr_t slot : slots)
        if (!WriteSlot(slot, replacement)) return 0;
    return previous;
}

namespace {

// The number of dynamic symbols, from the hash table the object carries.
size_t DynamicSymbolCount(const LoadedObject& object, uintptr_t hash, uintptr_t gnuHash) {
    // With DT_HASH, its second word, nchain, equals the number of dynamic symbols.
    if (hash) {
        hash = DynamicAddress(object, hash, 2 * sizeof(uint32_t));
        return hash ? reinterpret_cast<const uint32_t*>(hash)[1] : 0;
    }
    gnuHash = gnuHash ? DynamicAddress(object, gnuHash, 4 * sizeof(uint32_t)) : 0;
    if (!gnuHash) return 0;
    const auto* header = reinterpret_cast<const uint32_t*>(gnuHash);
    // A GNU hash table starts with the bucket count, the index of the first hashed symbol and the
    // bloom-filter word count; the buckets follow the bloom words.
    const uint32_t buckets = header[0], offset = header[1], bloomWords = header[2];
    const uintptr_t bucketTable = gnuHash + 4 * sizeof(uint32_t) + size_t(bloomWords) * sizeof(ElfW(Addr));
    if (!object.contains(bucketTable, size_t(buckets) * sizeof(uint32_t))) return 0;
    const auto* bucket = reinterpret_cast<const uint32_t*>(bucketTable);
    uint32_t last = 0;
    for (uint32_t i = 0; i < buckets; ++i) last = std::max(last, bucket[i]);
    // When every bucket starts below the first hashed index (all zero, say), only the unhashed
    // symbols before it exist.
    if (last < offset) return offset;
    const auto* chain = bucket + buckets;
    // The symbols of a chain follow each other, and the last one has the low bit of its chain
    // value set. From the highest bucket start, say 40 with offset 5, chain[35], chain[36] and so
    // on are read; if chain[37] is the first with bit 1, the count is 43.
    for (;; ++last) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(chain + (last - offset));
        // Leaving the object gives 0, which callers treat as having no symbol table.
        if (!object.contains(at, sizeof(uint32_t))) return 0;
        if (*reinterpret_cast<const uint32_t*>(at) & 1) return size_t(last) + 1;
    }
}

}  // namespace

namespace {

// One positioned read of exactly `size` bytes: 0, EINVAL when the file ends
// first, or the failing call's error number.
int ReadAt(int fd, uint64_t offset, void* to, size_t size) {
    // Seeks and then reads, so the file's offset moves; a zero errno is reported as EINVAL so that
    // success and failure never look alike.
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1)) return errno ? errno : EINVAL;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, static_cast<char*>(to) + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno ? errno : EINVAL;
        // End of file before size bytes counts as a malformed file.
        if (n == 0) return EINVAL;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int ReadFileHeader(int fd, Elf64_Ehdr& header) {
    if (int error = ReadAt(fd, 0, &header, sizeof header)) return error;
    // Only 64-bit ELF files whose section headers have the native size are accepted, since
    // ReadSection reads them with sizeof.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shentsize != sizeof(Elf64_Shdr))
        return EINVAL;
    return 0;
}

int ReadSection(int fd, const Elf64_Ehdr& header, unsigned index, Elf64_Shdr& section) {
    // The index is bounded by the header's section count; the offset is e_shoff plus index times
    // 64 bytes.
    if (index >= header.e_shnum) return EINVAL;
    return ReadAt(fd, header.e_shoff + static_cast<uint64_t>(index) * sizeof(Elf64_Shdr), &section, sizeof section);
}

}  // namespace

int SectionHeaderByIndex(int fd, unsigned index, std::unique_ptr<Elf64_Shdr>& out) {
    Elf64_Ehdr header{};
    if (int error = ReadFileHeader(fd, header)) return error;
    Elf64_Shdr section{};
    if (int error = ReadSection(fd, header, index, section)) return error;
    // out is set only on success.
    out = std::make_unique<Elf64_Shdr>(section);
    return 0;
}

// Returns 0 even when no section has the type, and out is then left as it was, so a caller learns
// of the miss only by passing an empty out.
int FirstSectionOfType(int fd, uint32_t type, std::unique_ptr<Elf64_Shdr>& out) {
    Elf64_Ehdr header{};
    if (int error = ReadFileHeader(fd, header)) return error;
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section{};
        if (int error = ReadSection(fd, header, i, section)) return error;
        if (section.sh_type == type) {
            out = std::make_unique<Elf64_Shdr>(section);
            return 0;
        }
    }
    return 0;
}

int SectionHeaderByName(int fd, const char* name, std::unique_ptr<Elf64_Shdr>& out) {
    Elf64_Ehdr header{};
    if (int error = ReadFileHeader(fd, header)) return error;
    Elf64_Shdr names{};
    if (int error = ReadSection(fd, header, header.e_shstrndx, names)) return error;
    // Section names are short; the table itself is capped so a forged size cannot exhaust memory.
    if (names.sh_size == 0 || names.sh_size > (1u << 20)) return EINVAL;
    std::vector<char> table(names.sh_size);
    if (int error = ReadAt(fd, names.sh_offset, table.data(), table.size())) return error;
    // The last byte is forced to zero, so strcmp at any in-range offset stops inside the table.
    table.back() = '\0';
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section{};
        if (int error = ReadSection(fd, header, i, section)) return error;
        if (section.sh_name < table.size() && std::strcmp(&table[section.sh_name], name) == 0) {
            out = std::make_unique<Elf64_Shdr>(section);
            return 0;
        }
    }
    // As in FirstSectionOfType, no section with that name still returns 0 and leaves out
    // unchanged.
    return 0;
}

// Finds the load bias by taking a symbol the object itself defines, resolving it with dlsym and
// subtracting its st_value. Returns 0 with address set, errno from stat, or 1 for any other
// failure.
int LoadAddressFromSymbols(const std::string& path, void* handle, uintptr_t& address) {
    if (!handle || path.empty()) return 1;
    struct link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_ld || !map->l_name) return 1;
    // The file named must be the object the handle holds, not another one.
    struct stat named, loaded;
    if (stat(path.c_str(), &named) != 0) return errno;
    if (stat(map->l_name, &loaded) != 0) return errno;
    // Device and inode together identify the file, so a different path to the same object is still
    // accepted.
    if (named.st_dev != loaded.st_dev || named.st_ino != loaded.st_ino) return 1;

    LoadedObject object;
    Search search{reinterpret_cast<uintptr_t>(map->l_ld), &object};
    dl_iterate_phdr(FindObject, &search);
    if (!object.found) return 1;
    DynamicEntries dyn;
    if (!ReadDynamicEntries(object, map->l_ld, &dyn)) return 1;
    uintptr_t symtab = dyn.symtab, strtab = dyn.strtab;
    const uintptr_t hash = dyn.hash, gnuHash = dyn.gnuHash;
    const size_t strsz = dyn.strsz, syment = dyn.syment;
    if (syment != sizeof(ElfW(Sym)) || !strsz) return 1;
    strtab = DynamicAddress(object, strtab, strsz);
    const size_t count = DynamicSymbolCount(object, hash, gnuHash);
    // Here the count is known, so the whole symbol table is range-checked at once.
    symtab = count ? DynamicAddress(object, symtab, count * sizeof(ElfW(Sym))) : 0;
    if (!strtab || !symtab) return 1;

    const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(symtab);
    const char* names = reinterpret_cast<const char*>(strtab);
    // Walks from the last symbol down to index 1, since index 0 is the null symbol.
    for (size_t i = count; i-- > 1;) {
        const ElfW(Sym)& s = symbols[i];
        const unsigned binding = ELF64_ST_BIND(s.st_info);
        // Only the object's own definitions: an import would give another
        // object's address, a thread-local one no address at all.
        if ((binding != STB_GLOBAL && binding != STB_WEAK) || s.st_shndx == SHN_UNDEF ||
            ELF64_ST_TYPE(s.st_info) == STT_TLS || ELF64_ST_TYPE(s.st_info) == STT_GNU_IFUNC || s.st_value == 0 || s.st_name >= strsz ||
            memchr(names + s.st_name, '\0', strsz - s.st_name) == nullptr)
            continue;
        // The memchr in the condition above has made sure this name ends inside the string table.
        void* resolved = dlsym(handle, names + s.st_name);
        const uintptr_t at = reinterpret_cast<uintptr_t>(resolved);
        // Interposed by an earlier object: not this one's address.
        if (!resolved || !object.contains(at, 1) || at < s.st_value) continue;
        // With resolved 0x7f1234501230 and st_value 0x1230, the bias is 0x7f1234500000.
        address = at - s.st_value;
        return 0;
    }
    return 1;
}

// Opens the companion library at path, keeps it loaded, looks up function in handle (the primary
// provider library) and redirects the companion's imports of symbol to it. False when the
// companion cannot be opened, the function is missing or no slot was rewritten.
bool PatchLibraryImport(const std::string& path, const char* symbol, void* handle,
                        const char* function) {
    loader::SharedLibrary opened;
    if (!handle || !opened.open(path, loader::Naming::Page)) return false;
    // Kept loaded: its slots must keep pointing at live code.
    void* library = opened.release();
    void* replacement = dlsym(handle, function);
    if (!replacement) return false;
    // RewriteImportSlots returns the previous slot value, so any nonzero result means the slots
    // were rewritten; a library that does not import symbol counts as a failure.
    return RewriteImportSlots(library, symbol, reinterpret_cast<uintptr_t>(replacement)) != 0;
}

bool PatchCspConversionImports() {
    Dl_info info{};
    // The provider file is found through the address of its resolved CryptEncodeObject, so
    // ResolveCspFunctionTable must have run first.
    void* encode = reinterpret_cast<void*>(State().fn.CryptEncodeObject);
    if (!encode || !dladdr(encode, &info) || !info.dli_fname) return false;
    // The provider was loaded where it lies: its folder is where that file was judged.
    std::string file = loader::loadedFileName(info.dli_fname);
    size_t slash = file.rfind('/');
    if (slash == std::string::npos) return false;
    // Each companion is judged by the loader as it is opened, its folder with it.
    const std::string folder = file.substr(0, slash + 1);

    // The kind record must already be probed; with kind 2 there are 2 × 4 = 8 patches, with any
    // other kind 2 × 1.
    const bool kindTwo = InstalledKindRecord().Kind() == 2;
    const std::vector<const char*> libraries =
        kindTwo ? std::vector<const char*>(std::begin(kKindTwoLibraries), std::end(kKindTwoLibraries))
                : std::vector<const char*>(std::begin(kKindOneLibraries), std::end(kKindOneLibraries));
    // Every pair is tried, even after a failure.
    bool result = true;
    for (const char* function : kConversionFunctions)
        for (const char* library : libraries)
            result = PatchLibraryImport(folder + library, function, State().primary, function) &&
                     result;
    return result;
}

}  // namespace certreq
