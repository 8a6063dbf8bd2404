#pragma once

typedef struct _GtkWidget GtkWidget;

namespace core {

// Starts GTK for a host's questions (gtk_init_check): false without a display. No module that a
// settings source names is loaded, now or when GTK reads its settings later. Under sudo the
// toolkit's home, and the settings, data and cache folders below it (a chooser's Home, its
// bookmarks and recent files), are the served user's, while HOME and the rest of the host's
// environment stay as the host was given them.
bool startGtk(int* argc, char*** argv);

// Takes a question's window down (a dialog, a chooser): destroys it, runs what the toolkit has
// pending, and returns once the display has removed the window, so that what the host says or does
// next never happens while the question still shows.
void closeDialog(GtkWidget* dialog);

// Returns once the display has acted on every request the host has made of it: a window hidden is
// off the screen.
void settleDisplay();

}  // namespace core
