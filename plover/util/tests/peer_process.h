/*
 * Starts a peer server with pipes on its standard input and output, blocks until its first output
 * line gives the port, and on destruction closes its input and reaps it.
 */
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace plover::testing_support {

// One of tests/peers' servers, ended by closing its standard input; port from its first line.
class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> args) {
        int in[2], out[2];
        // If a pipe cannot be made, the object stays with port 0 and no child.
        if (pipe(in) || pipe(out)) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            // execv does not search PATH, so args[0] must be a path to the program; _exit skips
            // the parent's copied destructors when exec fails.
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        close(out[0]);
        size_t at = line.find("\"port\":");
        // For a line {"port":8080}, the text after the key starts at 8080 and stoi stops at the
        // brace.
        if (at != std::string::npos) port = std::stoi(line.substr(at + 7));
    }
    // Closing the input is what ends the server; the wait then reaps it so no zombie is left.
    ~PeerProcess() {
        if (m_stdin >= 0) close(m_stdin);
        if (m_pid > 0) waitpid(m_pid, nullptr, 0);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    int port = 0;

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
};

}  // namespace plover::testing_support
