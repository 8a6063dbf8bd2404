#include "addin/temp_folder.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "addin/variant_conv.h"

std::u16string MakeComponentTempFolder() {
    std::string base = "/tmp";
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            base = v;
            break;
        }
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string folder = base + "/QZEXT" + std::to_string(getpid());
    if (mkdir(folder.c_str(), 0700) != 0) {
        if (errno != EEXIST) return {};
        struct stat st;
        if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
            return {};
    }
    try {
        return Utf8ToU16(folder);
    } catch (...) {
        return {};
    }
}
