#include "host_main.h"

int main(int argc, char** argv)
{
    registerLarkspurClasses();
    return runHost(argc, argv);
}
