#include "host_loop.h"

int main(int argc, char** argv) { return addin::runHost(argc, argv); }
