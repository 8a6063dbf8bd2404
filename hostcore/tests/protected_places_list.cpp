// Prints the protected places as a host started with the same environment, by the same user, sees
// them, so that end-to-end tests try the code's own lists: "place", "home" and "code" lines with
// a folder each, and "git" lines with the entries of a ".git" folder.
#include <cstdio>
#include <string>

#include "library_folders.h"
#include "protected_places.h"

int main() {
    for (const std::string& text : loader::protectedFolderTexts()) std::printf("place\t%s\n", text.c_str());
    for (const std::string& home : loader::protectedHomes()) std::printf("home\t%s\n", home.c_str());
    for (const loader::CodeFolder& folder : loader::codeFolderTexts()) std::printf("code\t%s\n", folder.path.c_str());
    for (const char* entry : loader::kGitEntries) std::printf("git\t%s\n", entry);
    return 0;
}
