#include "host/host_loop.h"
#include "objects/crypto_tools_manager.h"

int main(int argc, char** argv) {
    return plover::runHost(argc, argv, [] { return new plover::CryptoToolsManager(); });
}
