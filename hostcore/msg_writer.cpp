#include "msg_writer.h"

#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include "debug_log_policy.h"
#include "message_text.h"

boost::shared_ptr<MsgWriter> MsgWriter::m_writer;

void MsgWriter::create(boost::asio::io_context& owner)
{
    if (!m_writer)
        msgtext::keepMemoryForReplies();
    if (!m_writer)
        m_writer.reset(new MsgWriter(owner));
}

boost::shared_ptr<MsgWriter> MsgWriter::instance()
{
    return m_writer;
}

MsgWriter::MsgWriter(boost::asio::io_context& owner)
    : boost::asio::io_context::service(owner), m_work(boost::asio::make_work_guard(m_service))
{
    captureStdout();
}

MsgWriter::~MsgWriter()
{
    shutdown_service();
    if (m_log) {
        std::fclose(m_log);
        m_log = nullptr;
    }
    // The channel is not closed: it was flushed after every message.
}

void MsgWriter::captureStdout()
{
    std::fflush(stdout);
    m_stdoutPositioned = std::fgetpos(stdout, &m_stdoutPosition) == 0;
    // Closed on exec: no program the host or code in it starts may write the host's messages.
    int fd = ::fcntl(fileno(stdout), F_DUPFD_CLOEXEC, 3);
    if (fd == -1)
        return;  // the standard streams stay open and the channel stays null
    // A pipe of 1 MiB (the most an unprivileged process may ask for) takes a whole chunk message
    // in one write instead of sixteen; where that is refused the pipe stays as it is.
    ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    m_channel = ::fdopen(fd, "a");
    if (!m_channel) {
        ::close(fd);
        return;
    }
    // What a library prints on the standard streams goes nowhere from now on. The streams stay
    // open (so standard output can be given back) but their descriptors lead to /dev/null, which
    // also keeps 1 and 2 taken: otherwise the next file the host opens would get one of them,
    // and a library writing to "standard output" would write into that file.
    std::fflush(stderr);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2)
            ::close(null);
    }
}

void MsgWriter::openLog(const std::string& path) { openLogImpl(path); }
void MsgWriter::write(const std::string& text) { writeImpl(text); }
void MsgWriter::writeUnlogged(const std::string& text) { writeFrame(text); }
void MsgWriter::log(const std::string& text) { logImpl(text); }
void MsgWriter::logNumber(unsigned long number) { logNumberImpl(number); }

void MsgWriter::shutdown_service()
{
    m_work.reset();
    m_service.stop();
}

void MsgWriter::restoreStdout()
{
    if (!m_channel)
        return;  // never taken over: standard output is still the channel
    std::fflush(m_channel);
    std::fflush(stdout);  // what was printed meanwhile belongs to /dev/null
    ::dup2(fileno(m_channel), STDOUT_FILENO);
    std::fclose(m_channel);
    m_channel = nullptr;
    std::clearerr(stdout);
    if (m_stdoutPositioned)
        std::fsetpos(stdout, &m_stdoutPosition);
}

void MsgWriter::openLogImpl(const std::string& path)
{
    if (m_log) {
        std::fclose(m_log);
        m_log = nullptr;
    }
    int fd = debuglog::openMarkedLog(path);
    if (fd < 0)
        return;
    m_log = ::fdopen(fd, "wb");
    if (!m_log)
        ::close(fd);
}

void MsgWriter::appendLogLine(const std::string& line)
{
    const std::string safe = debuglog::redact(line);
    std::fwrite(safe.data(), 1, safe.size(), m_log);
    std::fputc('\n', m_log);
    std::fflush(m_log);
}

void MsgWriter::writeImpl(const std::string& text)
{
    if (m_log)
        appendLogLine(text);
    writeFrame(text);
}

void MsgWriter::writeFrame(const std::string& text)
{
    std::FILE* out = m_channel ? m_channel : stdout;
    // Without a private duplicate the standard output stream was never closed: use it.
    if (!out)
        return;
    const uint32_t length = static_cast<uint32_t>(text.size());
    std::fwrite(&length, sizeof length, 1, out);
    if (!text.empty())
        std::fwrite(text.data(), text.size(), 1, out);
    std::fflush(out);
}

void MsgWriter::logImpl(const std::string& text)
{
    if (m_log)
        appendLogLine(text);
}

void MsgWriter::logNumberImpl(unsigned long number)
{
    if (m_log)
        appendLogLine(std::to_string(number));
}
