#pragma once
// Build constants (one set per program) and the texts the init message sets.

#include <string>

namespace addin {

// Kind of component this build serves: 2 is a native library, 3 a Java component (refused).
extern const int typeComponent;
// File name of the add-in library, looked for in the host program's own folder.
extern const char* const nameFileComponent;
// The host program's own file name; names the debug log.
extern const char* const nameFilePrj;
// Whether the host calls its add-in for a page as the user it serves (under sudo): such a host
// becomes that user entirely once it has loaded the add-in (openAddIn). An add-in of the
// project's own that takes that identity itself around each act on a page's file, and reads its
// provider's stores as the host, is called as the host.
extern const bool calledAsServedUser;

// "version" and "userAgent" of the last init message that carried them.
extern std::string g_version;
extern std::string g_userAgent;

}  // namespace addin
