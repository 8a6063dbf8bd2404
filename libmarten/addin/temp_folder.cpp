#include "addin/temp_folder.h"

#include "player/temp_folder.h"

std::u16string MakeComponentTempFolder() {
    try {
        return player::MakeProcessTempFolder().toU16String();
    } catch (...) {
        return {};
    }
}
