// The bare layer: the judge's answers to the code-folder list, by system calls alone.
// The dynamic loader's judge's answers to what the code-folder list asks, and its own few needs,
// by system calls alone: it carries no C library and no C++ runtime, so the dynamic loader looks
// nothing up for it (a needed name would be found through LD_LIBRARY_PATH, perhaps in the folder
// the host was started in, and nothing judges what is loaded for a judge). Memory comes from
// mmap, in blocks of a few sizes kept for reuse.

#include "bare_calls.h"
#include "bare_system.h"

#include <asm/unistd.h>
#include <fcntl.h>
#include <linux/stat.h>
#include <poll.h>
#include <sys/mman.h>

#if !defined(__x86_64__) && !defined(__i386__)
#error "the judge's system calls are written for x86_64 and i386"
#endif

namespace {

using bare::Text;

long call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
    long result;
#if defined(__x86_64__)
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
#else
    // ebx may hold the GOT pointer in position-independent code and ebp the frame: both are
    // swapped in and out by hand, their values read through ecx, which is loaded last.
    long args[3] = {a, b, f};
    long* through = args;
    __asm__ volatile(
        "push %%ebx\n\t"
        "push %%ebp\n\t"
        "mov 0(%%ecx), %%ebx\n\t"
        "mov 8(%%ecx), %%ebp\n\t"
        "mov 4(%%ecx), %%ecx\n\t"
        "int $0x80\n\t"
        "pop %%ebp\n\t"
        "pop %%ebx"
        : "=a"(result), "+c"(through)
        : "a"(number), "d"(c), "S"(d), "D"(e)
        : "memory");
#endif
    return result;
}

constexpr long kEintr = -4;

char** environment = nullptr;

// Blocks of 16 << k bytes for k below kClasses come from chunks and go back to a list of their
// size; larger ones are mapped alone.
constexpr int kClasses = 13;
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kPage = 4096;
struct FreeBlock {
    FreeBlock* next;
};
FreeBlock* freeBlocks[kClasses];
char* chunk = nullptr;
size_t chunkLeft = 0;
bool hungry = false;
int busy = 0;  // the dynamic loader asks from one thread at a time; this keeps it so regardless

void* mapped(size_t bytes) {
#if defined(__x86_64__)
    const long at = call(__NR_mmap, 0, static_cast<long>(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
#else
    const long at = call(__NR_mmap2, 0, static_cast<long>(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
#endif
    if (static_cast<unsigned long>(at) >= static_cast<unsigned long>(-4095)) return nullptr;
    return reinterpret_cast<void*>(at);
}

int classOf(size_t bytes) {
    int k = 0;
    while ((static_cast<size_t>(16) << k) < bytes) ++k;
    return k;
}

size_t pagesOf(size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

struct Held {
    Held() {
        while (__atomic_exchange_n(&busy, 1, __ATOMIC_ACQUIRE)) {
        }
    }
    ~Held() { __atomic_store_n(&busy, 0, __ATOMIC_RELEASE); }
};

}  // namespace

extern "C" {

// What the compiler may call for copies and fills of its own.
__attribute__((visibility("hidden"))) void* memcpy(void* to, const void* from, size_t n) {
    auto* out = static_cast<unsigned char*>(to);
    const auto* in = static_cast<const unsigned char*>(from);
    for (size_t i = 0; i < n; ++i) out[i] = in[i];
    return to;
}
__attribute__((visibility("hidden"))) void* memmove(void* to, const void* from, size_t n) {
    auto* out = static_cast<unsigned char*>(to);
    const auto* in = static_cast<const unsigned char*>(from);
    if (out < in)
        for (size_t i = 0; i < n; ++i) out[i] = in[i];
    else
        for (size_t i = n; i > 0; --i) out[i - 1] = in[i - 1];
    return to;
}
__attribute__((visibility("hidden"))) void* memset(void* to, int c, size_t n) {
    auto* out = static_cast<unsigned char*>(to);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(c);
    return to;
}
__attribute__((visibility("hidden"))) int memcmp(const void* a, const void* b, size_t n) {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

}  // extern "C"

namespace bare {

#ifdef TANDRIL_JUDGE_STARVED_SEARCH
long blocksLeft = -1;  // -1: memory does not run out
bool starveOnce = false;

void starveAfter(long blocks, bool once) {
    blocksLeft = blocks;
    starveOnce = once;
}
#endif

void* take(size_t bytes) {
#ifdef TANDRIL_JUDGE_STARVED_SEARCH
    if (blocksLeft == 0) {
        if (starveOnce) blocksLeft = -1;
        hungry = true;
        return nullptr;
    }
    if (blocksLeft > 0) --blocksLeft;
#endif
#ifdef TANDRIL_JUDGE_MOST_BLOCKS
    // A test build: memory runs out after so many blocks, as it may in a full system.
    static int blocks = 0;
    if (++blocks > TANDRIL_JUDGE_MOST_BLOCKS) {
        hungry = true;
        return nullptr;
    }
#endif
    if (bytes == 0) bytes = 1;
    const int k = classOf(bytes);
    if (k >= kClasses) {
        void* block = mapped(pagesOf(bytes));
        if (!block) hungry = true;
        return block;
    }
    const size_t size = static_cast<size_t>(16) << k;
    Held held;
    if (FreeBlock* block = freeBlocks[k]) {
        freeBlocks[k] = block->next;
        return block;
    }
    if (chunkLeft < size) {
        chunk = static_cast<char*>(mapped(kChunk));
        chunkLeft = chunk ? kChunk : 0;
        if (!chunk) {
            hungry = true;
            return nullptr;
        }
    }
    void* block = chunk;
    chunk += size;
    chunkLeft -= size;
    return block;
}

void give(void* block, size_t bytes) {
    if (!block) return;
    if (bytes == 0) bytes = 1;
    const int k = classOf(bytes);
    if (k >= kClasses) {
        call(__NR_munmap, reinterpret_cast<long>(block), static_cast<long>(pagesOf(bytes)));
        return;
    }
    Held held;
    auto* free = static_cast<FreeBlock*>(block);
    free->next = freeBlocks[k];
    freeBlocks[k] = free;
}

bool starved() {
    const bool was = hungry;
    hungry = false;
    return was;
}

size_t length(const char* text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

bool same(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

int openToRead(const char* path) {
    const long fd = call(__NR_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    return fd < 0 ? -1 : static_cast<int>(fd);
}

int openToName(const char* path, bool folder) {
    const long fd = call(__NR_openat, AT_FDCWD, reinterpret_cast<long>(path), O_PATH | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    return fd < 0 ? -1 : static_cast<int>(fd);
}

int openToList(const char* path) {
    const long fd = call(__NR_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? -1 : static_cast<int>(fd);
}

int openFolderAt(int folder, const char* name) {
    const long fd = call(__NR_openat, folder, reinterpret_cast<long>(name), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? -1 : static_cast<int>(fd);
}

long readSome(int fd, void* buffer, size_t size) {
    for (;;) {
        const long n = call(__NR_read, fd, reinterpret_cast<long>(buffer), static_cast<long>(size));
        if (n != kEintr) return n < 0 ? -1 : n;
    }
}

long listEntries(int fd, void* buffer, size_t size) {
    const long n = call(__NR_getdents64, fd, reinterpret_cast<long>(buffer), static_cast<long>(size));
    return n < 0 ? -1 : n;
}

void closeFile(int fd) { call(__NR_close, fd); }

long readLink(const char* path, char* buffer, size_t size) {
    const long n = call(__NR_readlinkat, AT_FDCWD, reinterpret_cast<long>(path), reinterpret_cast<long>(buffer),
                        static_cast<long>(size));
    return n < 0 ? -1 : n;
}

bool identityOf(int fd, const char* path, Identity& out) {
    struct statx st {};
    const int flags = path[0] ? 0 : AT_EMPTY_PATH;
    if (call(__NR_statx, path[0] ? AT_FDCWD : fd, reinterpret_cast<long>(path), flags, STATX_INO,
             reinterpret_cast<long>(&st)) != 0)
        return false;
    out.major = st.stx_dev_major;
    out.minor = st.stx_dev_minor;
    out.ino = st.stx_ino;
    return true;
}

void writeAll(int fd, const char* data, size_t size) {
    while (size) {
        const long n = call(__NR_write, fd, reinterpret_cast<long>(data), static_cast<long>(size));
        if (n == kEintr) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

int duplicate(int fd) {
#if defined(__x86_64__)
    const long copy = call(__NR_fcntl, fd, F_DUPFD_CLOEXEC, 3);
#else
    const long copy = call(__NR_fcntl64, fd, F_DUPFD_CLOEXEC, 3);
#endif
    return copy < 0 ? -1 : static_cast<int>(copy);
}

Mark marked(int fd) {
    struct pollfd watched {};
    watched.fd = fd;
    watched.events = POLLPRI;
    const long n = call(__NR_poll, reinterpret_cast<long>(&watched), 1, 0);
    if (n == 0) return Mark::Unmarked;
    return n > 0 && (watched.revents & POLLNVAL) ? Mark::Closed : Mark::Marked;
}

unsigned userId() {
#if defined(__x86_64__)
    return static_cast<unsigned>(call(__NR_getuid));
#else
    return static_cast<unsigned>(call(__NR_getuid32));
#endif
}

void keepEnvironment(char** given) { environment = given; }

const char* variable(const char* name) {
    if (!environment) return nullptr;
    const size_t n = length(name);
    for (char** entry = environment; *entry; ++entry) {
        const char* text = *entry;
        size_t i = 0;
        while (i < n && text[i] == name[i]) ++i;
        if (i == n && text[n] == '=') return text + n + 1;
    }
    return nullptr;
}

Text platformName() {
    // The kernel's words to the program (/proc/self/auxv): pairs of a type and a value.
    const Text words = fileText("/proc/self/auxv");
    constexpr unsigned long kPlatform = 15;  // AT_PLATFORM
    const size_t pair = 2 * sizeof(unsigned long);
    for (size_t at = 0; at + pair <= words.size(); at += pair) {
        unsigned long type = 0, value = 0;
        memcpy(&type, words.data() + at, sizeof type);
        memcpy(&value, words.data() + at + sizeof type, sizeof value);
        if (type == 0) break;
        if (type == kPlatform && value) return Text(reinterpret_cast<const char*>(value));
    }
    return Text();
}

Text accountHome() {
    // The account database as the system's own file holds it: the judge can load no module that
    // would ask a directory service.
    const Text table = fileText("/etc/passwd");
    const unsigned uid = userId();
    for (size_t start = 0; start < table.size();) {
        size_t end = table.find('\n', start);
        if (end == Text::npos) end = table.size();
        const Text line = table.part(start, end - start);
        start = end + 1;
        // name:password:uid:gid:comment:home:shell
        size_t fields[7] = {0};
        int count = 1;
        for (size_t i = 0; i < line.size() && count < 7; ++i)
            if (line[i] == ':') fields[count++] = i + 1;
        if (count < 7) continue;
        unsigned value = 0;
        size_t i = fields[2];
        if (line[i] == ':') continue;
        for (; line[i] != ':'; ++i) {
            if (line[i] < '0' || line[i] > '9') break;
            value = value * 10 + static_cast<unsigned>(line[i] - '0');
        }
        if (line[i] != ':' || value != uid) continue;
        return line.part(fields[5], fields[6] - 1 - fields[5]);
    }
    return Text();
}

Text currentFolder() {
    char buffer[4096];
    const long n = call(__NR_getcwd, reinterpret_cast<long>(buffer), sizeof buffer);
    // A folder out of the process's reach comes back as "(unreachable)...": no folder at all.
    if (n <= 1 || buffer[0] != '/') return Text();
    return Text(buffer, static_cast<size_t>(n - 1));
}

Text realPathWithoutProc(const char*) { return Text(); }

}  // namespace bare
