/* What a page would name in GTK's settings: a library that, once loaded, leaves a file where the
 * test looks (TANDRIL_MARKER_FILE). */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void leave_marker(void) {
    const char* path = getenv("TANDRIL_MARKER_FILE");
    if (!path) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)write(fd, "loaded\n", 7);
        close(fd);
    }
}

void gtk_module_init(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
}
