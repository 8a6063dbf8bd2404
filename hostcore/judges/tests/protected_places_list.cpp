// Prints the protected places as a host started with the same environment, by the same user, sees
// them, so that end-to-end tests try the code's own lists: "place", "home" and "code" lines with
// a folder each, and as root "reach" lines with
// the folders a page may go to at all.
#include <cstdio>
#include <string>

#include <unistd.h>

#include "library_folders.h"
#include "protected_places.h"

int main() {
    for (const std::string& text : loader::protectedFolderTexts()) std::printf("place\t%s\n", text.c_str());
    for (const std::string& text : loader::protectedFileTexts()) std::printf("place\t%s\n", text.c_str());
    for (const std::string& home : loader::protectedHomes()) std::printf("home\t%s\n", home.c_str());
    for (const loader::CodeFolder& folder : loader::codeFolderTexts()) std::printf("code\t%s\n", folder.path.c_str());
    if (::geteuid() == 0)
        for (const std::string& folder : loader::rootReachableTexts()) std::printf("reach\t%s\n", folder.c_str());
    return 0;
}
