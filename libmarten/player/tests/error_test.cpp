/*
 * Unit tests that fix the observable contract of player::Error. A default Error is not an error
 * and prints as "[0,0] " with nothing after it. In the cases shown, the second constructor
 * argument is what code() returns and what decides isError, while the first only appears in the
 * bracketed pair. toText puts the optional file, function and positive line before that pair, each
 * followed by a colon. Copies, self-assignment, moves and clear leave every object independent and
 * usable.
 */
#include "player/error.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using player::Error;
using player::shared::String;

TEST(Error, DefaultAndKinds)
{
    Error e;
    EXPECT_FALSE(e.isError());
    EXPECT_EQ(e.code(), 0);
    EXPECT_TRUE(e.description().isEmpty());
    // The bracketed pair is printed even for an empty Error, followed by one space and the empty
    // description.
    EXPECT_EQ(e.toText().toU16String(), u"[0,0] ");
    // A nonzero first argument with code 0 is still not an error, while a negative code is.
    EXPECT_FALSE(Error(2, 0, String("system")).isError());
    EXPECT_TRUE(Error(0, -1, String()).isError());
}

TEST(Error, TextLayout)
{
    struct Case {
        Error error;
        std::string text;
    } cases[] = {
        {Error(0, 2, String("Method parameters corrupted"), String("AddIn"), String("MethCMSSign"), 2429),
         "AddIn:MethCMSSign:2429:[0,2] Method parameters corrupted"},
        {Error(0, 5, String("text"), String(), String("f"), 12), "f:12:[0,5] text"},
        {Error(0, 5, String("text"), String(), String("f"), 0), "f:[0,5] text"},
        {Error(0, 5, String("text"), String(), String("f"), -3), "f:[0,5] text"},
        {Error(0, 5, String("text"), String("file.cpp"), String(), 7), "file.cpp:7:[0,5] text"},
        {Error(2, static_cast<int>(0x80090006u), String("Bad key")), "[2,2148073478] Bad key"},
        {Error(128, -1, String("x")), "[128,4294967295] x"},
        // Descriptions are taken literally, percent signs and digits included.
        {Error(0, 7, String("rate 5%2")), "[0,7] rate 5%2"},
        {Error(0, 7, String("%3")), "[0,7] %3"},
        {Error(0, 7, String("100%%")), "[0,7] 100%%"},
        {Error(0, 1, String("\xF0\x9F\x98\x80")), "[0,1] \xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.toText().toUtf8(), c.text);
    // errorEntryToString keeps only the pair and the description, dropping the file, function and
    // line that toText would print.
    EXPECT_EQ(player::errorEntryToString(Error(1, 2, String("e"), String("f"), String("g"), 3)).toUtf8(), "[1,2] e");
}

TEST(Error, CopiesShareUntilClearedOrAssigned)
{
    Error a(0, 9, String("first"), String("file"), String("fn"), 4);
    Error b = a;
    // Clearing the copy must leave the original's code, file and function untouched.
    b.clear();
    EXPECT_EQ(a.code(), 9);
    EXPECT_EQ(a.file().toUtf8(), "file");
    EXPECT_EQ(a.function().toUtf8(), "fn");
    EXPECT_FALSE(b.isError());

    Error& self = a;
    // Self-assignment through a reference must keep every field, which the full text below
    // confirms.
    a = self;
    EXPECT_EQ(a.toText().toUtf8(), "file:fn:4:[0,9] first");

    Error moved(std::move(a));
    EXPECT_EQ(moved.code(), 9);
    // A moved-from Error reads as a default one and accepts assignment and clear.
    EXPECT_FALSE(a.isError());
    EXPECT_EQ(a.toText().toU16String(), u"[0,0] ");
    a = moved;
    EXPECT_EQ(a.code(), 9);
    // Moving out of an object that was already moved into, then clearing it, must still leave it
    // reading code 0.
    Error other(std::move(moved));
    moved.clear();
    EXPECT_EQ(moved.code(), 0);
}

TEST(Error, ThrownByValue)
{
    try {
        throw Error(0, 2, String("Unexpected error"));
    } catch (const Error& e) {
        // The code and description survive being thrown by value and caught by const reference.
        EXPECT_EQ(e.code(), 2);
        EXPECT_EQ(e.description().toUtf8(), "Unexpected error");
    }
}
