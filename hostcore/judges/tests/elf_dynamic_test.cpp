/*
 * Tests loader::readDynamicNames and loader::isElfLibrary. Against fixture libraries it checks the
 * needed names, the search path, whether that came from RUNPATH, and the soname. Then it copies
 * one fixture, spoils a single header field in memory, and checks that each spoiled file is
 * reported Malformed or NotElf with no needed names. The ELF types follow the build's word size,
 * matching this machine's class.
 */
#include "elf_dynamic.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

#if defined(__LP64__)
using Ehdr = Elf64_Ehdr;
using Phdr = Elf64_Phdr;
using Dyn = Elf64_Dyn;
#else
using Ehdr = Elf32_Ehdr;
using Phdr = Elf32_Phdr;
using Dyn = Elf32_Dyn;
#endif

using loader::DynamicNames;
using loader::DynamicRead;

std::vector<unsigned char> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `bytes` to a file of its own and reads its dynamic names back.
DynamicRead readBytes(const std::vector<unsigned char>& bytes, DynamicNames* names) {
    // The file is unlinked at once, so it lives only as long as its descriptor and nothing stays
    // in /tmp whatever a case does.
    char name[] = "/tmp/elf-dynamic-test-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::unlink(name);
    // A failed write is recorded but not fatal, so even a short file still reaches
    // readDynamicNames.
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const DynamicRead read = loader::readDynamicNames(fd, names);
    ::close(fd);
    return read;
}

// A well-formed library's headers and dynamic entries, patched in place by the cases below.
struct Image {
    // These are the whole fixture's bytes; the accessors below cast into them in place, so an edit
    // through a returned pointer changes the image itself.
    std::vector<unsigned char> bytes;
    Ehdr* header() { return reinterpret_cast<Ehdr*>(bytes.data()); }
    // Answers the first program header of `type`, or nullptr. It reads e_phoff and e_phnum as they
    // stand, so the cases call it only before spoiling those fields.
    Phdr* program(Elf64_Word type) {
        auto* headers = reinterpret_cast<Phdr*>(bytes.data() + header()->e_phoff);
        for (unsigned i = 0; i < header()->e_phnum; ++i)
            if (headers[i].p_type == type) return &headers[i];
        return nullptr;
    }
    Dyn* entry(int64_t tag) {
        // Walks the dynamic entries from PT_DYNAMIC's file offset up to DT_NULL, so the image must
        // still hold both.
        auto* d = reinterpret_cast<Dyn*>(bytes.data() + program(PT_DYNAMIC)->p_offset);
        for (; d->d_tag != DT_NULL; ++d)
            if (d->d_tag == tag) return d;
        return nullptr;
    }
};

TEST(ReadDynamicNames, WhatTheLinkerWrote) {
    struct Case {
        const char* path;
        std::vector<std::string> needed;  // the libraries of this build's own, besides libc's
        std::vector<std::string> searchPath;
        bool fromRunpath;
        std::string soname;
    };
    // NEEDS_FIXTURE and NEEDS_RPATH_FIXTURE differ only in fromRunpath: the same $ORIGIN, read
    // from the other kind of entry.
    const Case cases[] = {
        {NEEDS_FIXTURE, {"libloader_mid.so"}, {"$ORIGIN"}, true, ""},
        {MID_FIXTURE, {"libloader_dep.so"}, {"$ORIGIN"}, true, "libloader_mid.so"},
        {NEEDS_RPATH_FIXTURE, {"libloader_mid.so"}, {"$ORIGIN"}, false, ""},
        {MID_BARE_FIXTURE, {"libloader_dep.so"}, {}, false, "libloader_mid.so"},
        {DEP_ACCEPTED_FIXTURE, {}, {}, false, "libloader_dep.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        DynamicNames names;
        const int fd = ::open(c.path, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(loader::readDynamicNames(fd, &names), DynamicRead::Read);
        EXPECT_TRUE(loader::isElfLibrary(fd));
        ::close(fd);
        std::vector<std::string> own;
        // Only this build's libraries are compared. rfind at 0 is a prefix test, and the C
        // library's names differ from system to system.
        for (const std::string& n : names.needed)
            if (n.rfind("libloader_", 0) == 0) own.push_back(n);
        EXPECT_EQ(own, c.needed);
        EXPECT_EQ(names.searchPath, c.searchPath);
        EXPECT_EQ(names.fromRunpath, c.fromRunpath);
        EXPECT_EQ(names.soname, c.soname);
    }
}

// Files whose headers point outside themselves or claim absurd sizes are reported, never read
// past their end; files that are not ELF libraries of this machine have nothing to say.
TEST(ReadDynamicNames, MalformedAndForeignFiles) {
    // Each case starts from a fresh copy of this image, so no spoil carries over into the next
    // case.
    const Image good{bytesOf(MID_FIXTURE)};
    ASSERT_GT(good.bytes.size(), sizeof(Ehdr));
    struct Case {
        const char* what;
        std::function<void(Image&)> spoil;
        DynamicRead expected;
    };
    // For example, "needed name past the table" sets the DT_NEEDED offset equal to DT_STRSZ, one
    // past the last byte. "another class" XORs EI_CLASS with 1^2 = 3, turning 1 into 2 or 2 into
    // 1.
    const Case cases[] = {
        {"unchanged", [](Image&) {}, DynamicRead::Read},
        {"program headers past the end", [](Image& i) { i.header()->e_phoff = i.bytes.size() - 8; }, DynamicRead::Malformed},
        {"absurd program header count", [](Image& i) { i.header()->e_phnum = 0xffff; }, DynamicRead::Malformed},
        {"program header size of another kind", [](Image& i) { i.header()->e_phentsize = sizeof(Phdr) + 8; },
         DynamicRead::Malformed},
        {"dynamic section past the end", [](Image& i) { i.program(PT_DYNAMIC)->p_offset = i.bytes.size(); },
         DynamicRead::Malformed},
        {"dynamic section larger than the file", [](Image& i) { i.program(PT_DYNAMIC)->p_filesz = ~0u; },
         DynamicRead::Malformed},
        {"string table larger than the file", [](Image& i) { i.entry(DT_STRSZ)->d_un.d_val = i.bytes.size(); },
         DynamicRead::Malformed},
        {"string table outside every segment", [](Image& i) { i.entry(DT_STRTAB)->d_un.d_val = ~0u - 16; },
         DynamicRead::Malformed},
        {"needed name past the table", [](Image& i) { i.entry(DT_NEEDED)->d_un.d_val = i.entry(DT_STRSZ)->d_un.d_val; },
         DynamicRead::Malformed},
        {"needed name without its end",
         [](Image& i) {
             // The table stops inside the name: no NUL within it.
             i.entry(DT_STRSZ)->d_un.d_val = i.entry(DT_NEEDED)->d_un.d_val + 3;
         },
         DynamicRead::Malformed},
        {"no string table", [](Image& i) { i.entry(DT_STRTAB)->d_tag = DT_DEBUG; }, DynamicRead::Malformed},
        {"cut after the headers", [](Image& i) { i.bytes.resize(i.header()->e_phoff + 8); }, DynamicRead::Malformed},
        {"another class", [](Image& i) { i.header()->e_ident[EI_CLASS] ^= ELFCLASS32 ^ ELFCLASS64; }, DynamicRead::NotElf},
        {"an executable", [](Image& i) { i.header()->e_type = ET_EXEC; }, DynamicRead::NotElf},
        {"another machine", [](Image& i) { i.header()->e_machine = EM_S390; }, DynamicRead::NotElf},
        {"text", [](Image& i) { i.bytes.assign(100, 'x'); }, DynamicRead::NotElf},
        {"empty", [](Image& i) { i.bytes.clear(); }, DynamicRead::NotElf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image image = good;
        c.spoil(image);
        DynamicNames names;
        EXPECT_EQ(readBytes(image.bytes, &names), c.expected);
        // A refused file yields no needed names at all, not even those read before the fault.
        if (c.expected != DynamicRead::Read) {
            EXPECT_TRUE(names.needed.empty());
        }
    }
}

}  // namespace
