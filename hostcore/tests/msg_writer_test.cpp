/*
 * Tests for the message writer, the debug log marker and log redaction. Each frame the writer
 * sends to standard output is a four-byte length in little-endian order followed by the payload,
 * and the same text can be copied line by line into a log file. Because the writer takes over
 * standard output, every writer test runs its body in a forked child through captureChild and
 * checks the bytes that reach the pipe. The last two tests call debuglog functions directly, with
 * no child.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <json/json.h>

#include "debug_log_policy.h"
#include "msg_writer.h"
#include "json_parse.h"

namespace {

class TempDir {
public:
    TempDir()
    {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/hostcore-writer-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    // Removes the folder and everything in it through the shell, with the path in single quotes.
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened gives an empty string.
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode)
{
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // chmod sets the exact mode, whatever the umask.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// Runs `body` in a child whose standard output is a pipe and returns everything the child wrote
// there. The writer takes over standard output, so this must not happen in the test process.
std::string captureChild(const std::function<void()>& body)
{
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    // In the child, the pipe's write end becomes descriptor 1. Both original ends are then closed
    // so that the only writer left is standard output.
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        body();
        // _Exit skips atexit handlers and stdio flushing, so only bytes that were actually written
        // reach the pipe, and the child never runs the rest of the test program.
        std::_Exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    // Reads until end of file, which comes only once the child has exited and closed its copy of
    // the write end.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A nonzero exit or a crash in body fails the test here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
}

TEST(MsgWriter, FramesAreLengthPrefixedAndStrayOutputIsKeptOff)
{
    TempDir dir;
    const std::string logPath = dir.path + "/data.txt";
    // The old contents let the test show that openLog truncates: the expected log does not contain
    // them.
    writeFile(logPath, "old contents\n", 0600);
    std::string out = captureChild([&] {
        boost::asio::io_context io;
        MsgWriter::create(io);
        MsgWriter::instance()->openLog(logPath);
        MsgWriter::instance()->log("Begin read!");
        // Something printing on the standard descriptors after start-up.
        (void)!::write(1, "junk", 4);
        (void)!::write(2, "junk", 4);
        MsgWriter::instance()->write("0123456789");
        MsgWriter::instance()->write("");
        // A second create keeps the first writer.
        MsgWriter::create(io);
        MsgWriter::instance()->logNumber(42);
        MsgWriter::instance()->shutdown_service();
        MsgWriter::instance()->write("after");
    });
    // The length 27 (4+10+4+4+5) must be given because the frames hold NUL bytes. The literal is
    // split so that "\0" cannot take the following digits into an octal escape.
    EXPECT_EQ(out, std::string("\x0A\0\0\0" "0123456789" "\0\0\0\0" "\x05\0\0\0" "after", 4 + 10 + 4 + 4 + 5));
    // Every log and write call adds one line, so the empty write gives a blank line. logNumber
    // goes only to the log, and writes after shutdown_service are still framed and logged.
    EXPECT_EQ(readFile(logPath), "Begin read!\n0123456789\n\n42\nafter\n");
}

TEST(MsgWriter, StandardOutputCanBeGivenBack)
{
    std::string out = captureChild([&] {
        std::printf("before ");
        boost::asio::io_context io;
        MsgWriter::create(io);
        MsgWriter::instance()->write("a");
        // Printed while the writer holds standard output: lost, never inside a frame.
        std::printf("stray");
        std::fflush(stdout);
        std::fprintf(stderr, "stray");
        MsgWriter::instance()->restoreStdout();
        std::printf("plain");
        std::fflush(stdout);
        MsgWriter::instance()->write("b");
        MsgWriter::instance()->restoreStdout();  // once is enough
        std::printf("!");
        std::fflush(stdout);
    });
    // The length is 23: "before " (7), the frame for "a" (5), "plain" (5), the frame for "b" (5)
    // and "!" (1). The stray text on both descriptors appears nowhere.
    EXPECT_EQ(out, std::string("before \x01\0\0\0" "a" "plain" "\x01\0\0\0" "b" "!", 7 + 5 + 5 + 5 + 1));
}

TEST(MsgWriter, LogMarkerIsHonouredOnlyWhenSafe)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        bool logged;
    } cases[] = {
        {"private file", [](const std::string& p) { writeFile(p, "x", 0600); }, true},
        {"missing", [](const std::string&) {}, false},
        {"readable by others", [](const std::string& p) { writeFile(p, "x", 0644); }, false},
        {"symbolic link",
         [&](const std::string& p) {
             writeFile(dir.path + "/target", "keep", 0600);
             (void)!::symlink((dir.path + "/target").c_str(), p.c_str());
         },
         false},
        {"folder", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, false},
        {"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own path, so marker1 belongs to the "missing" case checked at the
        // end.
        const std::string path = dir.path + "/marker" + std::to_string(i++);
        c.make(path);
        // Only an owner-only regular file is accepted. A missing file, one readable by others, a
        // symbolic link, a folder and a fifo all give a negative descriptor.
        int fd = debuglog::openMarkedLog(path);
        EXPECT_EQ(fd >= 0, c.logged);
        if (fd >= 0) {
            struct stat st;
            ::fstat(fd, &st);
            EXPECT_EQ(st.st_size, 0);  // truncated
            ::close(fd);
        }
    }
    // Refusing the symbolic link left its target untouched.
    EXPECT_EQ(readFile(dir.path + "/target"), "keep");
    struct stat st;
    EXPECT_NE(::stat((dir.path + "/marker1").c_str(), &st), 0) << "the marker must never be created";
}

using testjson::parse;

TEST(DebugLogRedaction, HidesSecretsAndKeepsTheRest)
{
    // Marks parameter index 1 of setSecretThing as secret, so "s3cr3t" below is hidden while "url"
    // and "x" are kept.
    debuglog::registerSecretParams("setSecretThing", {1});
    struct Case {
        const char* line;
        const char* expected;
    } cases[] = {
        {"Begin read!", "Begin read!"},
        {"{\"type\":2,\"method\":\"x\",\"params\":[\"a\"]}", "{\"type\":2,\"method\":\"x\",\"params\":[\"a\"]}"},
        {R"({"method":"setSecretThing","params":["url","s3cr3t","x"]})",
         R"({"method":"setSecretThing","params":["url","***","x"]})"},
        {R"({"a":{"Password":"p","userPin":"1234","pinned":"ok"}})",
         R"({"a":{"Password":"***","pinned":"ok","userPin":"***"}})"},
        {R"({"PrivateKeyAccessPassword":"k"})", R"({"PrivateKeyAccessPassword":"***"})"},
        {"Authorization: Basic dXNlcjpwYXNz", "Authorization: ***"},
        {"VRS-SESSION: abc123\r\nHost: x", "VRS-SESSION: ***\r\nHost: x"},
        {"login user=bob password=hunter2 ok", "login user=bob password=*** ok"},
        {"spinner: 5 pin=0000;", "spinner: 5 pin=***;"},
    };
    for (const auto& c : cases) {
        const std::string got = debuglog::redact(c.line);
        // A redacted JSON line is written again by the library, so its key order and spacing may
        // change. When the text differs, the parsed values are compared instead.
        if (c.expected[0] == '{' && got != c.expected) {
            // A redacted message is written again by the JSON library: compare it as JSON.
            EXPECT_EQ(parse(got), parse(c.expected)) << c.line;
        } else {
            EXPECT_EQ(got, c.expected) << c.line;
        }
    }
}

}  // namespace
