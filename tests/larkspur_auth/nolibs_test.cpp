// Without the Kerberos libraries there is no Negotiate module, and every later call tries to
// open them again. Runs in a private mount namespace (root) where the library files are hidden
// under /dev/null, so the loader finds nothing usable by any of their names.
#include "negotiate.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <climits>
#include <cstdlib>
#include <set>

namespace {

std::set<std::string> libraryFiles()
{
    std::set<std::string> files;
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib", "/lib"})
        for (const char* name : {"libkrb5.so", "libkrb5.so.2", "libkrb5.so.3", "libkrb5.so.4", "libgssapi_krb5.so",
                                 "libgssapi_krb5.so.2", "libgssapi_krb5.so.3"}) {
            char real[PATH_MAX];
            if (::realpath((std::string(dir) + "/" + name).c_str(), real))
                files.insert(real);
        }
    return files;
}

TEST(NegotiateWithoutLibraries, NoModuleUntilTheLibrariesAppear)
{
    const auto files = libraryFiles();
    ASSERT_FALSE(files.empty());
    for (const auto& f : files)
        ASSERT_TRUE(nettest::bindMount("/dev/null", f)) << f;
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<IAuthenticationModule> none(createAuthenticationModule());
        EXPECT_FALSE(none);
        EXPECT_FALSE(loadGssApi());
    }
    for (const auto& f : files)
        ASSERT_EQ(::umount(f.c_str()), 0) << f;
    std::unique_ptr<IAuthenticationModule> module(createAuthenticationModule());
    EXPECT_TRUE(module);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    nettest::enterPrivateMountsOrSkip();
    return RUN_ALL_TESTS();
}
