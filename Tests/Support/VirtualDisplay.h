/*
 * Gives each test its own Xvfb server, plus a helper that runs a shell command and collects its
 * output. The constructor hands launchReporting a lambda that builds the Xvfb command line around
 * a descriptor, and uses the display number reported back as the display's name. The destructor
 * stops and reaps the server.
 */
#pragma once

// A virtual X display for one test (Xvfb), stopped when the test ends.

#include "Support/Child.h"

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrio::testing {

class VirtualDisplay {
public:
    VirtualDisplay() {
        std::string number;
        pid_ = launchReporting(
            [](int fd) {
                return std::vector<std::string>{"Xvfb",       "-noreset",   "-nolisten",
                                                "tcp",        "-screen",    "0",
                                                "640x480x24", "-displayfd", std::to_string(fd)};
            },
            number);
        // No reported number means no display, so construction throws rather than leave the name
        // empty.
        if (number.empty()) {
            throw std::runtime_error("Xvfb did not start");
        }
        name_ = ":" + number;
    }
    ~VirtualDisplay() {
        // SIGCONT comes first so that a stopped server can still act on SIGTERM.
        kill(pid_, SIGCONT);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

/// Runs a command and returns its standard output and exit status.
struct Run {
    std::string output;
    int status = -1;
};

inline Run run(const std::string& command) {
    Run result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, n);
    }
    const int status = pclose(pipe);
    // A command ended by a signal leaves status at -1, as a failed popen does.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace kestrio::testing
