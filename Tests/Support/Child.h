#pragma once

// A child process whose standard output the test reads line by line.

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kestrio::testing {

/// Starts a server that reports where it listens by writing a line to a file descriptor it is
/// given: `argvFor` builds its arguments around that descriptor's number. Returns the server's
/// process and its first line (empty when it wrote none).
inline pid_t launchReporting(const std::function<std::vector<std::string>(int fd)>& argvFor,
                             std::string& line) {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    // Everything is made before the fork: the child of a threaded process only calls exec.
    std::vector<std::string> argv = argvFor(fds[1]);
    std::vector<char*> args;
    for (auto& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    line.clear();
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    close(fds[0]);
    return pid;
}

class Child {
public:
    /// With `withInput`, the child's standard input is a pipe that `write` feeds.
    explicit Child(std::vector<std::string> argv, bool withInput = false) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        int input[2] = {-1, -1};
        if (withInput && pipe(input) != 0) {
            return;
        }
        std::vector<char*> args;
        for (auto& arg : argv) {
            args.push_back(arg.data());
        }
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            if (withInput) {
                dup2(input[0], STDIN_FILENO);
                close(input[0]);
                close(input[1]);
            }
            execvp(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
        if (withInput) {
            close(input[0]);
            in_ = input[1];
        }
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            close(out_);
        }
        if (in_ >= 0) {
            close(in_);
        }
    }

    /// Writes `text` to the child's standard input; false when it could not all be written.
    bool write(const std::string& text) {
        std::size_t done = 0;
        while (in_ >= 0 && done < text.size()) {
            const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return in_ >= 0;
    }

    /// The next line of output, or none when none came within `timeout`.
    std::optional<std::string> line(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string text = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return text;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            pollfd fd{out_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[1024];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid() const { return pid_; }

    /// Every line that comes within `quiet` of the one before.
    std::vector<std::string> lines(std::chrono::milliseconds quiet) {
        std::vector<std::string> all;
        while (auto next = line(quiet)) {
            all.push_back(*next);
        }
        return all;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string buffer_;
};

} // namespace kestrio::testing
