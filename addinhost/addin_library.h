#pragma once
// The add-in library: loading it is the host's one act of its own.

#include <memory>
#include <string>

#include "shared_library.h"

namespace addin {

// The add-in at `path` (the one beside the host, never a page's name), loaded by the host as
// itself and judged as the host. A host that calls its add-in as the user it serves
// (calledAsServedUser) keeps it loaded for as long as it runs, and under sudo then becomes that
// user for good, every thread of it, before anything of the add-in's is called for a page: the
// add-in is never loaded again, and so never judged or loaded as anyone but the host. Null, with
// *why saying why, when the library could not be loaded. Were the host unable to become the user
// with the add-in loaded, it ends there and then: the add-in's code, whatever it started while
// loading, must not run on as root.
std::shared_ptr<loader::SharedLibrary> openAddIn(const std::string& path, loader::Refusal* why);

}  // namespace addin
