// The shared-library loader with the system's maths library, and the paths it refuses.
#include "player/library.h"
#include "tests/library_setting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <dlfcn.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace player;
using player::shared::String;

namespace {

// Asks the dynamic loader which loaded file holds std::cos and returns that file's path, which on
// a typical system is absolute. If dladdr fails, the EXPECT records the failure without stopping
// the test, and the result is empty unless dladdr supplied a file name.
std::string mathsLibrary()
{
    Dl_info info{};
    // Assigning to a typed pointer picks the double overload of std::cos so that it has a single
    // address to look up.
    double (*cosine)(double) = &std::cos;
    EXPECT_NE(dladdr(reinterpret_cast<void*>(cosine), &info), 0);
    return info.dli_fname ? info.dli_fname : "";
}

} // namespace

TEST(PLibrary, LoadsResolvesAndInvalidatesOnUnload)
{
    const std::string libm = mathsLibrary();
    ASSERT_EQ(libm.front(), '/') << libm;
    PLibrary library{String(libm)};
    ASSERT_TRUE(library.isLoaded()) << library.lastError().toText().toUtf8();
    // A second load on an already loaded instance returns false, and the next line shows that it
    // keeps the original path.
    EXPECT_FALSE(library.load(String("/elsewhere/libx.so")));
    EXPECT_EQ(library.path().toUtf8(), libm);

    old::FunctionPointer cosine = library.resolve(String("cos"));
    ASSERT_TRUE(cosine.isValid());
    // cos(0.0) is exactly 1.0, so exact floating-point equality is sound here.
    EXPECT_EQ(reinterpret_cast<double (*)(double)>(cosine.address())(0.0), 1.0);
    // The copy is taken before unloading to show that unload invalidates copies as well as the
    // pointer that resolve returned.
    const old::FunctionPointer copy = cosine;
    EXPECT_FALSE(library.resolve(String("no_such_symbol_here")).isValid());

    EXPECT_TRUE(library.unload());
    EXPECT_FALSE(library.isLoaded());
    EXPECT_FALSE(cosine.isValid());
    EXPECT_FALSE(copy.isValid());
    EXPECT_EQ(copy.address(), nullptr);
    // Once the library is unloaded, a second unload reports false and resolve gives only invalid
    // pointers.
    EXPECT_FALSE(library.unload());
    EXPECT_FALSE(library.resolve(String("cos")).isValid());

    // The same object can load again after an unload.
    EXPECT_TRUE(library.load(String(libm)));
    EXPECT_TRUE(library.resolve(String("sin")).isValid());
}

TEST(PLibrary, RefusesUnsafePaths)
{
    // mkdtemp replaces the XXXXXX in place, so the folder array must stay writable and alive for
    // the whole test.
    char folder[] = "/tmp/plibrary-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const loader_test::LibrarySetting setting(folder);
    const std::string writable = std::string(folder) + "/libm-copy.so";
    {
        // A byte copy of the real maths library, so the permission cases fail on mode bits alone
        // and not on file contents.
        std::ifstream in(mathsLibrary(), std::ios::binary);
        std::ofstream out(writable, std::ios::binary);
        out << in.rdbuf();
    }
    // Mode 0666 gives group and others write access, which is the refusal this copy is meant to
    // trigger.
    ASSERT_EQ(chmod(writable.c_str(), 0666), 0);

    struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {"", "library path is empty"},
        {"libm.so.6", "not absolute"},
        {writable, "writable by group or others"},
        {std::string(folder) + "/missing.so", "not found"},
        {folder, "not a regular file"},
    };
    for (const auto& c : cases) {
        PLibrary library{String(c.path)};
        EXPECT_FALSE(library.isLoaded()) << c.path;
        const std::string text = library.lastError().description().toUtf8();
        // rfind with start position 0 matches only at the beginning, so this checks that the text
        // starts with the prefix.
        EXPECT_EQ(text.rfind("library load error:", 0), 0u) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        // Every refused path reports code 2, whatever the reason.
        EXPECT_EQ(library.lastError().code(), 2);
    }
    // The same copy, no longer writable by others, loads.
    ASSERT_EQ(chmod(writable.c_str(), 0644), 0);
    PLibrary trusted{String(writable)};
    EXPECT_TRUE(trusted.isLoaded()) << trusted.lastError().toText().toUtf8();
    EXPECT_TRUE(trusted.unload());
    // The file goes first because rmdir removes only an empty directory.
    unlink(writable.c_str());
    rmdir(folder);
}
