#pragma once
// A folder for the files a page names in a component test (logs, certificates).

#include <sys/stat.h>

#include <string>

#include "judges/tests/served_fixture.h"

// The folder "page" in the test's folder `tmp`, with all made in it so far, given to the served
// user, as a user's own files are; `tmp` itself (the component's TMPDIR) stays the host's, one the
// user may pass through.
inline std::string pageFolder(const std::string& tmp) {
    const std::string page = tmp + "/page";
    ::chmod(tmp.c_str(), 0711);
    ::mkdir(page.c_str(), 0700);
    test_support::giveToServedUser(page);
    return page;
}
