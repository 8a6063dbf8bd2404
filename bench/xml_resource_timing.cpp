// Time and peak memory of single calls, each measured in a child process of
// its own so that one call's memory high-water mark is not another's: the
// child resets its mark, notes its resident size, runs the call and reports
// processor seconds and how far the mark rose above where it started.

#include "xml_resource_timing.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when absent.
long statusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
    return -1;
}

double cpuSeconds() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Report {
    double seconds;
    long peakKb;
    int ok;
};

}  // namespace

CallUsage MeasureInChild(const std::function<bool()>& call, const std::function<void()>& warmUp) {
    CallUsage usage;
    int fds[2];
    if (pipe(fds) != 0) return usage;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return usage;
    }
    if (pid == 0) {
        close(fds[0]);
        // Code pages are not copied by fork: the child's own warm-up must
        // bring them in.
        if (warmUp) warmUp();
        // Memory the parent freed but kept would be reused unseen: given
        // back first, the call's own needs show in the mark.
        malloc_trim(0);
        // "5" resets the high-water mark to the current resident size.
        if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", f);
            std::fclose(f);
        }
        long before = statusKb("VmRSS");
        double t0 = cpuSeconds();
        bool ok = call();
        Report r{cpuSeconds() - t0, statusKb("VmHWM") - before, ok ? 1 : 0};
        ssize_t w = write(fds[1], &r, sizeof r);
        _exit(w == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    close(fds[1]);
    Report r{};
    bool got = read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        usage.measured = true;
        usage.ok = r.ok != 0;
        usage.seconds = r.seconds;
        usage.peakMb = static_cast<double>(r.peakKb) / 1024.0;
    }
    return usage;
}
