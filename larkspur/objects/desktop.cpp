#include "desktop.h"

#include "place_watch.h"

#include <gtk/gtk.h>

#include <boost/filesystem/operations.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/debug_log.h"
#include "core/gtk_start.h"
#include "file_helpers.h"
#include "framework_exceptions.h"
#include "host_start.h"
#include "page_target.h"
#include "path_text.h"
#include "program_folders.h"
#include "protected_places.h"
#include "question_text.h"
#include "served_user.h"
#include "url.h"

namespace fileobj {

namespace {

void drainEvents()
{
    while (gtk_events_pending())
        gtk_main_iteration();
}

}  // namespace

namespace {

// The work area of the monitor a question shows on.
GdkRectangle workArea(GtkWidget* dialog)
{
    GdkDisplay* display = gtk_widget_get_display(dialog);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area{0, 0, 800, 600};
    if (monitor)
        gdk_monitor_get_workarea(monitor, &area);
    return area;
}

// The height a question's list may take: half the work area of the monitor, and never so much
// that the sentence, the buttons and the title bar no longer fit beside it.
int listHeightLimit(GtkWidget* dialog)
{
    const GdkRectangle area = workArea(dialog);
    return std::max(120, std::min(area.height / 2, area.height - 400));
}

// The width of a question's list: the dialog's usual width, less on a narrow screen.
int listWidth(GtkWidget* dialog)
{
    return std::max(200, std::min(520, workArea(dialog).width - 120));
}

// A path has no spaces to wrap at: its lines may break anywhere rather than widen the dialog.
void wrapAnywhere(GtkLabel* label)
{
    gtk_label_set_line_wrap(label, TRUE);
    gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(label, 60);
}

// A row shows this many UTF-16 units of its item at most: any path a file can have is whole. What
// a tooltip shows of it is shorter still, as a tooltip wraps its text.
constexpr std::size_t kRowUnits = 4096;
constexpr std::size_t kTooltipUnits = 1024;

enum ItemColumn { kShownColumn, kWholeColumn, kColumnCount };

std::string rowText(GtkTreeModel* model, GtkTreeIter* iter, int column)
{
    gchar* text = nullptr;
    gtk_tree_model_get(model, iter, column, &text, -1);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

std::string wholeRowText(GtkTreeModel* model, GtkTreeIter* iter)
{
    std::string whole = rowText(model, iter, kWholeColumn);
    return whole.empty() ? rowText(model, iter, kShownColumn) : whole;
}

// Ctrl+C (or Ctrl+Insert) copies the selected items whole, one a line.
gboolean copySelectedItems(GtkWidget* view, GdkEventKey* event, gpointer)
{
    if (!(event->state & GDK_CONTROL_MASK) ||
        (event->keyval != GDK_KEY_c && event->keyval != GDK_KEY_C && event->keyval != GDK_KEY_Insert))
        return FALSE;
    GtkTreeModel* model = nullptr;
    GList* rows = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(GTK_TREE_VIEW(view)), &model);
    std::string text;
    for (GList* row = rows; row; row = row->next) {
        GtkTreeIter iter;
        if (!gtk_tree_model_get_iter(model, &iter, static_cast<GtkTreePath*>(row->data)))
            continue;
        if (!text.empty())
            text += '\n';
        text += wholeRowText(model, &iter);
    }
    g_list_free_full(rows, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
    if (!text.empty())
        gtk_clipboard_set_text(gtk_widget_get_clipboard(view, GDK_SELECTION_CLIPBOARD), text.c_str(),
                               static_cast<gint>(text.size()));
    return TRUE;
}

gboolean itemTooltip(GtkWidget* view, gint x, gint y, gboolean keyboard, GtkTooltip* tooltip, gpointer)
{
    GtkTreeModel* model = nullptr;
    GtkTreePath* path = nullptr;
    GtkTreeIter iter;
    if (!gtk_tree_view_get_tooltip_context(GTK_TREE_VIEW(view), &x, &y, keyboard, &model, &path, &iter))
        return FALSE;
    gtk_tree_view_set_tooltip_row(GTK_TREE_VIEW(view), tooltip, path);
    gtk_tree_path_free(path);
    gtk_tooltip_set_text(tooltip, core::shortenedQuestionText(rowText(model, &iter, kShownColumn), kTooltipUnits).c_str());
    return TRUE;
}

// The items in a list that lays out only the rows in view: one line each, every row of one
// height, a long item cut in the middle to the list's width. The whole item is in the tooltip (up
// to its length) and copied by Ctrl+C.
GtkWidget* itemList(const std::vector<std::string>& items, int maxHeight, int width)
{
    GtkListStore* store = gtk_list_store_new(kColumnCount, G_TYPE_STRING, G_TYPE_STRING);
    for (const std::string& item : items) {
        const std::string shown = core::shortenedQuestionText(item, kRowUnits);
        gtk_list_store_insert_with_values(store, nullptr, -1, kShownColumn, shown.c_str(), kWholeColumn,
                                          shown == item ? nullptr : item.c_str(), -1);
    }
    GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
    g_object_unref(store);
    GtkTreeView* tree = GTK_TREE_VIEW(view);
    GtkCellRenderer* cell = gtk_cell_renderer_text_new();
    g_object_set(cell, "ellipsize", PANGO_ELLIPSIZE_MIDDLE, nullptr);
    GtkTreeViewColumn* column = gtk_tree_view_column_new_with_attributes("", cell, "text", kShownColumn, nullptr);
    gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_FIXED);
    gtk_tree_view_column_set_fixed_width(column, width);
    gtk_tree_view_column_set_expand(column, TRUE);
    gtk_tree_view_append_column(tree, column);
    gtk_tree_view_set_headers_visible(tree, FALSE);
    gtk_tree_view_set_fixed_height_mode(tree, TRUE);
    gtk_tree_view_set_enable_search(tree, FALSE);
    gtk_tree_selection_set_mode(gtk_tree_view_get_selection(tree), GTK_SELECTION_MULTIPLE);
    gtk_widget_set_has_tooltip(view, TRUE);
    g_signal_connect(view, "query-tooltip", G_CALLBACK(itemTooltip), nullptr);
    g_signal_connect(view, "key-press-event", G_CALLBACK(copySelectedItems), nullptr);

    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    GtkScrolledWindow* window = GTK_SCROLLED_WINDOW(scrolled);
    gtk_scrolled_window_set_policy(window, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(window, GTK_SHADOW_IN);
    gtk_scrolled_window_set_propagate_natural_width(window, TRUE);
    gtk_scrolled_window_set_propagate_natural_height(window, TRUE);
    gtk_scrolled_window_set_max_content_height(window, maxHeight);
    gtk_container_add(GTK_CONTAINER(scrolled), view);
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
        gtk_box_pack_start(GTK_BOX(area), itemList(items, listHeightLimit(dialog), listWidth(dialog)), TRUE, TRUE, 0);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    loader::placesMayHaveChanged();
    drainEvents();
    core::closeDialog(dialog);
    return yesNo && response == GTK_RESPONSE_YES;
}

bool chooseFolderDialog(const std::string& title, std::string& path)
{
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                    "gtk-cancel", GTK_RESPONSE_CANCEL, "gtk-open",
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    bool accepted = false;
    const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
    loader::placesMayHaveChanged();
    if (answer == GTK_RESPONSE_ACCEPT) {
        drainEvents();
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (name) {
            path = name;
            g_free(name);
            accepted = true;
        }
    }
    core::closeDialog(dialog);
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

// A chosen name takes the default extension when its own name (not the folders above it) has no
// dot.
bool wantsExtension(const std::string& name, const std::string& extension)
{
    const std::size_t slash = name.rfind('/');
    const std::string own = slash == std::string::npos ? name : name.substr(slash + 1);
    return !extension.empty() && !own.empty() && own.find('.') == std::string::npos;
}

struct DefaultExtension {
    GtkWidget* dialog;
    std::string extension;
};

// Runs when a save chooser is answered, before the chooser judges the name: a typed name gets the
// default extension here, so the name the chooser asks about replacing is the name written.
gboolean extendTypedName(GSignalInvocationHint*, guint count, const GValue* values, gpointer data)
{
    const auto* wanted = static_cast<const DefaultExtension*>(data);
    if (count < 2 || g_value_get_object(&values[0]) != wanted->dialog ||
        g_value_get_int(&values[1]) != GTK_RESPONSE_ACCEPT)
        return TRUE;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(wanted->dialog);
    if (gchar* typed = gtk_file_chooser_get_current_name(chooser)) {
        const std::string name = typed;
        g_free(typed);
        if (wantsExtension(name, wanted->extension))
            gtk_file_chooser_set_current_name(chooser, (name + "." + wanted->extension).c_str());
    }
    return TRUE;
}

}  // namespace

void refuseDefaultExtension(const std::string& extension)
{
    // An extension is the end of one file's name: it names no other folder and no other file.
    if (extension == "." || extension == ".." ||
        extension.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
        throw fileext_exception("The default extension is no plain extension: \"" + core::questionText(extension) +
                                    "\"",
                                0);
    // Nor may it write a name the user never saw: a line break, a direction override, a character
    // that shows nothing (each one a question would mark).
    if (core::wholeQuestionText(extension) != extension)
        throw fileext_exception("The default extension holds a character a name must not show hidden: \"" +
                                    core::questionText(extension) + "\"",
                                0);
    // A name it extends is at least one character, the dot and the extension.
    if (extension.size() + 2 > NAME_MAX)
        throw fileext_exception("The default extension is too long: " + std::to_string(extension.size()) +
                                    " bytes make every name longer than " + std::to_string(NAME_MAX) + " bytes",
                                0);
}

bool chooseFilesDialog(int mode, const std::string& title, const std::string& fileUri, const std::string& folder,
                       bool multiple, const std::string& defaultExtension, const std::string& filters,
                       int filterIndex, std::list<std::string>& names, int& chosenFilter)
{
    refuseDefaultExtension(defaultExtension);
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

    DefaultExtension extending{dialog, defaultExtension};
    const guint response = g_signal_lookup("response", GTK_TYPE_DIALOG);
    const gulong hook = mode == 1 && !defaultExtension.empty()
                            ? g_signal_add_emission_hook(response, 0, extendTypedName, &extending, nullptr)
                            : 0;
    const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
    loader::placesMayHaveChanged();
    if (hook)
        g_signal_remove_emission_hook(response, hook);
    bool accepted = false;
    if (answer == GTK_RESPONSE_ACCEPT) {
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
        // The names exactly as the chooser gave them: a saved name was extended before the chooser
        // judged it (so the name it asked about replacing is this one), and an opened file is the
        // file the user picked, whatever its name.
        names.insert(names.end(), chosen.begin(), chosen.end());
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
    core::closeDialog(dialog);
    return accepted;
}

namespace {

// Whether `text` starts with a URI's scheme and its ':' ("file:", "FILE:", "smb:"); gives the
// text after it.
bool takeScheme(const std::string& text, std::string& rest)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    rest = text.substr(colon + 1);
    return true;
}

void addName(std::vector<std::string>& names, const std::string& name)
{
    if (!name.empty() && name != "." && name != ".." && std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(name);
}

}  // namespace

std::vector<std::string> preselectedNames(const std::string& fileUri)
{
    std::vector<std::string> names;
    if (fileUri.empty())
        return names;
    // What the chooser itself selects: GIO's reading of a file URI (any case of the scheme, an
    // authority, escapes, "." and ".." and a final '/' taken out).
    std::string rest;
    if (takeScheme(fileUri, rest) && equalsNoCaseN(fileUri, "file:", 5) &&
        fileUri.find('\0') == std::string::npos) {
        GFile* file = g_file_new_for_uri(fileUri.c_str());
        if (gchar* base = g_file_get_basename(file)) {
            addName(names, base);
            g_free(base);
        }
        g_object_unref(file);
    }
    // The same text read as a path, and as a URI whatever its scheme: the name the page showed
    // may be given again by the user in any of these readings.
    std::vector<std::string> readings{fileUri};
    std::string decoded = fileUri;
    percentDecodeInPlace(decoded);
    readings.push_back(decoded);
    if (takeScheme(fileUri, rest)) {
        if (rest.compare(0, 2, "//") == 0) {
            const std::size_t slash = rest.find('/', 2);
            rest = slash == std::string::npos ? std::string() : rest.substr(slash);
        }
        percentDecodeInPlace(rest);
        readings.push_back(rest);
    }
    for (const std::string& reading : readings)
        for (const bool slashes : {false, true}) {
            std::string text = reading;
            if (slashes)
                toSlashes(text);
            std::string normal = core::lexicallyNormalPath(text);
            while (normal.size() > 1 && normal.back() == '/')
                normal.pop_back();
            addName(names, normal.substr(normal.rfind('/') + 1));
        }
    return names;
}

std::string newUuidString()
{
    boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

std::string systemProgram(const std::string& name)
{
    for (const char* folder : loader::kSystemProgramFolders) {
        const std::string path = std::string(folder) + "/" + name;
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return std::string();
}

LaunchPlan planLaunch(const std::string& text)
{
    std::string work = text;
    toSlashes(work);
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
    // The program, and else the whole text as a document, read as every other method reads a
    // path: the question shows that reading and exactly that is started.
    bool programThere = false;
    if (readsAsAbsolute(program)) {
        const PageTarget target = readPageTarget(program);
        struct stat st;
        programThere = ::stat(target.path().c_str(), &st) == 0;
        if (programThere && (st.st_mode & S_IXUSR) && !S_ISDIR(st.st_mode)) {
            plan.program = target.path();
            return plan;
        }
    }
    const PageTarget document = readPageTarget(work);
    struct stat there;
    if (!programThere && ::stat(document.path().c_str(), &there) != 0)
        refuseForServedUser("examine " + document.path(), errno);
    if (!programThere && !fileExists(document.path()))
        throw fileext_exception("File not found: \"" + text + "\"", 0);
    plan.arguments.clear();
    plan.openTarget = document.path();
    plan.opener = systemProgram("xdg-open");
    if (plan.opener.empty())
        throw fileext_exception("No program to open files with (xdg-open) is installed in the system's program folders",
                                0);
    return plan;
}

namespace {

// The held file open as `fd` and the path `path` leads to now are one file.
bool sameFile(int fd, const std::string& path, const loader::StartRule& rule, const std::string& act)
{
    const loader::HeldFile again = loader::holdFile(path, rule, act);
    struct stat held {}, now {};
    return again.file.get() >= 0 && ::fstat(fd, &held) == 0 && ::fstat(again.file.get(), &now) == 0 &&
           held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

// Refuses what could not be held: the kernel's refusal for the served user, else the start fails.
[[noreturn]] void refuseUnheld(const std::string& refusal, int error, const std::string& what)
{
    if (!refusal.empty())
        throw fileext_exception(refusal, 0);
    refuseForServedUser(what, error);
    throw fileext_exception("Fail to start app", 0);
}

}  // namespace

HeldLaunch holdLaunch(const LaunchPlan& plan)
{
    const loader::StartRule rule = loader::StartRule::forPage();
    const bool program = !plan.program.empty();
    const std::string& path = program ? plan.program : plan.openTarget;
    loader::HeldFile target = loader::holdFile(path, rule, program ? "runs" : "opens");
    if (target.file.get() < 0)
        refuseUnheld(target.refusal, target.error, (program ? "run " : "open ") + path);
    HeldLaunch held;
    held.target = std::move(target.file);
    // The document's opener is the host's own choice from the system's program folders.
    held.start = program ? loader::startOf(held.target.get(), plan.program, plan.arguments, rule, "runs")
                         : loader::holdStart(plan.opener, {plan.openTarget}, loader::StartRule::forHost(), "runs");
    if (held.start.file.get() < 0)
        refuseUnheld(held.start.refusal, held.start.error, "run " + (program ? plan.program : plan.opener));
    judgeHeldLaunch(plan, held);
    return held;
}

void judgeHeldLaunch(const LaunchPlan& plan, const HeldLaunch& held)
{
    // Under sudo what is started runs as the user, whom the kernel judges (the request acts as the
    // user); serving root it runs as root, and is judged as what root may run or read for a page.
    if (::geteuid() != 0)
        return;
    const bool program = !plan.program.empty();
    const std::string& path = program ? plan.program : plan.openTarget;
    const int fd = held.target.get();
    const loader::StartRule rule = loader::StartRule::forPage();
    if (rule.rootOnly) {
        std::string why = loader::heldFileRefusal(fd, path, program ? "runs" : "opens");
        if (why.empty() && program)
            why = loader::runPlaceRefusalOfOpen(fd, path);
        if (why.empty() && !program) {
            why = loader::placeRefusalOfOpen(fd);
            if (!why.empty())
                why += ": " + path;
        }
        if (!why.empty())
            throw fileext_exception(why, 0);
    }
    // The opener is given the document's name: it must still lead to what was judged.
    if (!program && !sameFile(fd, path, rule, "opens"))
        throw fileext_exception(path + " changed since it was judged, so it is not opened", 0);
    // The served user's rights through what was opened: the request acts as the user. A kernel
    // without faccessat2 is asked through the descriptor's name in /proc.
    const int wanted = program ? X_OK : R_OK;
    int refused = ::syscall(SYS_faccessat2, fd, "", wanted, AT_EACCESS | AT_EMPTY_PATH);
    if (refused != 0 && errno == ENOSYS)
        refused = ::faccessat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), wanted, AT_EACCESS);
    if (refused != 0)
        refuseForServedUser((program ? "run " : "open ") + path, errno);
}

std::string launchProblem(const LaunchPlan& plan)
{
    // The kernel's limit on one argument or environment string, its NUL included (32 pages).
    constexpr std::size_t kMaxArgumentBytes = 131072;
    std::vector<const std::string*> words;
    if (plan.program.empty()) {
        words = {&plan.opener, &plan.openTarget};
    } else {
        if (plan.program.size() >= PATH_MAX)
            return "The program's path is too long: " + std::to_string(plan.program.size()) + " bytes, at most " +
                   std::to_string(PATH_MAX - 1) + " are possible";
        words.push_back(&plan.program);
        for (const std::string& argument : plan.arguments)
            words.push_back(&argument);
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::size_t bytes = words[i]->size() + 1;
        if (bytes > kMaxArgumentBytes)
            return "Argument " + std::to_string(i) + " is too long to start a program with: " +
                   std::to_string(words[i]->size()) + " bytes, at most " + std::to_string(kMaxArgumentBytes - 1) +
                   " are possible";
        total += bytes + sizeof(char*);
    }
    std::size_t count = words.size();
    for (const std::string& variable : loader::userProgramEnvironment()) {
        total += variable.size() + 1 + sizeof(char*);
        ++count;
    }
    const long limit = ::sysconf(_SC_ARG_MAX);
    if (limit > 0 && total > static_cast<std::size_t>(limit))
        return "The command is too long to start: its " + std::to_string(count) +
               " arguments and environment strings take " + std::to_string(total) + " bytes, at most " +
               std::to_string(limit) + " are possible";
    return std::string();
}

namespace {

// In the child, between fork and exec: the page's message channel and whatever the host was given
// on its standard streams (a terminal of whoever started the browser) are not the child's
// business, so standard input, output and error lead to /dev/null and every descriptor above 2 is
// closed, but what is started, held at loader::kHeldStartDescriptor. False when /dev/null cannot be
// had: the child then starts nothing.
bool detachChildDescriptors(int held)
{
    constexpr int kHeld = loader::kHeldStartDescriptor;
    // Out of the standard streams' way first.
    if (held <= 2 && (held = ::fcntl(held, F_DUPFD_CLOEXEC, kHeld)) < 0)
        return false;
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0)
        return false;
    for (int stream = 0; stream <= 2; ++stream)
        if (null != stream && ::dup2(null, stream) != stream)
            return false;
    if (held != kHeld && ::dup3(held, kHeld, O_CLOEXEC) != kHeld)
        return false;
    ::syscall(SYS_close_range, static_cast<unsigned>(kHeld + 1), ~0U, 0U);
    return true;
}

// In the child, between fork and exec: a signal the host ignores (SIGPIPE, once it has spoken TLS)
// or blocks stays ignored or blocked across exec, and the user's program would not end when its
// reader goes. It starts with every signal at its default and none blocked, as from a desktop.
void startSignalsAfresh()
{
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    ::sigemptyset(&plain.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &plain, nullptr);  // SIGKILL and SIGSTOP refuse; they are default
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In the child, between fork and exec, whatever it starts and whoever runs the host: a session of
// its own with no controlling terminal (the host's may be the terminal of a root shell, whose
// /dev/tty anything still in its session may open and type into), the page's channel and the
// host's standard streams let go (`held`, what is started, kept), the host's signal settings and raised descriptor limit left
// behind, and the served user's ids taken. False when any of it was refused: the child must then
// end, starting nothing.
bool readyChildToStart(const loader::ServedAccount& account, int held)
{
    if (::setsid() < 0 || !detachChildDescriptors(held))
        return false;
    startSignalsAfresh();
    loader::giveBackDescriptorLimit();
    return loader::takeServedIdentityToStart(account);
}

// The null-ended pointer array execve takes, over `words` (an argument vector or an environment).
std::vector<char*> pointersTo(std::vector<std::string>& words)
{
    std::vector<char*> pointers;
    for (std::string& w : words)
        pointers.push_back(&w[0]);
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

std::string launchCommandLine(const LaunchPlan& plan)
{
    if (plan.program.empty())
        return plan.opener + " " + plan.openTarget;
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
    return launchApplication(plan, holdLaunch(plan), wait);
}

int launchApplication(const LaunchPlan& plan, const HeldLaunch& held, bool wait)
{
    std::vector<std::string> words = held.start.argv;
    std::vector<char*> argv = pointersTo(words);
    // The user's program looks for programs along the user's PATH; the host's current folder
    // and the loader's settings, which it inherits, are those every started program has. The
    // opener is found in the system's folders, but the application it hands the document to is
    // the user's choice, found along the user's PATH as it would be from the user's desktop.
    std::vector<std::string> environment = loader::userProgramEnvironment();
    std::vector<char*> envp = pointersTo(environment);
    const loader::ServedAccount account = loader::servedAccount();
    const int file = held.start.file.get();
    if (!plan.program.empty()) {
        const pid_t pid = ::fork();
        if (pid < 0)
            throw fileext_exception("Fail to start app", 0);
        if (pid == 0) {
            // The program is the served user's, whatever it starts in turn; never root's instead.
            if (!readyChildToStart(account, file))
                ::_exit(126);
            if (!wait) {
                // A grandchild runs the program so nothing is left for this host to reap.
                const pid_t inner = ::fork();
                if (inner != 0)
                    ::_exit(inner < 0 ? 1 : 0);
            }
            loader::startHeld(argv.data(), envp.data());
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

    // No shell: the opener receives the document as its one argument, whatever characters it holds.
    core::debugLog("Executing: " + plan.opener + " \"" + plan.openTarget + "\"");
    const pid_t pid = ::fork();
    if (pid < 0)
        throw fileext_exception("Fail to start app", 0);
    if (pid == 0) {
        if (!readyChildToStart(account, file))
            ::_exit(126);
        loader::startHeld(argv.data(), envp.data());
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
