#include "core/gtk_start.h"

#include "served_user.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>

namespace core {

namespace {

using GetProperty = void (*)(GObject*, guint, GValue*, GParamSpec*);

GetProperty g_settingsGetProperty = nullptr;
GParamSpec* g_modulesSetting = nullptr;

// GTK loads every module its "gtk-modules" setting names, an absolute path as it is, as soon as it
// makes a screen's settings, and that setting comes from files of the user's account
// ($XDG_CONFIG_HOME/gtk-3.0/settings.ini among them) that a page can have a host write. GTK reads
// the setting back through the settings class before it loads anything, so read so it is always
// empty, whichever source set it; every other setting reads as GTK has it.
void settingWithoutModules(GObject* object, guint id, GValue* value, GParamSpec* spec) {
    if (spec == g_modulesSetting) {
        g_value_set_string(value, nullptr);
        return;
    }
    g_settingsGetProperty(object, id, value, spec);
}

// GLib takes the home folder and the user's settings, data and cache folders once, the first time
// any is asked for, from HOME and the XDG_*_HOME settings, which sudo leaves as root's: under sudo
// they are taken now from the served user's home as the account database has it, and the
// settings are then put back as they were for the rest of the host (the display's authority file
// among what it reads by HOME).
void takeServedUsersFolders() {
    const loader::ServedAccount account = loader::servedAccount();
    if (!account.sudo || account.home.empty()) return;
    const char* const names[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
    std::optional<std::string> given[std::size(names)];
    for (size_t i = 0; i < std::size(names); ++i)
        if (const char* value = std::getenv(names[i])) given[i] = value;
    ::setenv("HOME", account.home.c_str(), 1);
    for (size_t i = 1; i < std::size(names); ++i) ::unsetenv(names[i]);
    g_get_home_dir();
    g_get_user_config_dir();
    g_get_user_data_dir();
    g_get_user_cache_dir();
    for (size_t i = 0; i < std::size(names); ++i) {
        if (given[i])
            ::setenv(names[i], given[i]->c_str(), 1);
        else
            ::unsetenv(names[i]);
    }
}

}  // namespace

void settleDisplay() {
    // Running the toolkit's loop until nothing is pending does not send what the host has queued
    // for the display: the loop can stop with the requests that unmap and destroy a window still
    // in the host's buffer, and nothing sends them before the next question runs the loop again,
    // so the window stays on screen while the host waits for its next message. A round trip sends
    // them and waits until the display has acted on them.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
}

void closeDialog(GtkWidget* dialog) {
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    settleDisplay();
}

bool startGtk(int* argc, char*** argv) {
    takeServedUsersFolders();
    // Before any display opens: no settings object exists yet, so none has loaded a module.
    GObjectClass* settings = G_OBJECT_CLASS(g_type_class_ref(GTK_TYPE_SETTINGS));
    if (settings->get_property != settingWithoutModules) {
        g_modulesSetting = g_object_class_find_property(settings, "gtk-modules");
        g_settingsGetProperty = settings->get_property;
        settings->get_property = settingWithoutModules;
    }
    return gtk_init_check(argc, argv) != FALSE;
}

}  // namespace core
