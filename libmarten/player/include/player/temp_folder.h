#pragma once

#include "player/shared/string.h"

#include <string>
#include <sys/types.h>

namespace player {

// The per-process folder "<temp>/QZEXT<pid>", where <temp> is the first of TMPDIR, TMP,
// TEMP, TEMPDIR that is set (else "/tmp") and must name a directory. The folder is
// created with mode 0700; an existing entry is used only when it is a real folder
// (not a symbolic link) owned by the running user. Returns the path, or the empty
// String on failure with the reason in *why when given.
shared::String MakeProcessTempFolder(std::string* why = nullptr);

// The same folder "<dir>/QZEXT<pid>" (no second '/' after one `dir` ends in) in the folder `dir`
// the caller chose (a host takes its own
// temporary folder), made by the calling thread for `owner`, the user it acts as (a root host's
// thread acting as the user it serves): it must be `owner`'s.
shared::String MakeProcessTempFolderIn(const std::string& dir, uid_t owner, std::string* why = nullptr);

} // namespace player
