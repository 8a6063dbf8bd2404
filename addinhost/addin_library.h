#pragma once
// The add-in library.

#include <memory>
#include <string>

#include "shared_library.h"

namespace addin {

// The add-in at `path` (the one beside the host, never a page's name), loaded and judged. A host
// that calls its add-in as the user it serves (calledAsServedUser) becomes that user under sudo
// for good, every thread of it and out of root's session, before it loads the add-in, and keeps
// the add-in loaded for as long as it runs: nothing the add-in's code does, starts or keeps from
// its load on holds anything of root's, and a file only root reaches is no add-in of the user's.
// Were the host unable to become the user, it ends there and then, loading nothing. A host that
// stays root (martenhost, whose add-in takes the user's identity itself) loads it as itself.
// Null, with *why saying why, when the library could not be loaded.
std::shared_ptr<loader::SharedLibrary> openAddIn(const std::string& path, loader::Refusal* why);

}  // namespace addin
