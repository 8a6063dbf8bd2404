#include "host_main.h"

#include <boost/asio/io_context.hpp>
#include <gtk/gtk.h>
#include <wx/init.h>

#include <sys/stat.h>

#include "core/debug_log.h"
#include "msg_dispatcher.h"
#include "msg_writer.h"
#include "my_app.h"
#include "object_holder.h"
#include "ssl_startup.h"

namespace {

void log(const char* line)
{
    if (auto writer = MsgWriter::instance())
        writer->log(line);
}

}  // namespace

int runHost(int argc, char** argv)
{
    (void)argv;
    boost::asio::io_context io;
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
    gtk_init(&gtkArgc, nullptr);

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

    while (readMessage() != 0) {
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
