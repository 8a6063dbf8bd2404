#include <gtest/gtest.h>

#include <sys/stat.h>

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
        {{"/bin/true", {std::string(131071, 'a')}, ""}, false},
        {{"/bin/true", {"x", std::string(131072, 'a')}, ""}, true},
        {{"", {}, std::string(131071, 'a')}, false},
        {{"", {}, std::string(131072, 'a')}, true},
        {{"/" + std::string(4094, 'p'), {}, ""}, false},
        {{"/" + std::string(4095, 'p'), {}, ""}, true},
        {{"/bin/true", std::vector<std::string>(static_cast<std::size_t>(argMax / 100000 + 2), std::string(99999, 'b')), ""},
         argMax < (64L << 20)},
    };
    for (const auto& c : cases) {
        const std::string problem = fileobj::launchProblem(c.plan);
        EXPECT_EQ(!problem.empty(), c.refused) << problem << " (" << c.plan.arguments.size() << " arguments)";
    }
}
