/*
 * Runs the message loop only once loader start-up has succeeded; otherwise exits with 1.
 */
#include "host_loop.h"
#include "host_start.h"

int main(int argc, char** argv) {
    if (!loader::startHost()) return 1;
    return addin::runHost(argc, argv);
}
