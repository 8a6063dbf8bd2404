#include "addin_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "host_globals.h"
#include "served_user.h"

namespace addin {

std::shared_ptr<loader::SharedLibrary> openAddIn(const std::string& path, loader::Refusal* why)
{
    // The page's messages are handled on one thread: the table needs no lock.
    static std::map<std::string, std::shared_ptr<loader::SharedLibrary>> held;
    const auto found = held.find(path);
    if (found != held.end())
        return found->second;
    // Under sudo a host that calls its add-in as the user becomes the user before the add-in's
    // first instruction runs: what its code does while it is loaded (a thread, a helper process
    // that later serves the page, a session of its own) starts as the user, with nothing of root's
    // to keep.
    if (calledAsServedUser && !loader::becomeServedUser()) {
        static const char kWhy[] = "tandril: the host could not become the user it serves to load the add-in; it ends\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kWhy, sizeof kWhy - 1);
        ::_exit(EXIT_FAILURE);
    }
    auto library = std::make_shared<loader::SharedLibrary>();
    {
        // A host that stays root loads the add-in as itself, whoever the page's request serves.
        const loader::HostIdentity asHost;
        if (!library->open(path, loader::Naming::Program, RTLD_NOW, why))
            return nullptr;
    }
    if (calledAsServedUser)
        held.emplace(path, library);
    return library;
}

}  // namespace addin
