// Entry names: the rules that judge a page's entry by its name, and git's repository test.
#include "entry_names.h"

#include "descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace loader {

namespace {

constexpr const char* kRepositoryPieces[] = {"HEAD", "objects", "refs", "commondir"};

#ifndef FS_CASEFOLD_FL
#define FS_CASEFOLD_FL 0x40000000
#endif

// The characters Unicode calls default-ignorable, which the casefold tables of older kernels
// leave out of a name altogether.
bool ignorable(char32_t c) {
    static constexpr char32_t kRanges[][2] = {
        {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C}, {0x115F, 0x1160}, {0x17B4, 0x17B5},
        {0x180B, 0x180F}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x206F}, {0x3164, 0x3164},
        {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    for (const auto& range : kRanges)
        if (c >= range[0] && c <= range[1]) return true;
    return false;
}

// One character of `text` from `at` (moved past it); false at a byte that begins no whole UTF-8
// character (then `at` moves one byte on).
bool nextCharacter(const std::string& text, size_t& at, char32_t& c) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    size_t length = first < 0x80 ? 1 : (first >> 5) == 0x6 ? 2 : (first >> 4) == 0xE ? 3 : (first >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size()) {
        ++at;
        return false;
    }
    c = length == 1 ? first : first & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            ++at;
            return false;
        }
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    at += length;
    return true;
}

// `name` as a disk folding by `folding` (Case, Casefold or Fat) takes it, for comparing with a
// rule's name of plain ASCII: ASCII letters lowered, what the folding maps onto ASCII letters
// mapped, what it leaves out left out, and every other character kept as it is (so that a name
// holding one is never a rule's). Only these characters fold or decompose onto ASCII letters:
// case folding takes U+017F and U+212A (also canonically K) to `s` and `k`, U+00DF and U+1E9E to
// `ss`, and the Latin ligatures U+FB00-FB06 to their letters; an upcase table takes U+017F to `S`
// and U+0131 to `I`. Any other precomposed letter keeps a combining mark in its decomposition.
std::string ruleKey(const std::string& name, NameFolding folding) {
    std::string out;
    for (size_t at = 0; at < name.size();) {
        const size_t from = at;
        char32_t c = 0;
        if (!nextCharacter(name, at, c) || c >= 0x80) {
            const char* mapped = nullptr;
            if (at - from > 1 && folding == NameFolding::Casefold) {
                if (ignorable(c)) continue;
                switch (c) {
                    case 0x017F: mapped = "s"; break;
                    case 0x212A: mapped = "k"; break;
                    case 0x00DF: case 0x1E9E: mapped = "ss"; break;
                    case 0xFB00: mapped = "ff"; break;
                    case 0xFB01: mapped = "fi"; break;
                    case 0xFB02: mapped = "fl"; break;
                    case 0xFB03: mapped = "ffi"; break;
                    case 0xFB04: mapped = "ffl"; break;
                    case 0xFB05: case 0xFB06: mapped = "st"; break;
                    default: break;
                }
            } else if (at - from > 1 && folding != NameFolding::Exact) {
                if (c == 0x017F) mapped = "s";
                if (c == 0x0131) mapped = "i";
            }
            out += mapped ? std::string(mapped) : name.substr(from, at - from);
            continue;
        }
        out += folding == NameFolding::Exact ? static_cast<char>(c) : static_cast<char>(std::tolower(static_cast<int>(c)));
    }
    if (folding == NameFolding::Fat)
        while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    return out;
}

// The kinds of disk whose names match by a folding of their own, or that cannot say (a FUSE file
// system may fold, as a cloud drive or a shared folder of a virtual machine does).
bool foldingOfKind(long type, NameFolding& folding) {
    switch (static_cast<unsigned long>(type)) {
        case 0x4d44UL:      // FAT (vfat, msdos)
        case 0x2011BAB0UL:  // exFAT
            folding = NameFolding::Fat;
            return true;
        case 0x5346544eUL:  // NTFS (ntfs-3g through fuseblk reports FUSE)
        case 0x7366746eUL:  // ntfs3
            folding = NameFolding::Case;
            return true;
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x517BUL:      // SMB
        case 0x65735546UL:  // FUSE
            folding = NameFolding::Widest;
            return true;
        default:
            return false;
    }
}

std::string otherCase(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        c = static_cast<char>(std::islower(u) ? std::toupper(u) : std::tolower(u));
    }
    return out;
}

}  // namespace

bool hiddenName(const std::string& name) {
    // Characters a disk may leave out before the dot count for nothing.
    size_t at = 0;
    while (at < name.size() && static_cast<unsigned char>(name[at]) >= 0x80) {
        size_t next = at;
        char32_t c = 0;
        if (!nextCharacter(name, next, c) || !ignorable(c)) break;
        at = next;
    }
    const std::string rest = name.substr(at);
    return rest.size() > 1 && rest[0] == '.' && rest != "..";
}

NameFolding nameFolding(int folder) {
    struct statfs fs {};
    NameFolding folding = NameFolding::Exact;
    if (::fstatfs(folder, &fs) == 0 && foldingOfKind(static_cast<long>(fs.f_type), folding)) return folding;
    core::Descriptor self(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be read says neither its attribute nor its entries.
    if (self.get() < 0) return NameFolding::Widest;
    int flags = 0;
    if (::ioctl(self.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL)) return NameFolding::Casefold;
    // Asked of the disk itself: an entry there reached by its name in another case. A few entries
    // are enough: one with a letter tells.
    DIR* entries = ::fdopendir(self.take());
    if (!entries) return NameFolding::Widest;
    for (int seen = 0; seen < 16;) {
        const struct dirent* entry = ::readdir(entries);
        if (!entry) break;
        const std::string name = entry->d_name;
        const std::string other = otherCase(name);
        if (other == name) continue;
        ++seen;
        struct stat a {}, b {};
        if (::fstatat(::dirfd(entries), name.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (::fstatat(::dirfd(entries), other.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0) break;  // no: it keeps case
        if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) folding = NameFolding::Widest;  // folds, but how is not told
        break;
    }
    ::closedir(entries);
    return folding;
}

bool foldsCase(int folder) { return nameFolding(folder) != NameFolding::Exact; }

bool sameName(NameFolding folding, const std::string& name, const char* rule) {
    if (name == rule) return true;
    switch (folding) {
        case NameFolding::Exact: return false;
        case NameFolding::Widest:
            return sameName(NameFolding::Casefold, name, rule) || sameName(NameFolding::Fat, name, rule);
        default: return ruleKey(name, folding) == ruleKey(rule, folding);
    }
}

bool sameName(int folder, const std::string& name, const char* rule) {
    if (name == rule) return true;
    // The disk is asked only for a name some disk takes for the rule.
    return folder >= 0 && sameName(NameFolding::Widest, name, rule) && sameName(nameFolding(folder), name, rule);
}

bool nodeModulesName(int folder, const std::string& name) { return sameName(folder, name, kNodeModules); }

bool repositoryPiece(int folder, const std::string& name) {
    for (const char* piece : kRepositoryPieces)
        if (sameName(folder, name, piece)) return true;
    return false;
}

bool metadataFolder(int from, const std::string& folder) {
    // HEAD first: a folder without one is no repository's, and costs one look.
    struct stat st {};
    const std::string at = folder == "." ? std::string() : folder + "/";
    if (::fstatat(from, (at + "HEAD").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (::fstatat(from, (at + "commondir").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    return ::fstatat(from, (at + "objects").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstatat(from, (at + "refs").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// Whether the folder would be a repository's with the pieces in `added` made too. The pieces
// there are looked up by git's own names: a folding disk finds them in any case, as git would.
bool completeWith(int folder, const std::vector<const char*>& added) {
    auto has = [&](const char* piece) {
        if (std::find_if(added.begin(), added.end(), [&](const char* a) { return std::strcmp(a, piece) == 0; }) !=
            added.end())
            return true;
        struct stat st {};
        return ::fstatat(folder, piece, &st, AT_SYMLINK_NOFOLLOW) == 0;
    };
    return has("HEAD") && (has("commondir") || (has("objects") && has("refs")));
}

}  // namespace

namespace {

// The pieces `names` give, as a disk folding by `folding` takes them.
std::vector<const char*> piecesOf(NameFolding folding, const std::vector<std::string>& names) {
    std::vector<const char*> added;
    for (const std::string& name : names)
        for (const char* piece : kRepositoryPieces)
            if (sameName(folding, name, piece)) added.push_back(piece);
    return added;
}

}  // namespace

bool namesCompleteRepository(int folder, const std::vector<std::string>& names) {
    if (folder < 0) return namesCompleteNewFolder(-1, names);
    // The disk is asked only when a name is some disk's piece.
    bool any = false;
    for (const std::string& name : names)
        for (const char* piece : kRepositoryPieces) any = any || sameName(NameFolding::Widest, name, piece);
    if (!any) return false;
    const std::vector<const char*> added = piecesOf(nameFolding(folder), names);
    if (added.empty()) return false;
    return completeWith(folder, added) && !completeWith(folder, {});
}

bool namesCompleteNewFolder(int disk, const std::vector<std::string>& names) {
    const std::vector<const char*> added =
        piecesOf(disk < 0 ? NameFolding::Exact : [&] {
            for (const std::string& name : names)
                for (const char* piece : kRepositoryPieces)
                    if (name != piece && sameName(NameFolding::Widest, name, piece)) return nameFolding(disk);
            return NameFolding::Exact;
        }(), names);
    auto has = [&](const char* piece) {
        return std::find_if(added.begin(), added.end(), [&](const char* a) { return std::strcmp(a, piece) == 0; }) !=
               added.end();
    };
    return has("HEAD") && (has("commondir") || (has("objects") && has("refs")));
}

bool completesRepository(int folder, const std::string& name) { return namesCompleteRepository(folder, {name}); }

}  // namespace loader
