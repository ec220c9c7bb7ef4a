#pragma once

// The lines of a log file a test's helper process writes; none when it does not exist yet.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kestrio::testing {

inline std::vector<std::string> fileLines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace kestrio::testing
