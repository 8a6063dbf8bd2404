// The build constants a program supplies, for the tests' own link.
#include "host_globals.h"

namespace addin {
const int typeComponent = 2;
const char* const nameFileComponent = "libtestcomponent.so";
const char* const nameFilePrj = "addinhost_unit_tests";
const bool calledAsServedUser = true;
}  // namespace addin
