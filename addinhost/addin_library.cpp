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
    auto library = std::make_shared<loader::SharedLibrary>();
    {
        // Loading the add-in is the host's own act, whoever the page's request serves.
        const loader::HostIdentity asHost;
        if (!library->open(path, loader::Naming::Program, RTLD_NOW, why))
            return nullptr;
    }
    if (!calledAsServedUser)
        return library;
    held.emplace(path, library);
    if (!loader::becomeServedUser()) {
        static const char kWhy[] =
            "tandril: the host could not become the user it serves with the add-in loaded; it ends\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kWhy, sizeof kWhy - 1);
        ::_exit(EXIT_FAILURE);
    }
    return library;
}

}  // namespace addin
