// The credential and certificate-password dialogs on a real X display (run under xvfb-run),
// answered with xdotool from a helper thread while the dialog runs modally on the main thread.
// The profile is a private tmpfs over the home folder.
#include "data_store.h"
#include "dialogs.h"
#include "test_support.h"

#include "core/strings_holder.h"
#include "place_watch.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/eventfilter.h>
#include <wx/init.h>
#include <wx/stattext.h>

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string profilePath()
{
    return std::string(::getpwuid(::getuid())->pw_dir) + "/.Velmora/tandrilwebext/web_extension.cfg";
}

// Set on the main thread when the focus lands in a dialog, so keys are only typed once the dialog
// can take them: typed earlier (a busy machine maps the window late) they are lost and the modal
// dialog would wait for ever.
std::atomic<bool> g_dialogFocused{false};

class FocusWatch : public wxEventFilter {
public:
    int FilterEvent(wxEvent& event) override
    {
        const wxEventType type = event.GetEventType();
        if (type == wxEVT_SET_FOCUS || type == wxEVT_ACTIVATE) {
            auto* window = dynamic_cast<wxWindow*>(event.GetEventObject());
            if (window && dynamic_cast<wxDialog*>(wxGetTopLevelParent(window)))
                g_dialogFocused = true;
        }
        return Event_Skip;
    }
};

using Clock = std::chrono::steady_clock;

// Every xdotool call is bounded: a stuck one must not hold the dialog open.
int xdotool(std::vector<std::string> args)
{
    args.insert(args.begin(), {"/usr/bin/timeout", "10", "/usr/bin/xdotool"});
    return nettest::run(args);
}

bool dialogVisible()
{
    return xdotool({"search", "--onlyvisible", "--name", "Tandril 8"}) == 0;
}

// Closes whatever modal dialog is still up, so a dialog that missed its keys fails the test
// instead of hanging it.
void cancelModalDialogs()
{
    wxTheApp->CallAfter([] {
        for (wxWindow* window : wxTopLevelWindows)
            if (auto* dialog = dynamic_cast<wxDialog*>(window))
                if (dialog->IsModal())
                    dialog->EndModal(wxID_CANCEL);
    });
}

// Waits for the dialog, focuses it and sends the keys ("type:TEXT" types a text). The thread's
// outcome is false when the dialog did not appear or did not go away after the keys.
struct Answer {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ok;
    bool join()
    {
        thread.join();
        return *ok;
    }
};

Answer answer(std::vector<std::string> keys)
{
    g_dialogFocused = false;
    auto ok = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([keys, ok] {
        const auto appeared = Clock::now() + std::chrono::seconds(20);
        while (!dialogVisible()) {
            if (Clock::now() > appeared) {
                cancelModalDialogs();
                return;
            }
            ::usleep(100000);
        }
        const auto focused = Clock::now() + std::chrono::seconds(10);
        while (!g_dialogFocused && Clock::now() < focused) {
            xdotool({"search", "--onlyvisible", "--name", "Tandril 8", "windowfocus"});
            for (int i = 0; i < 5 && !g_dialogFocused; ++i)
                ::usleep(100000);
        }
        // The toolkit puts the focus on the dialog's own field right after the window's.
        ::usleep(300000);
        for (const std::string& key : keys) {
            if (key.rfind("type:", 0) == 0)
                xdotool({"type", "--delay", "20", key.substr(5)});
            else
                xdotool({"key", "--clearmodifiers", key});
            ::usleep(100000);
        }
        // The dialog is gone before the next one is looked for.
        const auto gone = Clock::now() + std::chrono::seconds(15);
        while (dialogVisible()) {
            if (Clock::now() > gone) {
                cancelModalDialogs();
                return;
            }
            ::usleep(100000);
        }
        *ok = true;
    });
    return Answer{std::move(thread), ok};
}

void writeProfile(const std::string& text)
{
    boost::filesystem::create_directories(profilePath().substr(0, profilePath().rfind('/')));
    FILE* f = std::fopen(profilePath().c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

std::string profileText()
{
    FILE* f = std::fopen(profilePath().c_str(), "r");
    if (!f)
        return std::string();
    std::fclose(f);
    return nettest::readFile(profilePath());
}

std::vector<std::string> labels(wxWindow* window)
{
    std::vector<std::string> out;
    for (wxWindow* child : window->GetChildren())
        if (auto* text = dynamic_cast<wxStaticText*>(child))
            out.push_back(text->GetLabel().utf8_string());
    return out;
}

class Dialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::remove(profilePath().c_str());
        core::CStringsHolder::init("http://srv.test/app/en_US");
    }
};

TEST_F(Dialogs, CredentialDialogOffersTheSavedUserAndKeepsOnlyTheName)
{
    writeProfile("[{\"server\":\"srv.test\",\"wsn\":\"alice\"}]");
    std::unique_ptr<UIExt::ICredentialProvider> dialog(createCredentialDialog("srv.test", 0));
    dialog->setPassword("remembered");
    // The focus waits in the password field: only the password is typed.
    Answer helper = answer({"type:pa\"ss", "alt+o"});
    EXPECT_EQ(dialog->run(), 0);
    EXPECT_TRUE(helper.join()) << "the dialog did not take its keys";
    EXPECT_EQ(dialog->user(), "alice");
    EXPECT_EQ(dialog->password(), "pa\"ss");
    EXPECT_EQ(profileText().find("pa\\\"ss"), std::string::npos);
    EXPECT_NE(profileText().find("\"wsn\":\"alice\""), std::string::npos);
}

TEST_F(Dialogs, CredentialDialogModesAndCancel)
{
    {
        std::unique_ptr<UIExt::ICredentialProvider> dialog(createCredentialDialog("proxy.test", 1));
        Answer helper = answer({"type:bob", "Tab", "type:pw", "alt+o"});
        EXPECT_EQ(dialog->run(), 0);
        EXPECT_TRUE(helper.join()) << "the dialog did not take its keys";
        EXPECT_EQ(dialog->user(), "bob");
    }
    EXPECT_EQ(profileText(), "[{\"server\":\"proxy.test\",\"wspn\":\"bob\"}]\n");
    {
        std::unique_ptr<UIExt::ICredentialProvider> dialog(createCredentialDialog("other.test", 0));
        Answer helper = answer({"type:carol", "alt+c"});
        EXPECT_EQ(dialog->run(), 1);
        EXPECT_TRUE(helper.join()) << "the dialog did not take its keys";
    }
    // Cancel leaves the profile as it was.
    EXPECT_EQ(profileText(), "[{\"server\":\"proxy.test\",\"wspn\":\"bob\"}]\n");
}

// An act's judges check the places once, unless a question let time pass: then what changed while
// the user was asked is seen by its next judge.
TEST_F(Dialogs, AnAnswerTakesThePlacesAgainWithinTheAct)
{
    const loader::PlaceAct act;
    for (int credential = 0; credential < 2; ++credential) {
        SCOPED_TRACE(credential ? "credentials" : "certificate password");
        const unsigned long asked = loader::placeGeneration();
        const std::string setting = "TANDRIL_WHILE_ASKED_" + std::to_string(credential);
        ::setenv(setting.c_str(), "changed", 1);
        EXPECT_EQ(loader::placeGeneration(), asked);
        Answer helper = answer({"alt+c"});
        if (credential) {
            std::unique_ptr<UIExt::ICredentialProvider> dialog(createCredentialDialog("asked.test", 0));
            EXPECT_EQ(dialog->run(), 1);
        } else {
            std::wstring password;
            EXPECT_FALSE(UIExt::createPasswordDialog("/tmp/client.p12")->getPassword(password));
        }
        EXPECT_TRUE(helper.join()) << "the dialog did not take its keys";
        EXPECT_NE(loader::placeGeneration(), asked);
        ::unsetenv(setting.c_str());
    }
}

TEST_F(Dialogs, TextsFollowTheLanguageAndShowTheHostLiterally)
{
    core::CStringsHolder::init("http://srv.test/app/ru_RU");
    std::unique_ptr<UIExt::ICredentialProvider> dialog(createCredentialDialog("h%s%n.test", 0));
    auto* window = dynamic_cast<wxDialog*>(dialog.get());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->GetTitle().utf8_string(), "Tandril 8. File System extension");
    const std::vector<std::string> texts = labels(window);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "Доступ к веб-серверу h%s%n.test");
}

TEST_F(Dialogs, CertificatePasswordDialogCanBeAskedAgain)
{
    std::shared_ptr<UIExt::PasswordCallback> dialog = UIExt::createPasswordDialog("/tmp/client.p12");
    std::shared_ptr<inet::IPasswordCallback> callback = dialog;
    std::wstring password = L"unchanged";
    Answer helper = answer({"type:first", "alt+o"});
    EXPECT_TRUE(callback->getPassword(password));
    EXPECT_TRUE(helper.join()) << "the dialog did not take its keys";
    EXPECT_EQ(password, L"first");
    // The previous entry is offered selected, so typing replaces it.
    helper = answer({"type:second", "alt+o"});
    EXPECT_TRUE(callback->getPassword(password));
    EXPECT_TRUE(helper.join()) << "the dialog did not take its keys";
    EXPECT_EQ(password, L"second");
    helper = answer({"type:third", "alt+c"});
    EXPECT_FALSE(callback->getPassword(password));
    EXPECT_TRUE(helper.join()) << "the dialog did not take its keys";
    EXPECT_EQ(password, L"second");
    // The certificate's path is not shown.
    for (const std::string& text : labels(dialog.get()))
        EXPECT_EQ(text.find("client.p12"), std::string::npos);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    nettest::enterPrivateMountsOrSkip();
    if (!nettest::mountTmpfs(::getpwuid(::getuid())->pw_dir)) {
        std::fprintf(stderr, "cannot put a tmpfs over the home folder\n");
        return 1;
    }
    int wxArgc = 0;
    char** wxArgv = nullptr;
    wxApp::SetInstance(new wxApp());
    if (!wxEntryStart(wxArgc, wxArgv) || !wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "cannot start the toolkit (no display?)\n");
        return 1;
    }
    FocusWatch focusWatch;
    wxEvtHandler::AddFilter(&focusWatch);
    const int rc = RUN_ALL_TESTS();
    wxEvtHandler::RemoveFilter(&focusWatch);
    wxEntryCleanup();
    return rc;
}
