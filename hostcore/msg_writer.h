#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdio>
#include <string>

// Sole owner of a host's two outputs: the message channel to the browser (a private duplicate of
// standard output; the standard streams are closed once it exists, so nothing another library
// prints can corrupt a frame) and the optional debug log.
class MsgWriter : public boost::asio::io_context::service {
public:
    // Creates the process's writer; does nothing when one already exists.
    static void create(boost::asio::io_context& owner);
    static boost::shared_ptr<MsgWriter> instance();

    ~MsgWriter() override;

    // Opens the debug log on an existing marker file (truncating it). The marker is honoured only
    // when it is a regular file owned by the running user and closed to group and others; a
    // symbolic link or a missing file leaves the log closed.
    void openLog(const std::string& path);
    bool logIsOpen() const { return m_log != nullptr; }
    // Writes one frame: a 32-bit host-order length, then the text's bytes.
    void write(const std::string& text);
    // Writes one frame without a log line: for the chunks of a long message, whose text the
    // caller logs whole, secrets masked.
    void writeUnlogged(const std::string& text);
    // Appends one line to the debug log (secrets redacted); does nothing while it is closed.
    void log(const std::string& text);
    void logNumber(unsigned long number);

    // Releases the private event loop; the channel and the log stay usable.
    void shutdown_service();
    // Gives standard output back: the channel's descriptor returns to descriptor 1 and the
    // standard output stream writes there again, from the position it had at capture. Frames
    // written afterwards go through that stream.
    void restoreStdout();

    explicit MsgWriter(boost::asio::io_context& owner);

private:
    void captureStdout();
    void openLogImpl(const std::string& path);
    void writeImpl(const std::string& text);
    void writeFrame(const std::string& text);
    void logImpl(const std::string& text);
    void logNumberImpl(unsigned long number);
    void appendLogLine(const std::string& line);

    boost::asio::io_context m_service;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::FILE* m_channel = nullptr;
    std::fpos_t m_stdoutPosition{};
    bool m_stdoutPositioned = false;
    std::FILE* m_log = nullptr;

    static boost::shared_ptr<MsgWriter> m_writer;
};
