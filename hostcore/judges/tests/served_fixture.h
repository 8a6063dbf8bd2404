// A unit test's own files, made the served user's.
#pragma once

#include "served_user.h"

#include <ftw.h>
#include <unistd.h>

#include <string>

// Under sudo (root with SUDO_UID) a root process acts on the files a page names as the user it
// serves, so what a test hands the judges and writers as a page's files must be that user's, as
// a user's own files are: a test's folder (all in it, links as themselves) is given to the user
// the process serves now (root's again when a test serves root). Run as an ordinary user, nothing
// changes.
namespace test_support {

inline void giveToServedUser(const std::string& path) {
    const loader::ServedAccount served = loader::servedAccount();
    if (::geteuid() != 0 || path.empty()) return;
    static uid_t uid;
    static gid_t gid;
    uid = served.sudo ? served.uid : 0;
    gid = served.sudo ? served.gid : 0;
    ::nftw(
        path.c_str(),
        [](const char* entry, const struct stat*, int, struct FTW*) {
            ::lchown(entry, uid, gid);
            return 0;
        },
        16, FTW_PHYS);
}

}  // namespace test_support
