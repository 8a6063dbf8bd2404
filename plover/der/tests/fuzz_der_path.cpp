// The path language on arbitrary paths and data: the first line is the path, the rest the DER.
// Results must lie inside the searched range; the library's own paths run over the data too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "der/der_path.h"

using namespace plover;

namespace {

void check(const char* data, size_t size, const char* path) {
    size_t t = 0, co = 0, cl = 0;
    if (!findDerPath(data, 0, size, path, &t, &co, &cl)) return;
    if (t > co || co > size || cl > size - co) std::abort();
    // A later stage starts from the content range that an earlier one returned.
    findDerPath(data, co, co + cl, "30[2]/06", &t, &co, &cl);
}

const char* const kLibraryPaths[] = {
    "30/30/02", "30/30/30[2]", "30/30/30[4]", "30/30/30[5]/30/06", "30/30[2]/06", "30/03",
    "30/30/A3/30/30[06=551D10]/04/30/80", "30/30/A3/30/30[06=551D1F]/04/30",
    "30/A0/30/31[2]/30", "30/A0/30[06=2A864886F70D010904]/31/04",
    "A1/30[06=2B06010505071002]/30/A0/30[06=2B0601050507300101]/04",
    "30/30/A1[2]/30/30[06=2B0601050507300102]/04/04", "30/*[2]", "A0/A0",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    const void* nl = std::memchr(bytes, '\n', size < 512 ? size : 512);
    if (nl) {
        size_t pathLength = static_cast<size_t>(static_cast<const char*>(nl) - bytes);
        std::string path(bytes, pathLength);
        path = path.c_str();  // up to an embedded NUL, as a C caller would pass it
        check(bytes + pathLength + 1, size - pathLength - 1, path.c_str());
    }
    for (const char* p : kLibraryPaths) check(bytes, size, p);
    return 0;
}
