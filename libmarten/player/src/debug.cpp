/*
 * Process-wide debug settings: setGlobal stores a detail level and a sink that appends each
 * message as one line to the named file. The name helper builds log file names from a prefix, the
 * thread id and the time.
 */
#include "player/debug.h"

#include "player/utils.h"

#include <cstdlib>
#include <fstream>
#include <pthread.h>

namespace player {

namespace {

Debug::DetailLevel debugLevel = Debug::DetailNone;
Debug::Sink debugSink;

} // namespace

void Debug::setGlobal(DetailLevel level, const shared::String& fileName)
{
    debugLevel = static_cast<DetailLevel>(static_cast<uint8_t>(level));
    std::string name = fileName.toUtf8();
    // The file is reopened in append mode for every message, and a failed open drops the message
    // silently.
    debugSink = [name](const Context&, const std::string& message) {
        std::ofstream out(name, std::ios::out | std::ios::app | std::ios::binary);
        if (!out)
            return;
        out << message << '\n';
        out.flush();
    };
}

Debug::DetailLevel Debug::level()
{
    return debugLevel;
}

const Debug::Sink& Debug::sink()
{
    return debugSink;
}

std::string defaultLogDirectory()
{
    return "/tmp/";
}

std::string makeLogFileName(const std::string& prefix, const std::string& suffix)
{
    std::string time = currentTimeString("%Y%m%d%H%M%S");
    // When the formatted time comes back empty, rand() supplies the last part of the name instead.
    if (time.empty())
        time = std::to_string(std::rand());
    return prefix + "_x" + std::to_string(64) + "_" + "t" +
           std::to_string(static_cast<unsigned long>(::pthread_self())) + "_" + time + suffix;
}

} // namespace player
