// ELF reading: the dynamic section of a library, as the dynamic loader reads it.
#include "elf_dynamic.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace loader {

namespace {

#if defined(__LP64__)
using Ehdr = Elf64_Ehdr;
using Phdr = Elf64_Phdr;
using Dyn = Elf64_Dyn;
// The header's class must match the word size this code is built for, so a 64-bit build refuses
// 32-bit libraries as NotElf and the reverse.
constexpr unsigned char kClass = ELFCLASS64;
#else
using Ehdr = Elf32_Ehdr;
using Phdr = Elf32_Phdr;
using Dyn = Elf32_Dyn;
constexpr unsigned char kClass = ELFCLASS32;
#endif

// Far above what any linker writes; a file claiming more is not worth reading.
constexpr size_t kMostProgramHeaders = 256;
// Caps the dynamic entries read: with 64-bit entries of 16 bytes each, at most 64 KiB.
constexpr size_t kMostDynamicEntries = 4096;
// Each of the needed, filter and auxiliary lists separately; reaching it makes the whole read
// Malformed rather than truncated.
constexpr size_t kMostNeeded = 256;
// A string from the string table must end within this many bytes, or readString fails.
constexpr size_t kMostNameBytes = 4096;

// Loops because pread may return fewer bytes than asked; end of file (0) or an error fails the
// whole read, so a false return leaves `into` partly filled.
bool readExactly(int fd, void* into, size_t size, uint64_t offset) {
    auto* bytes = static_cast<unsigned char*>(into);
    while (size > 0) {
        const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// [offset, offset + size) lies inside a file of `fileSize` bytes.
bool inside(uint64_t offset, uint64_t size, uint64_t fileSize) { return offset <= fileSize && size <= fileSize - offset; }

// Accepts only ET_DYN files with the ELF magic, this build's class and machine, so ET_EXEC files
// are refused; on an architecture not listed below the machine is compared with itself, so any
// machine passes.
bool readHeader(int fd, Ehdr* header) {
    if (!readExactly(fd, header, sizeof *header, 0)) return false;
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0) return false;
#if defined(__x86_64__)
    constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__i386__)
    constexpr uint16_t kMachine = EM_386;
#elif defined(__aarch64__)
    constexpr uint16_t kMachine = EM_AARCH64;
#else
    const uint16_t kMachine = header->e_machine;
#endif
    return header->e_ident[EI_CLASS] == kClass && header->e_type == ET_DYN && header->e_machine == kMachine;
}

// The file offset of the string table's virtual address: through the loadable segment that holds it.
bool fileOffsetOf(const std::vector<Phdr>& headers, uint64_t address, uint64_t* offset) {
    for (const Phdr& h : headers) {
        // Only PT_LOAD segments map file bytes, and the address must fall within the bytes the
        // file holds (p_filesz, not p_memsz); e.g. p_vaddr 0x1000, p_filesz 0x2000, p_offset 0x800
        // turns address 0x1500 into offset 0xD00.
        if (h.p_type != PT_LOAD || address < h.p_vaddr || address - h.p_vaddr >= h.p_filesz) continue;
        // Refuses a sum that would wrap past 64 bits.
        if (h.p_offset > UINT64_MAX - (address - h.p_vaddr)) return false;
        *offset = static_cast<uint64_t>(h.p_offset) + (address - h.p_vaddr);
        return true;
    }
    return false;
}

// The NUL-ended string at `index` of a string table of `tableSize` bytes at `tableOffset`.
bool readString(int fd, uint64_t tableOffset, uint64_t tableSize, uint64_t index, std::string* out) {
    // An index at or past the table's end names no string.
    if (index >= tableSize) return false;
    const uint64_t room = tableSize - index;
    char buffer[kMostNameBytes];
    // Reads no further than the table's end; e.g. tableSize 100, index 90 reads 10 bytes, and the
    // NUL must lie within them.
    const size_t want = room < sizeof buffer ? static_cast<size_t>(room) : sizeof buffer;
    const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(tableOffset + index));
    if (n <= 0) return false;
    const void* end = std::memchr(buffer, '\0', static_cast<size_t>(n));
    if (!end) return false;
    out->assign(buffer, static_cast<const char*>(end) - buffer);
    return true;
}

// Keeps empty entries: "a::b" gives "a", "", "b", and "" gives one empty entry; readDynamicNames
// drops empties from filter lists but keeps them in searchPath.
std::vector<std::string> splitSearchPath(const std::string& text) {
    std::vector<std::string> entries;
    size_t start = 0;
    while (true) {
        const size_t colon = text.find(':', start);
        entries.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) return entries;
        start = colon + 1;
    }
}

}  // namespace

bool isElfLibrary(int fd) {
    Ehdr header{};
    return readHeader(fd, &header);
}

DynamicRead readDynamicNames(int fd, DynamicNames* names) {
    *names = DynamicNames{};
    Ehdr header{};
    if (!readHeader(fd, &header)) return DynamicRead::NotElf;
    struct stat st {};
    // The file size bounds every offset checked with inside() below.
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return DynamicRead::Malformed;
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);

    // Since e_phnum is at most 256, the product cannot overflow; a header size other than this
    // build's Phdr is refused.
    if (header.e_phentsize != sizeof(Phdr) || header.e_phnum > kMostProgramHeaders ||
        !inside(header.e_phoff, uint64_t{header.e_phnum} * sizeof(Phdr), fileSize))
        return DynamicRead::Malformed;
    std::vector<Phdr> headers(header.e_phnum);
    if (!headers.empty() && !readExactly(fd, headers.data(), headers.size() * sizeof(Phdr), header.e_phoff))
        return DynamicRead::Malformed;
    const Phdr* dynamic = nullptr;
    // Should several PT_DYNAMIC headers appear, the last one is used.
    for (const Phdr& h : headers)
        if (h.p_type == PT_DYNAMIC) dynamic = &h;
    // A library without a dynamic section reads as Read with all names empty.
    if (!dynamic) return DynamicRead::Read;
    if (!inside(dynamic->p_offset, dynamic->p_filesz, fileSize)) return DynamicRead::Malformed;
    // Bytes past the last whole entry are ignored.
    const uint64_t count = dynamic->p_filesz / sizeof(Dyn);
    if (count > kMostDynamicEntries) return DynamicRead::Malformed;
    std::vector<Dyn> entries(static_cast<size_t>(count));
    if (!entries.empty() && !readExactly(fd, entries.data(), entries.size() * sizeof(Dyn), dynamic->p_offset))
        return DynamicRead::Malformed;

    uint64_t strtab = 0, strsz = 0;
    bool haveStrtab = false, haveStrsz = false;
    std::vector<uint64_t> needed, filters, auxiliary;
    int64_t runpath = -1, rpath = -1, soname = -1;
    for (const Dyn& d : entries) {
        // DT_NULL ends the section; entries after it are never looked at.
        if (d.d_tag == DT_NULL) break;
        const uint64_t value = d.d_un.d_val;
        switch (d.d_tag) {
        case DT_STRTAB: strtab = value; haveStrtab = true; break;
        case DT_STRSZ: strsz = value; haveStrsz = true; break;
        case DT_NEEDED:
            if (needed.size() == kMostNeeded) return DynamicRead::Malformed;
            needed.push_back(value);
            break;
        case DT_FILTER:
        case DT_AUXILIARY: {
            std::vector<uint64_t>& list = d.d_tag == DT_FILTER ? filters : auxiliary;
            if (list.size() == kMostNeeded) return DynamicRead::Malformed;
            list.push_back(value);
            break;
        }
        case DT_RUNPATH: runpath = static_cast<int64_t>(value); break;
        case DT_RPATH: rpath = static_cast<int64_t>(value); break;
        case DT_SONAME: soname = static_cast<int64_t>(value); break;
        default: break;
        }
    }
    // With no string referenced, the string table need not be present or valid.
    if (needed.empty() && filters.empty() && auxiliary.empty() && runpath < 0 && rpath < 0 && soname < 0)
        return DynamicRead::Read;
    uint64_t tableOffset = 0;
    // DT_STRTAB holds a virtual address, so it is turned into a file offset through the loadable
    // segments before bounds are checked.
    if (!haveStrtab || !haveStrsz || !fileOffsetOf(headers, strtab, &tableOffset) ||
        !inside(tableOffset, strsz, fileSize))
        return DynamicRead::Malformed;

    auto text = [&](uint64_t index, std::string* out) { return readString(fd, tableOffset, strsz, index, out); };
    for (uint64_t index : needed) {
        std::string name;
        if (!text(index, &name)) return DynamicRead::Malformed;
        names->needed.push_back(std::move(name));
    }
    for (const auto& [indexes, into] : {std::pair<const std::vector<uint64_t>*, std::vector<std::string>*>{&filters, &names->filters},
                                        {&auxiliary, &names->auxiliary}}) {
        for (uint64_t index : *indexes) {
            std::string list;
            // Each filter or auxiliary string is a ':'-separated list, split here with empty names
            // dropped.
            if (!text(index, &list)) return DynamicRead::Malformed;
            for (std::string& name : splitSearchPath(list))
                if (!name.empty()) into->push_back(std::move(name));
        }
    }
    if (soname >= 0 && !text(static_cast<uint64_t>(soname), &names->soname)) return DynamicRead::Malformed;
    // The dynamic loader ignores RPATH when RUNPATH is present.
    const int64_t path = runpath >= 0 ? runpath : rpath;
    if (path >= 0) {
        std::string joined;
        if (!text(static_cast<uint64_t>(path), &joined)) return DynamicRead::Malformed;
        names->searchPath = splitSearchPath(joined);
        // Tells the caller which tag the search path came from.
        names->fromRunpath = runpath >= 0;
    }
    return DynamicRead::Read;
}

}  // namespace loader
