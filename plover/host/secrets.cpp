#include "host/secrets.h"

#include <map>

namespace plover {

const std::vector<unsigned>& secretParams(const std::string& method) {
    static const std::map<std::string, std::vector<unsigned>> table = {
        {"decryptBB", {2}},
        {"decryptBF", {2}},
        {"decryptFB", {3}},
        {"decryptFF", {3}},
    };
    static const std::vector<unsigned> none;
    auto it = table.find(method);
    return it == table.end() ? none : it->second;
}

}  // namespace plover
