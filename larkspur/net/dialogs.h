#pragma once

#include "certificates.h"
#include "data_store.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <memory>
#include <string>

// The two secrets a transfer may have to ask the user for: a user name and password for the web
// server (or a proxy), and the password of a client-certificate file. The rest of the host sees
// them only through these small interfaces, never through the toolkit.
namespace UIExt {

class BaseUI {
public:
    virtual ~BaseUI() = default;

protected:
    // The server's host name, or the certificate file's path.
    std::string m_context;
    std::shared_ptr<DataStore> m_profile;
};

class ICredentialProvider : public BaseUI {
public:
    // 0 OK, 1 Cancel.
    virtual int run() = 0;
    virtual std::string user() { return m_user; }
    virtual std::string password() { return m_password; }
    // Only the stored strings change; a dialog already built keeps what it shows.
    virtual void setUser(const std::string& user) { m_user = user; }
    virtual void setPassword(const std::string& password) { m_password = password; }

protected:
    std::string m_user;
    std::string m_password;
    // 0: the user name belongs to the web server ("wsn"), otherwise to a proxy ("wspn").
    int m_mode = 0;
    int m_result = 1;
    ProfileRecord m_record;
};

class IPasswordCallbackUI : public BaseUI {
public:
    virtual int run() = 0;

protected:
    int m_result = 1;
};

class CredentialProvider : public wxDialog, public ICredentialProvider {
public:
    CredentialProvider(wxWindow* parent, const std::string& host, int mode, wxWindowID id, const wxString& title,
                       const wxPoint& pos, const wxSize& size, long style);
    int run() override;

private:
    void onButton(wxCommandEvent& event);

    wxStaticText* m_access = nullptr;
    wxTextCtrl* m_userField = nullptr;
    wxTextCtrl* m_passwordField = nullptr;
    wxStdDialogButtonSizer* m_buttons = nullptr;
    wxButton* m_ok = nullptr;
    wxButton* m_cancel = nullptr;

    wxDECLARE_EVENT_TABLE();
};

class PasswordCallback : public wxDialog, public IPasswordCallbackUI, public inet::IPasswordCallback {
public:
    PasswordCallback(wxWindow* parent, const std::string& certificatePath, wxWindowID id, const wxString& title,
                     const wxPoint& pos, const wxSize& size, long style);
    int run() override;
    // Shows the dialog (again on every call); on OK the field's text, else false and the
    // argument unchanged.
    bool getPassword(std::wstring& password) override;

private:
    void onButton(wxCommandEvent& event);

    wxStaticText* m_prompt = nullptr;
    wxStaticText* m_label = nullptr;
    wxTextCtrl* m_passwordField = nullptr;
    wxStdDialogButtonSizer* m_buttons = nullptr;
    wxButton* m_ok = nullptr;
    wxButton* m_cancel = nullptr;

    wxDECLARE_EVENT_TABLE();
};

// The window title of both dialogs.
extern const char* const kDialogTitle;
// Style of both dialogs: a caption, kept above other windows, nothing to close or resize.
constexpr long kDialogStyle = wxCAPTION | wxSTAY_ON_TOP;

// The certificate-password dialog as the request factory makes it: the application's top window
// as parent when there is one, default position, 334 x 112.
std::shared_ptr<PasswordCallback> createPasswordDialog(const std::string& certificatePath);

}  // namespace UIExt

// A new credential dialog for the host; the caller owns it and deletes it through the interface.
UIExt::ICredentialProvider* createCredentialDialog(const std::string& host, int mode);
