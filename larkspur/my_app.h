#pragma once

#include <wx/app.h>
#include <wx/thread.h>

// The toolkit's application object. GTK is initialised by the host itself, so the toolkit's own
// GTK start-up and clean-up are skipped.
class MyApp : public wxApp {
public:
    MyApp();

    bool Initialize(int& argc, wxChar** argv) override;
    bool OnInit() override;
    int OnExit() override;
    void CleanUp() override;
    void ProcessPendingEvents() override;

private:
    void OnTerminate(wxThreadEvent& event);

    int m_terminateId;
};

wxDECLARE_APP(MyApp);
