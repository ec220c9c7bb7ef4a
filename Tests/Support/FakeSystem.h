/*
 * A test double for the helper's view of its own process. Each query returns a public field that
 * the test sets beforehand. The trust calls count how often they are made, so a test can check
 * them. The flag and counters are atomics, so a test may read or change them while another thread
 * calls in.
 */
#pragma once

#include "HelperSystem.h"

#include <atomic>
#include <mutex>

namespace kestrio::fake {

/// The process's answers, set by the test.
class System : public HelperSystem {
public:
    std::map<std::string, std::string> env;
    std::optional<std::string> version = "1.2.3";
    std::string bundle = "/Applications/KestrioHelper.app";
    std::string home = "/home/alice";
    std::vector<std::string> languages = {"en-US"};
    std::atomic<bool> trusted = true;
    std::atomic<int> trustRequests = 0;
    std::atomic<int> trustQueries = 0;
    std::atomic<int> trustsForgotten = 0;

    std::map<std::string, std::string> environment() override { return env; }
    std::optional<std::string> bundleShortVersion() override { return version; }
    std::string bundlePath() override { return bundle; }
    std::string homeDirectory() override { return home; }
    std::vector<std::string> preferredLanguages() override { return languages; }
    bool isTrusted() override {
        // Counted before answering, so the count covers every query whatever the answer.
        ++trustQueries;
        return trusted;
    }
    void requestTrust() override { ++trustRequests; }
    void forgetTrust() override { ++trustsForgotten; }
};

} // namespace kestrio::fake
