#include "desktop.h"

#include <gtk/gtk.h>

#include <boost/filesystem/operations.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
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

namespace {

// The height a question's list may take: half the work area of the monitor, and never so much
// that the sentence, the buttons and the title bar no longer fit beside it.
int listHeightLimit(GtkWidget* dialog)
{
    GdkDisplay* display = gtk_widget_get_display(dialog);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area{0, 0, 800, 600};
    if (monitor)
        gdk_monitor_get_workarea(monitor, &area);
    return std::max(120, std::min(area.height / 2, area.height - 400));
}

// A path has no spaces to wrap at: its lines may break anywhere rather than widen the dialog.
void wrapAnywhere(GtkLabel* label)
{
    gtk_label_set_line_wrap(label, TRUE);
    gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(label, 60);
}

GtkWidget* itemList(const std::vector<std::string>& items, int maxHeight)
{
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_container_set_border_width(GTK_CONTAINER(box), 4);
    for (const std::string& item : items) {
        GtkWidget* label = gtk_label_new(item.c_str());
        wrapAnywhere(GTK_LABEL(label));
        gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
        gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    }
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    GtkScrolledWindow* window = GTK_SCROLLED_WINDOW(scrolled);
    gtk_scrolled_window_set_policy(window, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(window, GTK_SHADOW_IN);
    gtk_scrolled_window_set_propagate_natural_width(window, TRUE);
    gtk_scrolled_window_set_propagate_natural_height(window, TRUE);
    gtk_scrolled_window_set_max_content_height(window, maxHeight);
    gtk_container_add(GTK_CONTAINER(scrolled), box);
    gtk_widget_show_all(scrolled);
    return scrolled;
}

}  // namespace

bool messageDialog(const std::string& text, const std::string& title, bool yesNo, const std::vector<std::string>& items)
{
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, yesNo ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                               yesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GList* parts = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* part = parts; part; part = part->next)
        if (GTK_IS_LABEL(part->data))
            wrapAnywhere(GTK_LABEL(part->data));
    g_list_free(parts);
    if (!items.empty())
        gtk_box_pack_start(GTK_BOX(area), itemList(items, listHeightLimit(dialog)), TRUE, TRUE, 0);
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
    // A file chosen for saving is written over: the chooser asks first, as save dialogs do.
    if (mode == 1)
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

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

std::string launchCommandLine(const LaunchPlan& plan)
{
    if (plan.program.empty())
        return plan.openTarget;
    std::string line = plan.program;
    for (const std::string& argument : plan.arguments) {
        line += ' ';
        // A quoted argument holds no double quote; an unquoted one never starts with one.
        if (argument.empty() || argument.find(' ') != std::string::npos)
            line += '"' + argument + '"';
        else
            line += argument;
    }
    return line;
}

int launchApplication(const std::string& text, bool wait)
{
    return launchApplication(planLaunch(text), wait);
}

int launchApplication(const LaunchPlan& plan, bool wait)
{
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
