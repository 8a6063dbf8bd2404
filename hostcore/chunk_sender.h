#pragma once
// Cutting a message text longer than one frame into chunk messages (type 17) and writing them,
// the debug log masked as a whole: one routine for every host, the host's cut rules given as data.

#include <cstdint>
#include <string>
#include <vector>

#include "message_text.h"
#include "wire_protocol.h"

namespace wire {

// Where a host's frames go.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual bool logIsOpen() = 0;
    // One frame, with its line in the debug log when the log is open.
    virtual void write(const std::string& frame) = 0;
    virtual void writeUnlogged(const std::string& frame) = 0;
    virtual void log(const std::string& line) = 0;
};

// A sink over a host's free output functions.
class FunctionSink : public FrameSink {
public:
    using Write = void (*)(const std::string&);
    FunctionSink(bool (*logIsOpen)(), Write write, Write writeUnlogged, Write log)
        : m_logIsOpen(logIsOpen), m_write(write), m_writeUnlogged(writeUnlogged), m_log(log)
    {
    }
    bool logIsOpen() override { return m_logIsOpen(); }
    void write(const std::string& frame) override { m_write(frame); }
    void writeUnlogged(const std::string& frame) override { m_writeUnlogged(frame); }
    void log(const std::string& line) override { m_log(line); }

private:
    bool (*m_logIsOpen)();
    Write m_write;
    Write m_writeUnlogged;
    Write m_log;
};

// The pieces of a text longer than one frame under the dialect's plan.
std::vector<msgtext::Piece> planChunks(const msgtext::FlatText& text, const WireDialect& dialect, uint32_t queryId);
std::vector<msgtext::Piece> planChunks(const msgtext::Text& text, const WireDialect& dialect, uint32_t queryId);

// Writes the chunk messages of a text longer than one frame; returns the bytes written.
uint64_t sendChunks(const msgtext::FlatText& text, const WireDialect& dialect, uint32_t queryId, FrameSink& sink);
uint64_t sendChunks(const msgtext::Text& text, const WireDialect& dialect, uint32_t queryId, FrameSink& sink);

// The chunk messages sendChunks would write, for tests.
std::vector<std::string> chunkMessages(const msgtext::FlatText& text, const WireDialect& dialect, uint32_t queryId);
std::vector<std::string> chunkMessages(const msgtext::Text& text, const WireDialect& dialect, uint32_t queryId);

}  // namespace wire
