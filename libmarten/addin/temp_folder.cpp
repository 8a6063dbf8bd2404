#include "addin/temp_folder.h"

#include "player/temp_folder.h"
#include "served_user.h"

std::u16string MakeComponentTempFolder() {
    try {
        // The folder is the page's: under sudo made as the user the host serves, and so the user's.
        const loader::ServedIdentity asServed;
        if (asServed.failed()) return {};
        return player::MakeProcessTempFolderIn(loader::hostTempFolder().path, loader::actingUserId()).toU16String();
    } catch (...) {
        return {};
    }
}
