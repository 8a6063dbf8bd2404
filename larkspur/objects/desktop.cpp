#include "desktop.h"

#include <gtk/gtk.h>

#include <boost/filesystem/operations.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/debug_log.h"
#include "file_helpers.h"
#include "framework_exceptions.h"
#include "url.h"

extern char** environ;

namespace fileobj {

namespace {

void drainEvents()
{
    while (gtk_events_pending())
        gtk_main_iteration();
}

}  // namespace

bool messageDialog(const std::string& text, const std::string& title, bool yesNo)
{
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, yesNo ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                               yesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    drainEvents();
    gtk_widget_destroy(dialog);
    drainEvents();
    return yesNo && response == GTK_RESPONSE_YES;
}

bool chooseFolderDialog(const std::string& title, std::string& path)
{
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                    "gtk-cancel", GTK_RESPONSE_CANCEL, "gtk-open",
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    bool accepted = false;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        drainEvents();
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (name) {
            path = name;
            g_free(name);
            accepted = true;
        }
    }
    gtk_widget_destroy(dialog);
    drainEvents();
    return accepted;
}

namespace {

std::string asciiCase(std::string text, bool upper)
{
    for (char& c : text)
        c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                    : std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

bool chooseFilesDialog(int mode, const std::string& title, const std::string& fileUri, const std::string& folder,
                       bool multiple, const std::string& defaultExtension, const std::string& filters,
                       int filterIndex, std::list<std::string>& names, int& chosenFilter)
{
    chosenFilter = 0;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), nullptr, mode == 1 ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "gtk-cancel",
        GTK_RESPONSE_CANCEL, "gtk-open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);

    std::vector<GtkFileFilter*> known;
    std::size_t j = 0;
    while (j < filters.size()) {
        const std::size_t bar = filters.find('|', j);
        if (bar == std::string::npos)
            break;
        const std::string name = filters.substr(j, bar - j);
        std::size_t end = filters.find('|', bar + 1);
        if (end == std::string::npos)
            end = filters.size();
        const std::string patterns = filters.substr(bar + 1, end - bar - 1);
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, name.c_str());
        std::size_t p = 0;
        for (;;) {
            const std::size_t semi = patterns.find(';', p);
            const std::string pattern = patterns.substr(p, semi == std::string::npos ? std::string::npos : semi - p);
            gtk_file_filter_add_pattern(filter, pattern.c_str());
            const std::string upper = asciiCase(pattern, true);
            if (upper != pattern)
                gtk_file_filter_add_pattern(filter, upper.c_str());
            const std::string lower = asciiCase(pattern, false);
            if (lower != pattern)
                gtk_file_filter_add_pattern(filter, lower.c_str());
            if (semi == std::string::npos)
                break;
            p = semi + 1;
        }
        gtk_file_chooser_add_filter(chooser, filter);
        known.push_back(filter);
        j = end + 1;
    }
    if (filterIndex >= 0 && static_cast<std::size_t>(filterIndex) < known.size())
        gtk_file_chooser_set_filter(chooser, known[static_cast<std::size_t>(filterIndex)]);

    const bool many = mode == 0 && multiple;
    gtk_file_chooser_set_select_multiple(chooser, many ? TRUE : FALSE);
    if (!folder.empty())
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    if (!fileUri.empty())
        gtk_file_chooser_select_uri(chooser, fileUri.c_str());

    bool accepted = false;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        drainEvents();
        std::list<std::string> chosen;
        if (!many) {
            if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
                chosen.push_back(name);
                g_free(name);
            }
        } else {
            GSList* uris = gtk_file_chooser_get_uris(chooser);
            for (GSList* item = uris; item; item = item->next) {
                std::string uri = static_cast<const char*>(item->data);
                std::string name = uri.size() > 7 ? uri.substr(7) : std::string();
                percentDecodeInPlace(name);
                chosen.push_back(name);
            }
            g_slist_free_full(uris, g_free);
        }
        for (std::string& name : chosen) {
            if (!defaultExtension.empty() && name.find('.') == std::string::npos)
                name += "." + defaultExtension;
            names.push_back(name);
        }
        if (!known.empty()) {
            GtkFileFilter* current = gtk_file_chooser_get_filter(chooser);
            for (std::size_t i = known.size(); i-- > 0;) {
                if (known[i] == current) {
                    chosenFilter = static_cast<int>(i);
                    break;
                }
            }
        }
        // A chooser that reports success without a name chose nothing.
        accepted = !chosen.empty();
    }
    gtk_widget_destroy(dialog);
    drainEvents();
    return accepted;
}

std::string newUuidString()
{
    boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

LaunchPlan planLaunch(const std::string& text)
{
    std::string work = text;
    for (char& c : work)
        if (c == '\\')
            c = '/';
    const std::size_t space = work.find(' ');
    std::string program = work.substr(0, space);
    {
        boost::system::error_code ec;
        Url url(program, ec);
        if (!ec && url.scheme() == "file")
            program = url.toString(Url::All & ~Url::Scheme);
    }
    LaunchPlan plan;
    if (space != std::string::npos) {
        std::size_t i = space;
        while (i < work.size()) {
            if (work[i] == ' ') {
                ++i;
                continue;
            }
            if (work[i] == '"') {
                const std::size_t close = work.find('"', i + 1);
                if (close == std::string::npos)
                    throw std::runtime_error("unterminated quote");
                plan.arguments.push_back(work.substr(i + 1, close - i - 1));
                i = close + 1;
            } else {
                std::size_t end = work.find(' ', i);
                if (end == std::string::npos)
                    end = work.size();
                plan.arguments.push_back(work.substr(i, end - i));
                i = end;
            }
        }
    }
    if (fileExists(program)) {
        struct stat st;
        if (::stat(program.c_str(), &st) != 0 || (st.st_mode & S_IXUSR)) {
            plan.program = program;
            return plan;
        }
    } else if (!fileExists(work)) {
        throw fileext_exception("File not found: \"" + text + "\"", 0);
    }
    plan.arguments.clear();
    plan.openTarget = work;
    return plan;
}

namespace {

// In the child, between fork and exec: the page's message channel is not the child's business,
// so standard input becomes /dev/null and every descriptor above 2 is closed.
void detachChildDescriptors()
{
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0 && null != 0) {
        ::dup2(null, 0);
        ::close(null);
    }
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
}

std::vector<char*> argvOf(std::vector<std::string>& words)
{
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

int launchApplication(const std::string& text, bool wait)
{
    LaunchPlan plan = planLaunch(text);
    if (!plan.program.empty()) {
        std::vector<std::string> words{plan.program};
        words.insert(words.end(), plan.arguments.begin(), plan.arguments.end());
        std::vector<char*> argv = argvOf(words);
        const pid_t pid = ::fork();
        if (pid < 0)
            throw fileext_exception("Fail to start app", 0);
        if (pid == 0) {
            detachChildDescriptors();
            if (!wait) {
                // A grandchild runs the program so nothing is left for this host to reap.
                const pid_t inner = ::fork();
                if (inner != 0)
                    ::_exit(inner < 0 ? 1 : 0);
            }
            ::execve(argv[0], argv.data(), environ);
            ::_exit(1);
        }
        int status = 0;
        if (!wait) {
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return 0;
        }
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR)
                return -1;
        }
        return status;
    }

    // No shell: xdg-open receives the work text as its one argument, whatever characters it holds.
    core::debugLog("Executing: xdg-open \"" + plan.openTarget + "\"");
    std::vector<std::string> words{"xdg-open", plan.openTarget};
    std::vector<char*> argv = argvOf(words);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw fileext_exception("Fail to start app", 0);
    if (pid == 0) {
        detachChildDescriptors();
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            status = -1;
            break;
        }
    }
    core::debugLog("RetCode:");
    core::debugLog(std::to_string(status));
    if (status < 0)
        throw fileext_exception("Fail to start app", 0);
    return 0;
}

}  // namespace fileobj
