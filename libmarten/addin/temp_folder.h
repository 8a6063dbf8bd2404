#pragma once
#include <string>

// The per-process temporary folder: "QZEXT" + the process id inside the
// first of TMPDIR, TMP, TEMP, TEMPDIR that is set, else "/tmp". Created with
// mode 0700; an existing one is accepted only when it is a real folder owned
// by the running user. Empty text when it cannot be had.
std::u16string MakeComponentTempFolder();
