#include <gtest/gtest.h>

#include <string>

#include "host_start.h"
#include "library_folders.h"

namespace {

// What a started host leaves its children of the dynamic loader's settings: nothing they would
// read from their own current folder or their own $ORIGIN, nothing off the code folders.
TEST(HostStart, LoaderSettingsKeepOnlyWhatTheCodeFoldersRead) {
    const std::string lib = loader::kLibExpansion ? loader::kLibExpansion : "";
    // Files in /opt/listed are of the code folders here; all else is not.
    const auto listed = [](const std::string& path) { return loader::atOrBelow(path, "/opt/listed"); };
    struct Row {
        const char* libraryPath;
        const char* preload;
        const char* audit;
        std::string libraryPathKept, preloadKept, auditKept;
    };
    const Row rows[] = {
        // What `LD_LIBRARY_PATH=/opt/x/lib:$LD_LIBRARY_PATH` leaves when it was unset.
        {"/opt/x/lib:", nullptr, nullptr, "/opt/x/lib", "", ""},
        {":lib:./lib:/usr/lib;;../up", nullptr, nullptr, "/usr/lib", "", ""},
        {"", "", "", "", "", ""},
        {nullptr, nullptr, nullptr, "", "", ""},
        // $ORIGIN is the host's folder for the list; a started program would read its own.
        {"$ORIGIN/../lib:${ORIGIN}", nullptr, nullptr, "/hosts/bin/../lib:/hosts/bin", "", ""},
        {"/usr/$LIB", nullptr, nullptr, lib.empty() ? "" : "/usr/" + lib, "", ""},
        {"$UNKNOWN/x", nullptr, nullptr, "", "", ""},
        // A bare name is looked for along the folders kept; a path only when it is listed.
        {nullptr, "libbare.so /opt/listed/a.so:lib/rel.so ./b.so /home/u/Downloads/c.so", nullptr, "",
         "libbare.so:/opt/listed/a.so", ""},
        {nullptr, "\t:  ", ":", "", "", ""},
        {nullptr, nullptr, "/opt/listed/judge.so:/tmp/judge.so:judge.so:$ORIGIN/judge.so", "", "",
         "/opt/listed/judge.so:judge.so"},
    };
    for (const Row& row : rows) {
        const loader::LoaderSettings kept =
            loader::keptLoaderSettings(row.libraryPath, row.preload, row.audit, "/hosts/bin", listed);
        SCOPED_TRACE(std::string(row.libraryPath ? row.libraryPath : "(unset)") + " | " +
                     (row.preload ? row.preload : "(unset)") + " | " + (row.audit ? row.audit : "(unset)"));
        EXPECT_EQ(kept.libraryPath, row.libraryPathKept);
        EXPECT_EQ(kept.preload, row.preloadKept);
        EXPECT_EQ(kept.audit, row.auditKept);
    }
}

// The libraries' module settings reach a started program only where they name the code folders
// the other settings make: it has no judge of its own.
TEST(HostStart, ModuleSettingsKeepOnlyWhatNamesCodeFolders) {
    const auto listed = [](const std::string& path) { return loader::atOrBelow(path, "/opt/listed"); };
    struct Row {
        const char* name;
        const char* value;
        const char* kept;
    } rows[] = {
        {"GIO_EXTRA_MODULES", "/home/u/mods:/opt/listed/gio::rel/mods", "/opt/listed/gio"},
        {"GIO_EXTRA_MODULES", "/home/u/mods", ""},
        {"GIO_MODULE_DIR", "/opt/listed/gio:x", "/opt/listed/gio:x"},  // one path, ':' and all
        {"GIO_MODULE_DIR", "/home/u/gio", ""},
        {"GTK_PATH", "/opt/listed/gtk:/home/u/gtk", "/opt/listed/gtk"},
        // A bare module name is searched for along what is kept; a path only when it is listed.
        {"GTK_MODULES", "gail:/home/u/libm.so:/opt/listed/libn.so:rel/libo.so", "gail:/opt/listed/libn.so"},
        {"GTK_IM_MODULE_FILE", "/home/u/immodules.cache", ""},
        {"GTK_IM_MODULE_FILE", "immodules.cache", ""},
        {"GDK_PIXBUF_MODULE_FILE", "/opt/listed/loaders.cache", "/opt/listed/loaders.cache"},
        {"GDK_PIXBUF_MODULEDIR", "/home/u/loaders", ""},
        {"GDK_PIXBUF_MODULEDIR", nullptr, ""},
        // GTK's prefix, below which a bare GTK_MODULES name is looked for, and the C library's
        // character set converters: code folders like the rest.
        {"GTK_EXE_PREFIX", "/home/u/gtkpfx", ""},
        {"GTK_EXE_PREFIX", "/opt/listed/gtk", "/opt/listed/gtk"},
        {"GCONV_PATH", "/home/u/gconv:/opt/listed/gconv:rel", "/opt/listed/gconv"},
        {"GST_PLUGIN_PATH_1_0", "/home/u/gst", ""},
        {"GIO_LAUNCH_DESKTOP", "/home/u/launch", ""},
        // GTK 3's own module list and the SASL library's mechanisms' folders, read alike.
        {"GTK3_MODULES", "gail:/home/u/libm.so:/opt/listed/libn.so", "gail:/opt/listed/libn.so"},
        {"SASL_PATH", "/home/u/sasl:/opt/listed/sasl", "/opt/listed/sasl"},
        {"NOT_A_MODULE_SETTING", "/opt/listed/x", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(loader::keptModuleSetting(row.name, row.value, listed), row.kept)
            << row.name << "=" << (row.value ? row.value : "(unset)");
}

// The PATH kept for the user's programs names fixed folders only: an empty or relative entry names
// the folder a shell stands in at the time, never the one the host was started in.
TEST(HostStart, StartingPathKeepsOnlyFixedFolders) {
    struct Row {
        const char* path;
        const char* kept;
    } rows[] = {
        {"/usr/bin:bin::.:/bin", "/usr/bin:/bin"},
        {"bin:/usr/bin", "/usr/bin"},
        {"", ""},
        {nullptr, ""},
        {":", ""},
        {".", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(loader::keptProgramPath(row.path), row.kept) << (row.path ? row.path : "(unset)");
}

}  // namespace
