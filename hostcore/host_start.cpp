#include "host_start.h"

#include "library_folders.h"
#include "path_text.h"
#include "program_folders.h"
#include "protected_places.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace loader {

bool judgeLoaded() {
    const std::string folder = programFolder();
    if (folder.empty()) return false;
    const std::string judge = core::realPath(folder + "/" + kLoaderJudgeFile);
    if (judge.empty()) return false;
    // The kernel's list of what is mapped: the judge lives in a namespace of its own, which the
    // dynamic loader's lists of the program's libraries do not show.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const size_t slash = line.find('/');
        if (slash != std::string::npos && line.compare(slash, std::string::npos, judge) == 0) return true;
    }
    return false;
}

bool startHost() {
    if (!judgeLoaded()) {
        const std::string text = std::string("tandril: the dynamic loader's judge (") + kLoaderJudgeFile +
                                 ") is not loaded beside this program; it does not start without it\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        return false;
    }
    keepStartingProgramPath(std::getenv("PATH"));
    ::setenv("PATH", systemProgramPath().c_str(), 1);
    return true;
}

}  // namespace loader
