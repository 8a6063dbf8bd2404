// Compiled once per program with that program's names.
#include "host_globals.h"

#ifndef ADDIN_LIBRARY_FILE
#error "ADDIN_LIBRARY_FILE must name the add-in library"
#endif
#ifndef ADDIN_CALLED_AS_SERVED_USER
#error "ADDIN_CALLED_AS_SERVED_USER must say whether the add-in is called as the served user"
#endif
#ifndef ADDIN_HOST_FILE
#error "ADDIN_HOST_FILE must name the host program"
#endif

namespace addin {

// Always the native-library kind, fixed for every build.
const int typeComponent = 2;
const char* const nameFileComponent = ADDIN_LIBRARY_FILE;
const char* const nameFilePrj = ADDIN_HOST_FILE;
// Taken from the build's definitions: the #error checks above stop a build that leaves out any of
// these three.
const bool calledAsServedUser = ADDIN_CALLED_AS_SERVED_USER;

}  // namespace addin
