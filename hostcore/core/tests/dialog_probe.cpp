// Shows one of the library's dialogs the way the host does and reports, on standard output:
//   SHOWN <window id> <message-type> <modal> <keep-above> <text>   once the dialog is on screen
//   ANSWER yes|no                                                    when the caller gets the result
// Usage: dialog_probe question <language> | info <text>
#include "core/dialogs.h"
#include "core/strings_holder.h"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

gboolean report(gpointer) {
    GList* windows = gtk_window_list_toplevels();
    bool found = false;
    for (GList* w = windows; w; w = w->next) {
        if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_mapped(GTK_WIDGET(w->data))) continue;
        GtkWindow* window = GTK_WINDOW(w->data);
        gchar* text = nullptr;
        GtkMessageType type;
        g_object_get(window, "text", &text, "message-type", &type, nullptr);
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        bool above = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ABOVE);
        std::printf("SHOWN 0x%lx %s %d %d %s\n", static_cast<unsigned long>(GDK_WINDOW_XID(gdk)),
                    type == GTK_MESSAGE_QUESTION ? "question" : type == GTK_MESSAGE_INFO ? "info" : "other",
                    gtk_window_get_modal(window) ? 1 : 0, above ? 1 : 0, text ? text : "");
        std::fflush(stdout);
        g_free(text);
        found = true;
    }
    g_list_free(windows);
    return found ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    gtk_init(&argc, &argv);
    g_timeout_add(100, report, nullptr);
    bool answer;
    if (std::strcmp(argv[1], "question") == 0) {
        auto texts = core::CStringsHolder::init(std::string("https://srv.example/app/") + argv[2]);
        answer = core::askYesNo(texts->format("IDS_FSE_OPEN_FILE_READ", "/home/u/%d report.txt").c_str());
    } else {
        answer = core::messageBox(argv[2], "Probe", false);
    }
    std::printf("ANSWER %s\n", answer ? "yes" : "no");
    return 0;
}
