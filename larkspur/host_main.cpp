#include "host_main.h"

#include <boost/asio/io_context.hpp>
#include <gtk/gtk.h>
#include <wx/init.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/debug_log.h"
#include "core/gtk_start.h"
#include "host_start.h"
#include "msg_dispatcher.h"
#include "msg_writer.h"
#include "my_app.h"
#include "object_holder.h"
#include "output_file.h"
#include "ssl_startup.h"

namespace {

void log(const char* line)
{
    if (auto writer = MsgWriter::instance())
        writer->log(line);
}

// The one line a user who started the host by hand sees when no display can be opened: the
// library's own complaint goes where the standard streams lead once the channel is taken.
void tellNoDisplay(int stream)
{
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::string line = "larkspur needs a graphical display for its questions and choosers, and none could be opened (";
    line += display && *display ? "DISPLAY=" + std::string(display) : std::string("DISPLAY is not set");
    line += wayland && *wayland ? ", WAYLAND_DISPLAY=" + std::string(wayland) : std::string(", WAYLAND_DISPLAY is not set");
    line += ")\n";
    core::writeAll(stream, line.data(), line.size());
}

}  // namespace

int runHost(int argc, char** argv)
{
    (void)argv;
    loader::raiseDescriptorLimit();
    boost::asio::io_context io;
    // Standard error as the host was given it, before the channel takes the standard streams.
    const int userStream = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    MsgWriter::create(io);
    core::setDebugLogSink([](const std::string& line) {
        if (auto writer = MsgWriter::instance())
            writer->log(line);
    });

    const std::string logPath = std::string("/tmp") + "/data.txt";
    struct stat st;
    if (::lstat(logPath.c_str(), &st) == 0)
        MsgWriter::instance()->openLog(logPath);

    int gtkArgc = 0;
    if (!core::startGtk(&gtkArgc, nullptr)) {
        if (userStream >= 0)
            tellNoDisplay(userStream);
        return 1;
    }
    if (userStream >= 0)
        ::close(userStream);

    if (argc < 2)
        return 1;

    initOpenSSL();
    log("Begin read!");

    wxApp::SetInstance(new MyApp());
    int wxArgc = 0;
    char** wxArgv = nullptr;
    if (!wxEntryStart(wxArgc, wxArgv))
        log("Error init wx!");
    if (!wxTheApp || !wxTheApp->CallOnInit())
        log("Error init wxTheApp!");

    g_dispatcher = std::make_shared<MsgDispatcher>(io);

    // The browser's messages, on the descriptor startHost() moved them to.
    std::FILE* const input = ::fdopen(loader::browserInput(), "r");
    if (!input)
        return 1;
    while (readMessage(input) != 0) {
        io.run();
        io.restart();
    }

    wxEntryCleanup();
    cleanupOpenSSL();
    // Objects go before the writer they may log through.
    g_dispatcher.reset();
    ObjectHolder::instance()->clear();
    return 0;
}
