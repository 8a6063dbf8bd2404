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

bool equalButCase(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The kinds of disk whose names match without case, or that cannot say (a FUSE file system may
// fold, as a cloud drive or a shared folder of a virtual machine does).
bool foldingKind(long type) {
    switch (static_cast<unsigned long>(type)) {
        case 0x4d44UL:      // FAT (vfat, msdos)
        case 0x2011BAB0UL:  // exFAT
        case 0x5346544eUL:  // NTFS (ntfs-3g through fuseblk reports FUSE)
        case 0x7366746eUL:  // ntfs3
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x517BUL:      // SMB
        case 0x65735546UL:  // FUSE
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

bool hiddenName(const std::string& name) { return name.size() > 1 && name[0] == '.' && name != ".."; }

bool foldsCase(int folder) {
    struct statfs fs {};
    if (::fstatfs(folder, &fs) == 0 && foldingKind(static_cast<long>(fs.f_type))) return true;
    core::Descriptor self(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (self.get() < 0) return false;
    int flags = 0;
    if (::ioctl(self.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL)) return true;
    // Asked of the disk itself: an entry there reached by its name in another case. A few entries
    // are enough: one with a letter tells.
    DIR* entries = ::fdopendir(self.take());
    if (!entries) return false;
    bool folds = false;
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
        folds = a.st_dev == b.st_dev && a.st_ino == b.st_ino;
        break;
    }
    ::closedir(entries);
    return folds;
}

bool sameName(int folder, const std::string& name, const char* rule) {
    if (name == rule) return true;
    return folder >= 0 && equalButCase(name, rule) && foldsCase(folder);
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

bool namesCompleteRepository(int folder, const std::vector<std::string>& names) {
    std::vector<const char*> added;
    for (const std::string& name : names)
        for (const char* piece : kRepositoryPieces)
            if (sameName(folder, name, piece)) added.push_back(piece);
    if (added.empty()) return false;
    return completeWith(folder, added) && !completeWith(folder, {});
}

bool completesRepository(int folder, const std::string& name) { return namesCompleteRepository(folder, {name}); }

}  // namespace loader
