#pragma once

// The lines of a log file a test's helper process writes; none when it does not exist yet. And
// the text of such a file once it says something.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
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

/// Waits, up to `bound`, until the text of `path` contains `text`; its text then.
inline std::string awaitText(const std::filesystem::path& path, const std::string& text,
                             std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string content;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        content.assign(std::istreambuf_iterator<char>(in), {});
        if (content.find(text) != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return content;
}

} // namespace kestrio::testing
