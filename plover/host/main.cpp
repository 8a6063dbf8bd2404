/*
 * Starts the loader, then runs the message loop, building each requested root as a new
 * CryptoToolsManager.
 */
#include "host/host_loop.h"
#include "objects/crypto_tools_manager.h"

#include "host_start.h"

int main(int argc, char** argv) {
    if (!loader::startHost()) return 1;
    return plover::runHost(argc, argv, [] { return new plover::CryptoToolsManager(); });
}
