#include "core/gtk_start.h"

#include <gtk/gtk.h>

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

}  // namespace

bool startGtk(int* argc, char*** argv) {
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
