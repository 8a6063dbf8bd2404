/*
 * Sends frames and log lines from any thread under one shared lock, handing each to the message
 * writer when it exists and dropping it otherwise.
 */
#include "out_channel.h"

#include "msg_writer.h"

namespace addin {

std::recursive_mutex& outputMutex()
{
    // Recursive, so a thread already holding it, such as the shutdown watchdog, can still write or
    // log.
    static std::recursive_mutex m;
    return m;
}

void writeFrame(const std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(outputMutex());
    if (auto writer = MsgWriter::instance())
        writer->write(text);
}

void writeUnloggedFrame(const std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(outputMutex());
    if (auto writer = MsgWriter::instance())
        writer->writeUnlogged(text);
}

bool logIsOpen()
{
    // Takes no lock.
    auto writer = MsgWriter::instance();
    return writer && writer->logIsOpen();
}

void logLine(const std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(outputMutex());
    if (auto writer = MsgWriter::instance())
        writer->log(text);
}

}  // namespace addin
