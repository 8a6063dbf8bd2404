#pragma once

namespace core {

// Starts GTK for a host's questions (gtk_init_check): false without a display. No module that a
// settings source names is loaded, now or when GTK reads its settings later.
bool startGtk(int* argc, char*** argv);

}  // namespace core
