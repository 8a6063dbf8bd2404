#include "host/host_loop.h"

int main(int argc, char** argv) {
    // The root object arrives with the scriptable cryptography objects; until then a create
    // message is answered "Class not found".
    return plover::runHost(argc, argv, nullptr);
}
