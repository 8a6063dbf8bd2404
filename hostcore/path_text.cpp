#include "path_text.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace core {

std::string lexicallyNormalPath(const std::string& path)
{
    const bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> kept;
    bool endsAsFolder = false;
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(at, end - at);
        const bool last = end == path.size();
        at = end + 1;
        if (last)
            endsAsFolder = part.empty() || part == "." || part == "..";
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!kept.empty() && kept.back() != "..")
                kept.pop_back();
            else if (!absolute)
                kept.push_back(part);  // above a relative start: kept; the root's parent is the root
            continue;
        }
        kept.push_back(std::move(part));
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i)
        out += (i ? "/" : "") + kept[i];
    if (endsAsFolder && !kept.empty())
        out += '/';
    return out.empty() ? "." : out;
}

std::string realPath(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return std::string();
    std::string out(resolved);
    std::free(resolved);
    return out;
}

std::string currentFolder()
{
    char* folder = ::getcwd(nullptr, 0);
    if (!folder)
        return std::string();
    std::string out(folder);
    std::free(folder);
    return out;
}

}  // namespace core
