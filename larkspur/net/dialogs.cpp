/*
 * Builds the two modal wxWidgets prompts: a user name and password for a web server or proxy, and
 * the password of a client-certificate file. The credential dialog reads the stored user name for
 * its host from a DataStore when built, prefills it, and on OK writes the typed name back under
 * wsn or wspn by mode; the password is kept only in memory. Both run methods preset Cancel, show
 * the dialog modally, let onButton record OK or Cancel, then settle the display and report that
 * places may have changed. Labels come from the strings holder by id.
 */
#include "dialogs.h"

#include "core/exception.h"
#include "core/format.h"
#include "core/gtk_start.h"
#include "core/strings.h"
#include "core/strings_holder.h"
#include "place_watch.h"

#include <wx/app.h>

namespace UIExt {

const char* const kDialogTitle = "Tandril 8. File System extension";

namespace {

// A localized text; the dialogs report nothing but OK or Cancel, so a missing text shows empty.
std::string localText(const char* id)
{
    // Only core::Exception from the lookup is caught, leaving an empty text; any other exception
    // passes through to the caller.
    std::string out;
    try {
        core::CStringsHolder::instance()->getString(id, out);
    } catch (const core::Exception&) {
        out.clear();
    }
    return out;
}

wxString fromUtf8(const std::string& text)
{
    // Decoded as UTF-8 with an explicit length, so the result does not depend on the current
    // locale.
    return wxString::FromUTF8(text.data(), text.size());
}

std::string toUtf8(const wxString& text)
{
    // The buffer must stay alive while its bytes are copied; length() leaves out the terminator.
    const wxScopedCharBuffer buffer = text.utf8_str();
    return std::string(buffer.data(), buffer.length());
}

// The label/field grid both dialogs use: the field column takes the extra width.
wxFlexGridSizer* makeFieldGrid(int rows)
{
    auto* grid = new wxFlexGridSizer(rows, 2, 0, 0);
    grid->AddGrowableCol(1);
    grid->SetFlexibleDirection(wxBOTH);
    grid->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);
    return grid;
}

// The OK and Cancel row under a dialog's fields.
wxStdDialogButtonSizer* addOkCancel(wxDialog* dialog, wxSizer* column, wxButton*& ok, wxButton*& cancel)
{
    // The standard ids wxID_OK and wxID_CANCEL let Realize order the buttons for the platform, and
    // they are the ids both onButton handlers test.
    auto* buttons = new wxStdDialogButtonSizer();
    ok = new wxButton(dialog, wxID_OK);
    buttons->AddButton(ok);
    cancel = new wxButton(dialog, wxID_CANCEL);
    buttons->AddButton(cancel);
    buttons->Realize();
    column->Add(buttons, 0, wxEXPAND, 5);
    return buttons;
}

}  // namespace

wxBEGIN_EVENT_TABLE(CredentialProvider, wxDialog)
    EVT_BUTTON(wxID_ANY, CredentialProvider::onButton)
wxEND_EVENT_TABLE()

CredentialProvider::CredentialProvider(wxWindow* parent, const std::string& host, int mode, wxWindowID id,
                                       const wxString& title, const wxPoint& pos, const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style, "dialog")
{
    // A hit copies the stored web-server name (wsn) even when mode selects the proxy; a miss
    // leaves m_user empty. m_record keeps what find loaded, so a later set writes the other keys
    // such as cert back unchanged.
    m_context = host;
    m_mode = mode;
    m_profile = std::make_shared<DataStore>();
    if (m_profile->find(m_context, m_record))
        m_user = m_record.wsn;

    SetSizeHints(wxDefaultSize, wxDefaultSize);
    auto* column = new wxBoxSizer(wxVERTICAL);

    // The host is shown as it is: the localized text is the format, never the host.
    std::string access;
    core::formatString(access, localText("IDS_FSE_UI_WEBSRV_ACCESS").c_str(), core::toUtf8(m_context).c_str());
    m_access = new wxStaticText(this, wxID_ANY, fromUtf8(access), wxDefaultPosition, wxDefaultSize, 0);
    m_access->Wrap(-1);
    column->Add(m_access, 0, wxEXPAND | wxALL, 5);

    auto* grid = makeFieldGrid(2);
    grid->Add(new wxStaticText(this, wxID_ANY, fromUtf8(localText("IDS_FSE_UI_WEBSRV_USER"))), 0, wxALL, 5);
    m_userField = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                                 wxDefaultValidator, "text");
    grid->Add(m_userField, 3, wxEXPAND | wxALL, 5);
    grid->Add(new wxStaticText(this, wxID_ANY, fromUtf8(localText("IDS_FSE_UI_WEBSRV_PWD"))), 0, wxALL, 5);
    m_passwordField = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD,
                                     wxDefaultValidator, "text");
    grid->Add(m_passwordField, 3, wxEXPAND | wxALL, 5);
    column->Add(grid, 1, wxEXPAND, 5);

    m_buttons = addOkCancel(this, column, m_ok, m_cancel);

    SetSizer(column);
    Layout();
    Centre(wxBOTH);

    // Focus goes to the password when a name is prefilled; run sets focus the same way again right
    // before showing.
    m_userField->SetToolTip("user@domain");
    m_userField->SetValue(fromUtf8(m_user));
    m_userField->SelectAll();
    m_userField->SetFocus();
    if (!m_user.empty())
        m_passwordField->SetFocus();
}

int CredentialProvider::run()
{
    // m_result starts as Cancel, so a dialog closed by anything other than the OK button reports
    // 1.
    m_result = 1;
    if (m_user.empty())
        m_userField->SetFocus();
    else
        m_passwordField->SetFocus();
    Raise();
    // ShowModal's own return code is ignored; the answer is the m_result that onButton recorded.
    ShowModal();
    // The dialog is only hidden when answered: off the screen before the host goes on.
    core::settleDisplay();
    // The user may have changed anything while asked.
    loader::placesMayHaveChanged();
    return m_result;
}

void CredentialProvider::onButton(wxCommandEvent& event)
{
    if (event.GetId() == wxID_OK) {
        // The fields are read only on OK; the name goes to wsn for mode 0 and to wspn for any
        // other mode.
        m_user = toUtf8(m_userField->GetValue());
        m_password = toUtf8(m_passwordField->GetValue());
        // Only the user name is kept in the profile, never the password.
        if (m_mode == 0)
            m_record.wsn = m_user;
        else
            m_record.wspn = m_user;
        // The profile is saved at once, inside the button handler, before run returns.
        m_profile->set(m_context, m_record);
        m_result = 0;
    } else if (event.GetId() == wxID_CANCEL) {
        m_result = 1;
    }
    // Skip passes the event on to wxDialog's default handling, which ends the modal loop after
    // m_result is recorded.
    event.Skip();
}

wxBEGIN_EVENT_TABLE(PasswordCallback, wxDialog)
    EVT_BUTTON(wxID_ANY, PasswordCallback::onButton)
wxEND_EVENT_TABLE()

PasswordCallback::PasswordCallback(wxWindow* parent, const std::string& certificatePath, wxWindowID id,
                                   const wxString& title, const wxPoint& pos, const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style, "dialog")
{
    m_context = certificatePath;
    m_profile = std::make_shared<DataStore>();

    SetSizeHints(wxDefaultSize, wxDefaultSize);
    auto* column = new wxBoxSizer(wxVERTICAL);
    m_prompt = new wxStaticText(this, wxID_ANY, fromUtf8(localText("IDS_FSE_UI_CERT_PWD")), wxDefaultPosition,
                                wxDefaultSize, wxALIGN_CENTRE);
    m_prompt->Wrap(-1);
    column->Add(m_prompt, 0, wxEXPAND | wxALL, 5);

    auto* grid = makeFieldGrid(1);
    m_label = new wxStaticText(this, wxID_ANY, fromUtf8(localText("IDS_FSE_UI_WEBSRV_PWD")), wxDefaultPosition,
                               wxDefaultSize, wxALIGN_CENTRE);
    m_label->Wrap(-1);
    grid->Add(m_label, 0, wxEXPAND | wxALL, 5);
    m_passwordField = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD,
                                     wxDefaultValidator, "text");
    grid->Add(m_passwordField, 5, wxEXPAND | wxALL, 5);
    column->Add(grid, 1, wxEXPAND, 5);

    m_buttons = addOkCancel(this, column, m_ok, m_cancel);

    SetSizer(column);
    Layout();
    Centre(wxBOTH);
}

int PasswordCallback::run()
{
    // The field is not cleared between runs; SelectAll lets a retry type over the previous entry.
    m_result = 1;
    m_passwordField->SetFocus();
    m_passwordField->SelectAll();
    Raise();
    ShowModal();
    core::settleDisplay();
    loader::placesMayHaveChanged();
    return m_result;
}

bool PasswordCallback::getPassword(std::wstring& password)
{
    // Each call shows the dialog modally again, so a caller retrying a wrong password gets a fresh
    // prompt.
    if (run() != 0)
        return false;
    password = m_passwordField->GetValue().ToStdWstring();
    return true;
}

void PasswordCallback::onButton(wxCommandEvent& event)
{
    if (event.GetId() == wxID_OK)
        m_result = 0;
    else if (event.GetId() == wxID_CANCEL)
        m_result = 1;
    event.Skip();
}

std::shared_ptr<PasswordCallback> createPasswordDialog(const std::string& certificatePath)
{
    // wxTheApp is null when no application object exists; the dialog is then built without a
    // parent.
    wxWindow* parent = wxTheApp ? wxTheApp->GetTopWindow() : nullptr;
    return std::make_shared<PasswordCallback>(parent, certificatePath, wxID_ANY, kDialogTitle, wxDefaultPosition,
                                              wxSize(334, 112), kDialogStyle);
}

}  // namespace UIExt

UIExt::ICredentialProvider* createCredentialDialog(const std::string& host, int mode)
{
    // Unlike the certificate dialog, this one is always built without a parent window.
    return new UIExt::CredentialProvider(nullptr, host, mode, wxID_ANY, UIExt::kDialogTitle, wxDefaultPosition,
                                         wxSize(362, 150), UIExt::kDialogStyle);
}
