#pragma once

#include <fstream>
#include <string>

namespace kestrio::bench {

/// A process's thread count and memory, as /proc/PID/status tells them (-1 where it does not).
struct Status {
    int threads = -1;
    long rss = -1;  // kB
    long peak = -1; // kB
};

inline Status statusOf(long pid) {
    Status status;
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with("Threads:")) {
            status.threads = std::stoi(line.substr(8));
        } else if (line.starts_with("VmRSS:")) {
            status.rss = std::stol(line.substr(6));
        } else if (line.starts_with("VmHWM:")) {
            status.peak = std::stol(line.substr(6));
        }
    }
    return status;
}

} // namespace kestrio::bench
