#pragma once

namespace core {

// A modal GTK message box without a parent, kept above other windows. Texts are UTF-8 and shown
// literally. With question set: Yes/No, true only for Yes (closing the window counts as No);
// otherwise an information box with OK, always false. GTK must have been initialized.
bool messageBox(const char* message, const char* title, bool question);

bool askYesNo(const char* message);

}  // namespace core
