#include "library_folders.h"

#include "path_text.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace loader {

namespace {

void addResolved(std::vector<std::string>& folders, const std::string& folder) {
    const std::string real = core::realPath(folder);
    if (real.empty()) return;
    for (const std::string& known : folders)
        if (known == real) return;
    folders.push_back(real);
}

void addListed(std::vector<std::string>& folders) {
    const char* setting = std::getenv(kLibraryDirsSetting);
    if (!setting) return;
    const std::string text(setting);
    size_t start = 0;
    while (start <= text.size()) {
        const size_t colon = text.find(':', start);
        const std::string entry = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // A relative entry would mean whatever folder the host was started in.
        if (!entry.empty() && entry.front() == '/') addResolved(folders, entry);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
}

void addSystem(std::vector<std::string>& folders) {
    for (const char* system : {"/lib", "/lib64", "/usr/lib", "/usr/lib64", "/usr/local/lib", "/usr/local/lib64", "/opt"})
        addResolved(folders, system);
}

std::string refusalFor(const std::string& file) {
    const std::string folder = folderHolding(file, trustedLibraryFolders());
    if (folder.empty()) return std::string();
    return "a page-named file is never written into a folder libraries are loaded from (" + folder + "): " + file;
}

std::string joined(const std::string& folder, const std::string& name) {
    return (folder == "/" ? std::string() : folder) + "/" + name;
}

}  // namespace

std::vector<std::string> systemLibraryFolders() {
    std::vector<std::string> folders;
    addSystem(folders);
    return folders;
}

std::vector<std::string> listedLibraryFolders() {
    std::vector<std::string> folders;
    addListed(folders);
    return folders;
}

std::vector<std::string> trustedLibraryFolders() {
    std::vector<std::string> folders;
    addSystem(folders);
    addListed(folders);
    return folders;
}

bool atOrBelow(const std::string& path, const std::string& folder) {
    if (folder == "/") return true;
    return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

std::string folderHolding(const std::string& path, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders)
        if (atOrBelow(path, folder)) return folder;
    return std::string();
}

std::string libraryFolderRefusal(const std::string& path) {
    if (path.empty()) return std::string();
    std::string absolute = path;
    if (absolute.front() != '/') {
        const std::string here = core::currentFolder();
        if (here.empty()) return "the current folder cannot be read, so " + path + " cannot be judged";
        absolute = here + "/" + path;
    }
    std::string normal = core::lexicallyNormalPath(absolute);
    if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    const size_t slash = normal.rfind('/');
    const std::string name = normal.substr(slash + 1);
    const std::string folder = slash == 0 ? std::string("/") : normal.substr(0, slash);
    const std::string real = core::realPath(folder);
    if (name.empty()) return refusalFor(real.empty() ? normal : real);
    return refusalFor(joined(real.empty() ? folder : real, name));
}

std::string libraryFolderRefusalAt(int folder, const std::string& name) {
    char buffer[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(folder);
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    // Nothing known of where the folder lies: nothing is written there.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer || buffer[0] != '/')
        return "the folder of " + name + " cannot be located, so nothing is written there";
    return refusalFor(joined(std::string(buffer, static_cast<size_t>(n)), name));
}

}  // namespace loader
