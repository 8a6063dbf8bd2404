/*
 * Starts the host, then registers the page-creatable classes before running the message loop.
 */
#include "host_main.h"
#include "host_start.h"

int main(int argc, char** argv)
{
    if (!loader::startHost())
        return 1;
    registerLarkspurClasses();
    return runHost(argc, argv);
}
