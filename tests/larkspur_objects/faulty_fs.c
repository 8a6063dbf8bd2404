/* A small FUSE file system of the tests' own: the folder BACKING shown at MOUNTPOINT, as a disk
 * that fails. A file whose name holds one of these words fails as it says; a hidden file made
 * beside it (a stand-in, whose name ends in NAME) fails the same way:
 *   "flushfails"  every flush (so every close) answers EIO, after the data is kept;
 *   "writefails"  a write reaching past 96 KiB answers EIO, what came before is kept;
 *   "readfails"   a read reaching past 64 KiB answers EIO.
 * Like many FUSE file systems it makes no unnamed file (O_TMPFILE). Files and folders made through
 * it belong to whoever made them (it runs as root, mounted with allow_other and
 * default_permissions, so the kernel judges every access by the modes).
 * A MODE shapes it as other disks are:
 *   "nolinks"   no hard links (EPERM) and no rename flags (EINVAL), as many cloud and shared drives;
 *   "foldcase"  names compared without case, as a USB stick's FAT or exFAT (the name an entry was
 *               made with is kept; any casing reaches it).
 *   "casefold"  names compared as ext4's casefold folders compare them: canonically decomposed and
 *               Unicode case folded (U+017F long s is `s`), the name made with kept.
 *   "fatfold"   names compared as vfat and exFAT compare them: by Unicode uppercase, with trailing
 *               dots and spaces dropped, also from the name an entry is made with (`HEAD.` is `HEAD`).
 *   "fatnames"  as "nolinks", and a new name must be whole UTF-8 (EILSEQ), as exFAT and vfat take
 *               names;
 *   "shortnames"  as "nolinks", and a new name is at most 143 bytes (ENAMETOOLONG), as an
 *               eCryptfs home takes names.
 *   "renameloses"  a folder renamed arrives empty, what it held lost, as some FUSE FAT drivers do.
 *
 * Usage: faulty_fs BACKING MOUNTPOINT [MODE]  (stays in the foreground until unmounted) */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <fuse.h>
#include <glib.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

static int backing = -1;
static int noLinks = 0;
static int foldCase = 0;
static int foldUnicode = 0; /* "casefold" */
static int foldFat = 0;     /* "fatfold" */

/* The length of `name` less trailing dots and spaces, as the FAT family keeps it (all of it when
 * nothing would be left). */
static size_t fatLength(const char* name, size_t length)
{
    size_t kept = length;
    while (kept > 0 && (name[kept - 1] == '.' || name[kept - 1] == ' '))
        --kept;
    return kept ? kept : length;
}

/* What the disk compares of a name: its casefolded decomposition, or its FAT-kept part uppercased. */
static char* foldedKey(const char* name)
{
    if (foldUnicode) {
        char* folded = g_utf8_casefold(name, -1);
        char* key = g_utf8_normalize(folded, -1, G_NORMALIZE_NFD);
        g_free(folded);
        return key ? key : g_strdup(name);
    }
    char* key = g_utf8_strup(name, (gssize)fatLength(name, strlen(name)));
    return key ? key : g_strdup(name);
}

/* Whether the disk takes the names `a` and `b` for one entry. */
static int sameStep(const char* a, const char* b)
{
    if (foldCase)
        return strcasecmp(a, b) == 0;
    char* ka = foldedKey(a);
    char* kb = foldedKey(b);
    const int same = strcmp(ka, kb) == 0;
    g_free(ka);
    g_free(kb);
    return same;
}

static int fatNames = 0;
static size_t nameLimit = 0;
static int renameLoses = 0;

/* Whether the last step of `path` is a name a "fatnames" disk refuses to make: 0, or the errno. */
static int badName(const char* path)
{
    const char* name = strrchr(path, '/');
    name = name ? name + 1 : path;
    const size_t length = strlen(name);
    if (nameLimit && length > nameLimit)
        return ENAMETOOLONG;
    if (!fatNames)
        return 0;
    for (size_t at = 0; at < length;) {
        const unsigned char lead = (unsigned char)name[at];
        const size_t size = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (size == 0 || at + size > length)
            return EILSEQ;
        for (size_t i = 1; i < size; ++i)
            if (((unsigned char)name[at + i] & 0xC0) != 0x80)
                return EILSEQ;
        at += size;
    }
    return 0;
}

/* Removes the folder `name` of `folder` with all it holds (what a "renameloses" rename loses). */
static void removeTree(int folder, const char* name)
{
    const int fd = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    DIR* dir = fd < 0 ? NULL : fdopendir(fd);
    if (!dir && fd >= 0)
        close(fd);
    for (struct dirent* e; dir && (e = readdir(dir));) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (unlinkat(fd, e->d_name, 0) != 0 && (errno == EISDIR || errno == EPERM))
            removeTree(fd, e->d_name);
    }
    if (dir)
        closedir(dir);
    unlinkat(folder, name, AT_REMOVEDIR);
}

/* The path below the backing folder ("." for the top); folding case, each step is the entry whose
 * name matches without case, where there is one. */
static const char* rel(const char* path)
{
    while (*path == '/')
        ++path;
    if (!*path)
        return ".";
    if (!foldCase && !foldUnicode && !foldFat)
        return path;
    static char kept[4][4096];
    static int turn = 0;
    char* out = kept[turn++ % 4];
    out[0] = '\0';
    size_t used = 0;
    while (*path) {
        const char* end = strchr(path, '/');
        const size_t length = end ? (size_t)(end - path) : strlen(path);
        char step[256];
        if (length >= sizeof step || used + length + 2 >= sizeof kept[0])
            return path;
        memcpy(step, path, length);
        step[length] = '\0';
        const int fd = openat(backing, used ? out : ".", O_RDONLY | O_DIRECTORY);
        DIR* dir = fd < 0 ? NULL : fdopendir(fd);
        if (!dir && fd >= 0)
            close(fd);
        int found = 0;
        for (struct dirent* e; dir && (e = readdir(dir));)
            if (sameStep(e->d_name, step)) {
                snprintf(step, sizeof step, "%s", e->d_name);
                found = 1;
                break;
            }
        if (!found && foldFat)
            step[fatLength(step, strlen(step))] = '\0';
        if (dir)
            closedir(dir);
        used += (size_t)snprintf(out + used, sizeof kept[0] - used, "%s%s", used ? "/" : "", step);
        path += length;
        while (*path == '/')
            ++path;
    }
    return out;
}

static int fails(const char* path, const char* word)
{
    const char* name = strrchr(path, '/');
    return strstr(name ? name : path, word) != NULL;
}

static int fail(int result)
{
    return result < 0 ? -errno : result;
}

/* Gives what was made to whoever made it. */
static void ownByCaller(const char* path)
{
    const struct fuse_context* who = fuse_get_context();
    fchownat(backing, rel(path), who->uid, who->gid, AT_SYMLINK_NOFOLLOW);
}

static void* start(struct fuse_conn_info* conn, struct fuse_config* cfg)
{
    (void)conn;
    cfg->use_ino = 1;
    cfg->entry_timeout = cfg->attr_timeout = cfg->negative_timeout = 0;
    return NULL;
}

static int getattr(const char* path, struct stat* st, struct fuse_file_info* fi)
{
    if (fi)
        return fail(fstat((int)fi->fh, st));
    return fail(fstatat(backing, rel(path), st, AT_SYMLINK_NOFOLLOW));
}

static int readlink_(const char* path, char* buf, size_t size)
{
    const ssize_t n = readlinkat(backing, rel(path), buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = '\0';
    return 0;
}

static int readdir_(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
                    enum fuse_readdir_flags flags)
{
    (void)offset, (void)fi, (void)flags;
    const int fd = openat(backing, rel(path), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -errno;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return -errno;
    }
    for (struct dirent* e; (e = readdir(dir));) {
        struct stat st = {0};
        st.st_ino = e->d_ino;
        st.st_mode = (mode_t)DTTOIF(e->d_type);
        if (fill(buf, e->d_name, &st, 0, 0))
            break;
    }
    closedir(dir);
    return 0;
}

static int mkdir_(const char* path, mode_t mode)
{
    if (badName(path))
        return -badName(path);
    if (mkdirat(backing, rel(path), mode) != 0)
        return -errno;
    ownByCaller(path);
    return 0;
}

static int unlink_(const char* path) { return fail(unlinkat(backing, rel(path), 0)); }
static int rmdir_(const char* path) { return fail(unlinkat(backing, rel(path), AT_REMOVEDIR)); }

static int symlink_(const char* target, const char* path)
{
    if (badName(path))
        return -badName(path);
    if (symlinkat(target, backing, rel(path)) != 0)
        return -errno;
    ownByCaller(path);
    return 0;
}

static int rename_(const char* from, const char* to, unsigned int flags)
{
    if (noLinks && flags != 0)
        return -EINVAL;
    if (badName(to))
        return -badName(to);
    struct stat st;
    if (renameLoses && fstatat(backing, rel(from), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        if (faccessat(backing, rel(to), F_OK, AT_SYMLINK_NOFOLLOW) == 0)
            return -EEXIST;
        if (mkdirat(backing, rel(to), st.st_mode & 07777) != 0)
            return -errno;
        fchownat(backing, rel(to), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
        removeTree(backing, rel(from));
        return 0;
    }
    return fail(renameat2(backing, rel(from), backing, rel(to), flags));
}

static int link_(const char* from, const char* to)
{
    if (noLinks)
        return -EPERM;
    if (badName(to))
        return -badName(to);
    return fail(linkat(backing, rel(from), backing, rel(to), 0));
}

static int chmod_(const char* path, mode_t mode, struct fuse_file_info* fi)
{
    if (fi)
        return fail(fchmod((int)fi->fh, mode));
    return fail(fchmodat(backing, rel(path), mode, 0));
}

static int chown_(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi)
{
    if (fi)
        return fail(fchown((int)fi->fh, uid, gid));
    return fail(fchownat(backing, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int truncate_(const char* path, off_t size, struct fuse_file_info* fi)
{
    if (fi)
        return fail(ftruncate((int)fi->fh, size));
    const int fd = openat(backing, rel(path), O_WRONLY);
    if (fd < 0)
        return -errno;
    const int result = fail(ftruncate(fd, size));
    close(fd);
    return result;
}

static int utimens_(const char* path, const struct timespec tv[2], struct fuse_file_info* fi)
{
    if (fi)
        return fail(futimens((int)fi->fh, tv));
    return fail(utimensat(backing, rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

static int open_(const char* path, struct fuse_file_info* fi)
{
    const int fd = openat(backing, rel(path), fi->flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW));
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int create_(const char* path, mode_t mode, struct fuse_file_info* fi)
{
    if (badName(path))
        return -badName(path);
    const int fd = openat(backing, rel(path), fi->flags | O_CREAT, mode);
    if (fd < 0)
        return -errno;
    ownByCaller(path);
    fi->fh = (uint64_t)fd;
    return 0;
}

static int read_(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi)
{
    if (fails(path, "readfails") && offset + (off_t)size > (64 << 10))
        return -EIO;
    return fail((int)pread((int)fi->fh, buf, size, offset));
}

static int write_(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi)
{
    if (fails(path, "writefails") && offset + (off_t)size > (96 << 10))
        return -EIO;
    return fail((int)pwrite((int)fi->fh, buf, size, offset));
}

static int statfs_(const char* path, struct statvfs* st)
{
    (void)path;
    return fail(fstatvfs(backing, st));
}

static int flush_(const char* path, struct fuse_file_info* fi)
{
    (void)fi;
    return fails(path, "flushfails") ? -EIO : 0;
}

static int release_(const char* path, struct fuse_file_info* fi)
{
    (void)path;
    close((int)fi->fh);
    return 0;
}

static int fsync_(const char* path, int data, struct fuse_file_info* fi)
{
    if (fails(path, "flushfails"))
        return -EIO;
    return fail(data ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

static int fallocate_(const char* path, int mode, off_t offset, off_t length, struct fuse_file_info* fi)
{
    (void)path;
    return fail(fallocate((int)fi->fh, mode, offset, length));
}

/* Extended attributes through the backing file's own path (ACLs among them). */
static char* backingPath(const char* path)
{
    char* out = NULL;
    if (asprintf(&out, "/proc/self/fd/%d/%s", backing, rel(path)) < 0)
        return NULL;
    return out;
}

static int setxattr_(const char* path, const char* name, const char* value, size_t size, int flags)
{
    char* p = backingPath(path);
    const int result = p ? fail(lsetxattr(p, name, value, size, flags)) : -ENOMEM;
    free(p);
    return result;
}

static int getxattr_(const char* path, const char* name, char* value, size_t size)
{
    char* p = backingPath(path);
    const int result = p ? fail((int)lgetxattr(p, name, value, size)) : -ENOMEM;
    free(p);
    return result;
}

static int listxattr_(const char* path, char* list, size_t size)
{
    char* p = backingPath(path);
    const int result = p ? fail((int)llistxattr(p, list, size)) : -ENOMEM;
    free(p);
    return result;
}

static int removexattr_(const char* path, const char* name)
{
    char* p = backingPath(path);
    const int result = p ? fail(lremovexattr(p, name)) : -ENOMEM;
    free(p);
    return result;
}

static const struct fuse_operations operations = {
    .init = start,
    .getattr = getattr,
    .readlink = readlink_,
    .readdir = readdir_,
    .mkdir = mkdir_,
    .unlink = unlink_,
    .rmdir = rmdir_,
    .symlink = symlink_,
    .rename = rename_,
    .link = link_,
    .chmod = chmod_,
    .chown = chown_,
    .truncate = truncate_,
    .utimens = utimens_,
    .open = open_,
    .create = create_,
    .read = read_,
    .write = write_,
    .statfs = statfs_,
    .flush = flush_,
    .release = release_,
    .fsync = fsync_,
    .fallocate = fallocate_,
    .setxattr = setxattr_,
    .getxattr = getxattr_,
    .listxattr = listxattr_,
    .removexattr = removexattr_,
};

int main(int argc, char* argv[])
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s BACKING MOUNTPOINT [nolinks|foldcase|casefold|fatfold|fatnames|shortnames|renameloses]\n", argv[0]);
        return 2;
    }
    noLinks = argc == 4 && strcmp(argv[3], "nolinks") == 0;
    foldCase = argc == 4 && strcmp(argv[3], "foldcase") == 0;
    foldUnicode = argc == 4 && strcmp(argv[3], "casefold") == 0;
    foldFat = argc == 4 && strcmp(argv[3], "fatfold") == 0;
    fatNames = argc == 4 && strcmp(argv[3], "fatnames") == 0;
    renameLoses = argc == 4 && strcmp(argv[3], "renameloses") == 0;
    if (argc == 4 && strcmp(argv[3], "shortnames") == 0)
        nameLimit = 143;
    if (fatNames || nameLimit)
        noLinks = 1;
    backing = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (backing < 0) {
        perror(argv[1]);
        return 1;
    }
    umask(0);
    char* args[] = {argv[0], "-f", "-s", "-o", "allow_other,default_permissions,fsname=faulty", argv[2], NULL};
    return fuse_main(6, args, &operations, NULL);
}
