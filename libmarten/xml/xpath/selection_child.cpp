// The selection's child process: a fork under limits of time and memory, and its answer read back.
#include "xpath_selection.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <libxml/xpathInternals.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "child_wire.h"
#include "evaluator.h"
#include "selection_child.h"
#include "expression_reader.h"
#include "known_cost_form.h"
#include "selection_common.h"
#include "xml_exception.h"

namespace marten_xml::xpath {

namespace {

std::atomic<uint64_t> childrenStarted{0};

bool writeAll(int fd, const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
        ssize_t n = write(fd, data.data() + at, std::min<size_t>(data.size() - at, size_t(1) << 20));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// The address space this process holds now.
uint64_t addressSpaceNow() {
    FILE* f = std::fopen("/proc/self/statm", "re");
    unsigned long long pages = 0;
    if (f) {
        if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// The address space the child may hold: what it holds as it starts, less
// the free room its heap already has (which it would fill without asking for
// more), plus its share of the bound. The heap's free top goes back first.
uint64_t childAddressSpace(const SelectionLimits& limits) {
    malloc_trim(0);
    const uint64_t now = addressSpaceNow();
    const uint64_t reusable = std::min<uint64_t>(mallinfo2().fordblks, now);
    return now - reusable + childShareOf(limits);
}

// The child: limits first, then the evaluation, its result written to `fd`
// after its length. It leaves by _exit, running nothing of the parent's at
// exit, and ends with the thread that started it.
[[noreturn]] void runChild(int fd, xmlXPathContextPtr ctx, const std::string& expression, bool ordered,
                           const SelectionLimits& limits, pid_t parent) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(2);
    // Only the pipe stays open: another thread's pipes would not see their end
    // while this child lives, and the host's channel and log are none of its
    // business (libxml2 writes its allocation failures to standard error).
    if (fd != 3) {
        if (dup2(fd, 3) < 0) _exit(2);
        fd = 3;
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    close_range(4, ~0u, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGXCPU, SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGPIPE}) signal(sig, SIG_DFL);
    const rlimit core{0, 0};
    setrlimit(RLIMIT_CORE, &core);
    const rlimit cpu{limits.seconds, limits.seconds + 2};
    if (setrlimit(RLIMIT_CPU, &cpu) != 0) _exit(2);
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) != 0) _exit(2);
    const rlim_t want = static_cast<rlim_t>(childAddressSpace(limits));
    if (as.rlim_max == RLIM_INFINITY || want < as.rlim_max) as.rlim_max = want;
    as.rlim_cur = as.rlim_max;
    if (setrlimit(RLIMIT_AS, &as) != 0) _exit(2);

    Writer w;
    try {
        XPathObject o = EvaluateSelectionHere(ctx, expression, ordered);
        if (!o) {
            w.byte(kNoValue);
        } else if (o->type == XPATH_NODESET || o->type == XPATH_XSLT_TREE) {
            if (const char* reason = writeNodeSet(ctx->doc, o->nodesetval, hostShareOf(limits), w))
                writeReason(w, reason);
        } else if (o->type == XPATH_BOOLEAN) {
            w.byte(kBoolean);
            w.byte(o->boolval ? 1 : 0);
        } else if (o->type == XPATH_NUMBER) {
            w.byte(kNumber);
            w.raw(&o->floatval, sizeof o->floatval);
        } else if (o->type == XPATH_STRING) {
            w.byte(kString);
            w.text(o->stringval ? chars(o->stringval) : "");
        } else {
            w.byte(kNoValue);
        }
    } catch (const addon_exception::XMLDocException& e) {
        // Reasons are ASCII texts of this library.
        const std::u16string& reason = e.details();
        writeReason(w, std::string(reason.begin(), reason.end()));
    } catch (const std::bad_alloc&) {
        writeReason(w, kPastMemoryBound);
    } catch (...) {
        writeReason(w, kProcessFailed);
    }
    const uint64_t length = w.out().size();
    const std::string head(reinterpret_cast<const char*>(&length), sizeof length);
    _exit(writeAll(fd, head) && writeAll(fd, w.out()) ? 0 : 2);
}

// Reads what the child writes until it ends, within a deadline of wall time
// (the processor limit's, with room for a machine that is busy) and this
// process's share of the memory bound; past either the child is killed.
ChildOutcome awaitChild(pid_t pid, int fd, const SelectionLimits& limits) {
    ChildOutcome outcome;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const double deadline = deadlineOf(limits);
    char buffer[65536];
    uint64_t length = 0;
    bool known = false;
    std::string head;
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const double elapsed = double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) / 1e9;
        if (elapsed >= deadline) {
            outcome.timedOut = true;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>((deadline - elapsed) * 1000) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        size_t at = 0;
        if (!known) {
            // The answer's length comes first: it is judged, and room for it
            // taken once.
            at = std::min<size_t>(sizeof length - head.size(), static_cast<size_t>(n));
            head.append(buffer, at);
            if (head.size() < sizeof length) continue;
            std::memcpy(&length, head.data(), sizeof length);
            known = true;
            if (length > hostShareOf(limits)) {
                outcome.tooLong = true;
                break;
            }
            outcome.data.reserve(static_cast<size_t>(length));
        }
        if (outcome.data.size() + (static_cast<size_t>(n) - at) > length) {
            outcome.tooLong = true;
            break;
        }
        outcome.data.append(buffer + at, static_cast<size_t>(n) - at);
    }
    outcome.complete = known && outcome.data.size() == length;
    if (outcome.timedOut || outcome.tooLong) kill(pid, SIGKILL);
    close(fd);
    rusage usage{};
    while (wait4(pid, &outcome.status, 0, &usage) < 0 && errno == EINTR) {
    }
    outcome.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return outcome;
}


}  // namespace

std::string ChildEndReason(const ChildOutcome& outcome, const SelectionLimits& limits) {
    if (outcome.timedOut) return kPastDeadline;
    if (outcome.tooLong) return kPastMemoryBound;
    if (WIFSIGNALED(outcome.status)) {
        const int sig = WTERMSIG(outcome.status);
        // The processor limit ends the child with SIGXCPU, its hard limit
        // with SIGKILL once the seconds are used; any other SIGKILL came from
        // outside (a person, or the system short of memory).
        if (sig == SIGXCPU || (sig == SIGKILL && outcome.cpuSeconds >= limits.seconds)) return kPastTimeBound;
        if (sig == SIGKILL) return kKilled;
        const char* name = sigabbrev_np(sig);
        return std::string(kProcessFailed) + " on signal " + (name ? std::string("SIG") + name : std::to_string(sig));
    }
    if (!WIFEXITED(outcome.status)) return kProcessFailed;
    if (WEXITSTATUS(outcome.status) != 0)
        return std::string(kProcessFailed) + " with exit status " + std::to_string(WEXITSTATUS(outcome.status));
    if (!outcome.complete) return kUnreadableAnswer;
    return {};
}

}  // namespace marten_xml::xpath

using namespace marten_xml::xpath;

uint64_t SelectionChildrenStarted() { return childrenStarted.load(std::memory_order_relaxed); }

XPathObject EvaluateSelection(xmlXPathContextPtr ctx, const std::string& expression, bool ordered) {
    if (!ctx) return nullptr;
    // Without a document nothing is selected: no walk to price.
    if (!ctx->doc) return EvaluateSelectionHere(ctx, expression, ordered);
    // What needs no evaluation is refused here, its reason at once.
    if (expression.find('\0') != std::string::npos) refuseSelection(kNul);
    if (hasExponentNumber(expression)) refuseSelection(kExponent);
    const DocumentProfile profile = profileOf(ctx->doc);
    if (knownCostHere(ctx, expression, profile)) return evaluateHere(ctx, expression, ordered, &profile);
    const SelectionLimits limits = limitsFor(profile);
    const pid_t parent = getpid();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) refuseSelection(kNoProcess);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        refuseSelection(kNoProcess);
    }
    if (pid == 0) {
        close(fds[0]);
        runChild(fds[1], ctx, expression, ordered, limits, parent);
    }
    close(fds[1]);
    childrenStarted.fetch_add(1, std::memory_order_relaxed);
    const ChildOutcome outcome = awaitChild(pid, fds[0], limits);
    const std::string ended = ChildEndReason(outcome, limits);
    if (!ended.empty()) refuseSelection(ended);
    Reader r(outcome.data);
    uint8_t status = 0;
    if (!r.byte(status)) refuseSelection(kUnreadableAnswer);
    switch (status) {
        case kNoValue:
            if (!r.done()) refuseSelection(kUnreadableAnswer);
            return nullptr;
        case kRefused: {
            std::string_view reason;
            if (!r.text(reason) || !r.done()) refuseSelection(kUnreadableAnswer);
            for (char c : reason)
                if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
                    refuseSelection(kUnreadableAnswer);
            refuseSelection(std::string(reason));
        }
        case kNodes: {
            XPathObject out = readNodeSet(ctx->doc, r);
            if (!out) refuseSelection(kUnreadableAnswer);
            return out;
        }
        case kBoolean: {
            uint8_t v = 0;
            if (!r.byte(v) || !r.done()) refuseSelection(kUnreadableAnswer);
            return XPathObject(xmlXPathNewBoolean(v));
        }
        case kNumber: {
            double v = 0;
            if (!r.raw(&v, sizeof v) || !r.done()) refuseSelection(kUnreadableAnswer);
            return XPathObject(xmlXPathNewFloat(v));
        }
        case kString: {
            std::string_view s;
            if (!r.text(s) || !r.done()) refuseSelection(kUnreadableAnswer);
            xmlChar* copy = xmlStrndup(reinterpret_cast<const xmlChar*>(s.data()), static_cast<int>(s.size()));
            if (!copy) throw std::bad_alloc();
            return XPathObject(xmlXPathWrapString(copy));
        }
        default:
            refuseSelection(kUnreadableAnswer);
    }
}
