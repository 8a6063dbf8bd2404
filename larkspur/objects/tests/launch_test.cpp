#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "desktop.h"
#include "framework_exceptions.h"
#include "test_folder.h"

using fileobj::planLaunch;

TEST(Launch, ExecutablesRunWithTheirArguments)
{
    TestFolder dir;
    dir.write("prog", "#!/bin/sh\nexit 0\n");
    ::chmod((dir / "prog").c_str(), 0755);
    const struct {
        std::string text;
        std::vector<std::string> arguments;
    } cases[] = {
        {dir / "prog", {}},
        {dir / "prog" + "  a   b", {"a", "b"}},
        {dir / "prog" + " \"a b\" c", {"a b", "c"}},
        {"file://" + dir / "prog" + " x", {"x"}},
    };
    for (const auto& c : cases) {
        const auto plan = planLaunch(c.text);
        EXPECT_EQ(plan.program, dir / "prog") << c.text;
        EXPECT_EQ(plan.arguments, c.arguments) << c.text;
    }

    // The line a question shows for a text reads back as the same program and arguments.
    const struct {
        std::string text;
        std::string line;
    } lines[] = {
        {dir / "prog" + "   a  \"b c\"  \"\"  d\"e \"f\"g", dir / "prog" + " a \"b c\" \"\" d\"e f g"},
        {"file://" + dir / "prog", dir / "prog"},
    };
    for (const auto& l : lines) {
        const auto plan = planLaunch(l.text);
        EXPECT_EQ(fileobj::launchCommandLine(plan), l.line) << l.text;
        const auto again = planLaunch(fileobj::launchCommandLine(plan));
        EXPECT_EQ(again.program, plan.program) << l.text;
        EXPECT_EQ(again.arguments, plan.arguments) << l.text;
    }
    EXPECT_ANY_THROW(planLaunch(dir / "prog" + " \"open"));
    EXPECT_EQ(fileobj::launchApplication(dir / "prog", true), 0);
}

TEST(Launch, AProgramStartsWithNoSignalIgnoredOrBlocked)
{
    // What the host ignores (SIGPIPE, once it has spoken TLS) and what a thread of it blocks. The
    // reader takes the shell's place: a shell waiting for a child of its own blocks signals then.
    TestFolder dir;
    dir.write("prog", "#!/bin/sh\nexec grep -E '^Sig(Blk|Ign):' /proc/self/status >\"$1\"\n");
    ::chmod((dir / "prog").c_str(), 0755);
    struct sigaction before {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
    sigset_t blocked, was;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &was), 0);
    const int status = fileobj::launchApplication(dir / "prog" + " " + dir / "signals", true);
    ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
    ::sigaction(SIGPIPE, &before, nullptr);
    EXPECT_EQ(status, 0);
    std::ifstream recorded(dir / "signals");
    const std::string signals((std::istreambuf_iterator<char>(recorded)), std::istreambuf_iterator<char>());
    EXPECT_EQ(signals, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Launch, OtherEntriesGoToTheDesktopHandlerWhole)
{
    TestFolder dir;
    dir.write("doc $(touch X).txt");
    const auto plan = planLaunch(dir / "doc $(touch X).txt");
    EXPECT_TRUE(plan.program.empty());
    EXPECT_EQ(plan.openTarget, dir / "doc $(touch X).txt");
    dir.write("plain");
    EXPECT_EQ(planLaunch(dir / "plain" + " arg").openTarget, dir / "plain" + " arg");

    try {
        planLaunch(dir / "none here");
        ADD_FAILURE() << "no error";
    } catch (const fileext_exception& e) {
        EXPECT_EQ(std::string(e.what()), "File not found: \"" + dir / "none here" + "\"");
    }
    // Backslashes are read as slashes, the text in the error stays as given.
    EXPECT_EQ(planLaunch(dir.path() + "\\plain").openTarget, dir / "plain");
    // The opener is the system's, found by its full path whatever PATH says.
    ::setenv("PATH", dir.path().c_str(), 1);
    dir.write("xdg-open", "#!/bin/sh\n");
    ::chmod((dir / "xdg-open").c_str(), 0755);
    EXPECT_EQ(planLaunch(dir / "plain").opener, fileobj::systemProgram("xdg-open"));
    const std::string opener = fileobj::systemProgram("xdg-open");
    const std::string folder = opener.substr(0, opener.rfind('/'));
    EXPECT_TRUE(folder == "/usr/sbin" || folder == "/usr/bin" || folder == "/sbin" || folder == "/bin") << opener;
    EXPECT_EQ(fileobj::systemProgram("sh").substr(0, 1), "/");
    EXPECT_EQ(fileobj::systemProgram("no-such-program-t77"), "");
}

TEST(Launch, TheProgramIsReadAsEveryPathIs)
{
    // ".." goes by the text, not by a link met on the way: "lnk/../prog" is "prog" of the folder
    // the text names, as every other method reads it; a relative text names no program.
    TestFolder dir;
    ::mkdir((dir / "deep").c_str(), 0700);
    ::mkdir((dir / "deep/inner").c_str(), 0700);
    for (const char* name : {"prog", "deep/prog"}) {
        dir.write(name, "#!/bin/sh\nexit 0\n");
        ::chmod((dir / name).c_str(), 0755);
    }
    ASSERT_EQ(::symlink((dir / "deep/inner").c_str(), (dir / "lnk").c_str()), 0);
    EXPECT_EQ(planLaunch(dir / "lnk/../prog").program, dir / "prog");
    EXPECT_EQ(planLaunch("//" + dir.path().substr(1) + "/deep\\..\\prog a").program, dir / "prog");
    for (const char* text : {"prog", "./prog", ""}) {
        try {
            planLaunch(text);
            ADD_FAILURE() << "planned: " << text;
        } catch (const fileext_exception& e) {
            EXPECT_NE(std::string(e.what()).find(*text ? "is relative" : "is empty"), std::string::npos) << e.what();
        }
    }
}

TEST(Launch, WhatTheKernelWouldNotStartIsFoundBeforehand)
{
    // One argument up to the kernel's 128 KiB (its NUL included), a program path below PATH_MAX,
    // and all of it with the environment within ARG_MAX.
    const long argMax = ::sysconf(_SC_ARG_MAX);
    const struct {
        fileobj::LaunchPlan plan;
        bool refused;
    } cases[] = {
        {{"/bin/true", {std::string(131071, 'a')}, "", ""}, false},
        {{"/bin/true", {"x", std::string(131072, 'a')}, "", ""}, true},
        {{"", {}, std::string(131071, 'a'), "/usr/bin/xdg-open"}, false},
        {{"", {}, std::string(131072, 'a'), "/usr/bin/xdg-open"}, true},
        {{"/" + std::string(4094, 'p'), {}, "", ""}, false},
        {{"/" + std::string(4095, 'p'), {}, "", ""}, true},
        {{"/bin/true", std::vector<std::string>(static_cast<std::size_t>(argMax / 100000 + 2), std::string(99999, 'b')), "", ""},
         argMax < (64L << 20)},
    };
    for (const auto& c : cases) {
        const std::string problem = fileobj::launchProblem(c.plan);
        EXPECT_EQ(!problem.empty(), c.refused) << problem << " (" << c.plan.arguments.size() << " arguments)";
    }
}
