/*
 * Toolkit application object whose overrides forward to the console base classes, logging start-up
 * failure, exit and terminate events through the message writer only when a writer exists.
 */
#include "my_app.h"

#include "msg_writer.h"

namespace {

void log(const char* line)
{
    if (auto writer = MsgWriter::instance())
        writer->log(line);
}

}  // namespace

// Also registers the application factory, which checks the toolkit's build options.
wxIMPLEMENT_APP_NO_MAIN(MyApp);

// The terminate handler is bound to a fresh id, so only thread events carrying that id reach
// OnTerminate.
MyApp::MyApp() : m_terminateId(wxNewId())
{
    Bind(wxEVT_THREAD, &MyApp::OnTerminate, this, m_terminateId);
}

bool MyApp::Initialize(int& argc, wxChar** argv)
{
    return wxAppConsole::Initialize(argc, argv);
}

bool MyApp::OnInit()
{
    if (!wxAppConsoleBase::OnInit()) {
        log("Failed to initialize the wxWidgets library, aborting.");
        return false;
    }
    return true;
}

int MyApp::OnExit()
{
    log("OnExit");
    return wxAppConsoleBase::OnExit();
}

void MyApp::CleanUp()
{
    wxAppConsoleBase::CleanUp();
}

void MyApp::ProcessPendingEvents()
{
    wxAppConsoleBase::ProcessPendingEvents();
}

void MyApp::OnTerminate(wxThreadEvent&)
{
    log("OnTerminate");
}
