/*
 * Shows a modal GTK message dialog, tells the place watcher that places may have changed, then
 * closes the dialog.
 */
#include "core/dialogs.h"

#include "core/gtk_start.h"
#include "place_watch.h"

#include <gtk/gtk.h>

namespace core {

bool messageBox(const char* message, const char* title, bool question) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                               question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                               question ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s",
                                               message ? message : "");
    gtk_window_set_title(GTK_WINDOW(dialog), title ? title : "");
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // Blocks in GTK's nested loop until the user answers or closes the window.
    gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    // The user may have changed anything meanwhile.
    loader::placesMayHaveChanged();
    closeDialog(dialog);
    // An information box never returns true, whatever the response.
    return question && response == GTK_RESPONSE_YES;
}

bool askYesNo(const char* message) { return messageBox(message, "", true); }

}  // namespace core
