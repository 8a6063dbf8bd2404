// Compiled once per program with that program's names.
#include "host_globals.h"

#ifndef ADDIN_LIBRARY_FILE
#error "ADDIN_LIBRARY_FILE must name the add-in library"
#endif
#ifndef ADDIN_HOST_FILE
#error "ADDIN_HOST_FILE must name the host program"
#endif

namespace addin {

const int typeComponent = 2;
const char* const nameFileComponent = ADDIN_LIBRARY_FILE;
const char* const nameFilePrj = ADDIN_HOST_FILE;

}  // namespace addin
