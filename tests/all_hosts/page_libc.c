/* A page's libc.so.6, as a page could have a host write it into the folder the host was started
 * in: each program that loads it appends "pid program" to the file TANDRIL_MARKER_FILE names. It
 * needs the system's libc by its full path (and leaves that one the process's libc), so the
 * programs that load it still work. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void leave_marker(void) {
    const char* path = getenv("TANDRIL_MARKER_FILE");
    if (!path) return;
    char program[4096];
    ssize_t n = readlink("/proc/self/exe", program, sizeof program);
    if (n < 0 || n >= (ssize_t)sizeof program) n = 0;
    char line[4200];
    int length = snprintf(line, sizeof line, "%ld %.*s\n", (long)getpid(), (int)n, program);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)write(fd, line, (size_t)length);
        close(fd);
    }
}
