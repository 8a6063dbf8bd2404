#pragma once

namespace core {

// Starts GTK for a host's questions (gtk_init_check): false without a display. No module that a
// settings source names is loaded, now or when GTK reads its settings later. Under sudo the
// toolkit's home, and the settings, data and cache folders below it (a chooser's Home, its
// bookmarks and recent files), are the served user's, while HOME and the rest of the host's
// environment stay as the host was given them.
bool startGtk(int* argc, char*** argv);

}  // namespace core
