#include "host_main.h"
#include "test_classes.h"

// larkspur with the test classes added; never installed.
int main(int argc, char** argv)
{
    registerLarkspurClasses();
    registerTestClasses();
    return runHost(argc, argv);
}
