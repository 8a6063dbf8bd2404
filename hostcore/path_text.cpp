#include "path_text.h"

#include "bare_system.h"
#include "code_folder_list.h"

namespace core {

namespace {

std::string hosted(const bare::Text& text) { return std::string(text.data(), text.size()); }

}  // namespace

// One normaliser for the hosts and the dynamic loader's judge, which builds the code-folder list
// from the same source without the C++ library.
std::string lexicallyNormalPath(const std::string& path)
{
    return hosted(loader::list::lexicallyNormal(bare::Text(path.data(), path.size())));
}

std::string realPath(const std::string& path) { return hosted(bare::realPathWithoutProc(path.c_str())); }

std::string currentFolder() { return hosted(bare::currentFolder()); }

std::string relativePathRefusal(const std::string& shown)
{
    return "The path " + shown + " is relative: it does not say which folder it is in";
}

}  // namespace core
