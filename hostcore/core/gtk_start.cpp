#include "core/gtk_start.h"

#include "host_start.h"
#include "served_user.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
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

// The connection displaysAccessibilityBus() reads through stays open until GTK has its own
// (closeLookingConnection()): a display whose last client goes starts afresh, and GTK, connecting
// meanwhile, finds none.
Display* g_looking = nullptr;

void closeLookingConnection() {
    if (g_looking) XCloseDisplay(g_looking);
    g_looking = nullptr;
}

// The accessibility bus address the display shows on its root window (AT_SPI_BUS), which any
// program showing windows there may set; empty when there is none.
std::string displaysAccessibilityBus() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::string();
    g_looking = display;
    std::string address;
    const Atom property = XInternAtom(display, "AT_SPI_BUS", True);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    if (property != None &&
        XGetWindowProperty(display, DefaultRootWindow(display), property, 0, BUFSIZ, False, XA_STRING, &type,
                           &format, &count, &left, &data) == Success &&
        data && type == XA_STRING && format == 8)
        address.assign(reinterpret_cast<const char*>(data), ::strnlen(reinterpret_cast<const char*>(data), count));
    if (data) XFree(data);
    return address;
}

// The accessibility bus address the session bus announces (org.a11y.Bus); empty when none.
std::string sessionsAccessibilityBus() {
    // With no bus to ask, GLib is not asked either: it would start its worker thread for good, and
    // a thread's memory arena in every host for nothing.
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!session || !*session || std::strcmp(session, loader::kNoSessionBus) == 0) return std::string();
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return std::string();
    }
    std::string address;
    if (GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                      nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1,
                                                      nullptr, &error)) {
        const gchar* text = nullptr;
        g_variant_get(reply, "(&s)", &text);
        if (text) address = text;
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return address;
}

// GTK's accessibility bridge joins the bus named by AT_SPI_BUS_ADDRESS, else by the display's
// AT_SPI_BUS property, else by the session bus's answer, and opens it with libdbus, whose
// unixexec: transport starts the program the address names (autolaunch: starts dbus-launch, which
// takes yet another address from the display). Any program of the session can set the property or
// answer on the bus, so a host run as root takes the address the bridge would take, judged as the
// user it serves: the bridge joins only a socket that user may connect to (a unix:path= address),
// and stays off when the address is anything else. The bridge's libraries may look for the bus
// again whenever it is gone, so the settings stay so for the host's whole run; what the host
// starts gets them as given.
void takeAccessibilityBusAsRoot() {
    if (::geteuid() != 0) return;
    const char* off = std::getenv("NO_AT_BRIDGE");
    if (off && std::atoi(off) == 1) return;
    const char* given = std::getenv("AT_SPI_BUS_ADDRESS");
    std::string named = given ? given : "";
    if (named.empty()) named = displaysAccessibilityBus();
    if (named.empty()) named = sessionsAccessibilityBus();
    std::string usable;
    if (!named.empty()) {
        const loader::ServedIdentity asUser;
        if (!asUser.failed()) usable = loader::socketBusAddresses(named);
    }
    if (usable.empty())
        loader::setForTheHostAlone("NO_AT_BRIDGE", "1");
    else
        loader::setForTheHostAlone("AT_SPI_BUS_ADDRESS", usable.c_str());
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
    // GTK starts its accessibility bridge as it opens the display, within gtk_init_check.
    takeAccessibilityBusAsRoot();
    const bool started = gtk_init_check(argc, argv) != FALSE;
    closeLookingConnection();
    return started;
}

}  // namespace core
