/*
 * Sets up the process-wide message writer and debug log, then forwards frames and log lines to it.
 * initMessageWriter must run first: it registers the decrypt methods' secret parameters with the
 * debug log, creates the writer, refills the standard descriptors the writer leaves closed, and
 * opens the log only when the marker file exists. The other functions look the writer up on every
 * call and do nothing when there is none.
 */
#include "host/writer.h"

#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <vector>

#include "debug_log_policy.h"
#include "msg_writer.h"
#include "host/secrets.h"

namespace plover {

namespace {

// The writer duplicates standard output for itself and closes the standard streams. Leaving
// descriptors 1 and 2 free would let the next file or socket land there, where a stray write by
// some library would reach it: park both on /dev/null instead.
void parkStandardDescriptors() {
    for (int fd = 1; fd <= 2; ++fd) {
        // A descriptor that is still open is left alone.
        if (::fcntl(fd, F_GETFD) != -1) continue;
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        // Without /dev/null the remaining descriptors stay unparked.
        if (null < 0) return;
        // open returns the lowest free descriptor, which may be fd itself; in that case only
        // close-on-exec is cleared so the descriptor stays put.
        if (null != fd) {
            ::dup2(null, fd);
            ::close(null);
        } else {
            ::fcntl(fd, F_SETFD, 0);
        }
    }
}

void registerSecrets() {
    for (const char* method : {"decryptBB", "decryptBF", "decryptFB", "decryptFF"})
        for (unsigned index : secretParams(method)) debuglog::registerSecretParams(method, {index});
}

}  // namespace

std::string debugLogPath() { return std::string("/tmp") + "/crypto.txt"; }

void initMessageWriter() {
    registerSecrets();
    {
        boost::asio::io_context owner;
        MsgWriter::create(owner);
    }
    // Runs after the writer is created, since only then are the standard streams closed and their
    // numbers free.
    parkStandardDescriptors();
    std::string path = debugLogPath();
    if (::access(path.c_str(), F_OK) == 0) {
        MsgWriter::instance()->openLog(path);
        g_logLevel = 119;
    }
    // The sink is installed only when openLog actually opened the log; the lambda looks the writer
    // up on each line, so lines after the writer is gone are dropped.
    if (MsgWriter::instance()->logIsOpen())
        setDebugLogSink([](const std::string& line) {
            if (auto w = MsgWriter::instance()) w->log(line);
        });
}

void writeMessage(const std::string& text) {
    if (auto w = MsgWriter::instance()) w->write(text);
}

void writeUnloggedMessage(const std::string& text) {
    if (auto w = MsgWriter::instance()) w->writeUnlogged(text);
}

void logU16(const std::u16string& text) {
    auto w = MsgWriter::instance();
    if (!w || !w->logIsOpen()) return;
    // Up to three bytes per unit plus room for the terminator, zero-filled so a partial result is
    // still terminated.
    std::vector<char> out(text.size() * 3 + 4, '\0');
    bool converted = false;
    iconv_t cd = ::iconv_open("UTF-8", "UTF-16LE");
    if (cd != reinterpret_cast<iconv_t>(-1)) {
        std::u16string in = text;
        // The extra zero unit makes iconv write the terminating zero byte itself.
        in.push_back(u'\0');
        char* src = reinterpret_cast<char*>(&in[0]);
        size_t srcLeft = in.size() * sizeof(char16_t);
        char* dst = out.data();
        size_t dstLeft = out.size();
        converted = ::iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1);
        ::iconv_close(cd);
    }
    // Any iconv failure discards the partial output and falls back to one low byte per unit.
    if (!converted) {
        std::fill(out.begin(), out.end(), '\0');
        for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(text[i] & 0xFF);
    }
    // The string stops at the first zero byte, so in the fallback a unit whose low byte is zero,
    // such as U+0100, ends the line there.
    w->log(std::string(out.data()));
}

void shutdownWriter() {
    if (auto w = MsgWriter::instance()) w->shutdown_service();
}

}  // namespace plover
