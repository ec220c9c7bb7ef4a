// Soak: several clients call a running helper many times each, hello and paste mixed, through
// the public client (HelperXPCClient, as kestrio-helper-client uses it). Each client keeps one
// request outstanding, so every call's reply is the answer to that call: a hello must come back
// as the helper's announcement, a paste as accepted. Anything else is counted as a failure.
// With the helper's process id, its memory (VmRSS, VmHWM) is read before and after.
//
// Usage: SoakBenchmark [--clients N] [--calls N] [--paste-every K] [--helper-pid PID]
//   every K-th call of a client is a paste (default 2: hello and paste alternate).
// Exit status 0 when every call was answered as expected, 1 otherwise.
#include "BusXPCPlatform.h"
#include "HelperXPCClient.h"
#include "KestrioHelperSettings.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace kestrio;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    int clients = 8;
    int calls = 10'000;
    int pasteEvery = 2;
    long helperPid = 0;
};

struct Memory {
    long rssKilobytes = -1;
    long peakKilobytes = -1;
};

Memory memoryOf(long pid) {
    Memory memory;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            memory.rssKilobytes = std::stol(line.substr(6));
        } else if (line.starts_with("VmHWM:")) {
            memory.peakKilobytes = std::stol(line.substr(6));
        }
    }
    return memory;
}

struct ClientResult {
    int hellos = 0;
    int pastes = 0;
    int helloFailures = 0;        // no announcement, or one that differs from the first
    int pasteFailures = 0;        // not accepted
    int firstFailure = -1;        // index of the first failed call
    std::vector<float> latencies; // microseconds, one per call
};

void runClient(const Options& options, const HelperAnnouncement& expected, ClientResult& result,
               std::atomic<int>& ready, std::atomic<bool>& go) {
    auto client = std::make_shared<HelperXPCClient>(settings::appGroup, settings::teamIdentifier,
                                                    settings::identifierPrefix,
                                                    std::make_shared<BusXPCPlatform>());
    result.latencies.reserve(static_cast<std::size_t>(options.calls));
    ++ready;
    while (!go.load()) {
        std::this_thread::yield();
    }
    for (int i = 0; i < options.calls; ++i) {
        const bool paste =
            options.pasteEvery > 0 && i % options.pasteEvery == options.pasteEvery - 1;
        const auto start = Clock::now();
        bool ok = false;
        if (paste) {
            ++result.pastes;
            ok = client->perform(HelperCapability::paste);
            result.pasteFailures += ok ? 0 : 1;
        } else {
            ++result.hellos;
            const auto announcement = client->announcement();
            ok = announcement && *announcement == expected;
            result.helloFailures += ok ? 0 : 1;
        }
        result.latencies.push_back(
            std::chrono::duration<float, std::micro>(Clock::now() - start).count());
        if (!ok && result.firstFailure < 0) {
            result.firstFailure = i;
        }
    }
}

float percentile(std::vector<float>& values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                     values.end());
    return values[index];
}

void printMemory(const char* when, long pid) {
    if (pid <= 0) {
        return;
    }
    const Memory memory = memoryOf(pid);
    std::printf("helper memory %s: VmRSS %ld kB, VmHWM %ld kB\n", when, memory.rssKilobytes,
                memory.peakKilobytes);
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const long value = std::atol(argv[i + 1]);
        if (name == "--clients") {
            options.clients = static_cast<int>(value);
        } else if (name == "--calls") {
            options.calls = static_cast<int>(value);
        } else if (name == "--paste-every") {
            options.pasteEvery = static_cast<int>(value);
        } else if (name == "--helper-pid") {
            options.helperPid = value;
        } else {
            std::fprintf(stderr, "unknown option %s\n", name.c_str());
            return 2;
        }
    }

    // The announcement every hello must return, from a client of its own.
    std::optional<HelperAnnouncement> expected;
    {
        auto probe = std::make_shared<HelperXPCClient>(settings::appGroup, settings::teamIdentifier,
                                                       settings::identifierPrefix,
                                                       std::make_shared<BusXPCPlatform>());
        expected = probe->announcement();
    }
    if (!expected) {
        std::fprintf(stderr, "the helper does not answer\n");
        return 1;
    }
    printMemory("before", options.helperPid);

    std::vector<ClientResult> results(static_cast<std::size_t>(options.clients));
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    for (auto& result : results) {
        threads.emplace_back(runClient, std::cref(options), std::cref(*expected), std::ref(result),
                             std::ref(ready), std::ref(go));
    }
    while (ready.load() < options.clients) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto start = Clock::now();
    go = true;
    for (auto& thread : threads) {
        thread.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    int hellos = 0, pastes = 0, helloFailures = 0, pasteFailures = 0;
    std::vector<float> all;
    for (std::size_t i = 0; i < results.size(); ++i) {
        auto& r = results[i];
        hellos += r.hellos;
        pastes += r.pastes;
        helloFailures += r.helloFailures;
        pasteFailures += r.pasteFailures;
        std::printf("client %zu: %d hello (%d failed), %d paste (%d failed)", i, r.hellos,
                    r.helloFailures, r.pastes, r.pasteFailures);
        if (r.firstFailure >= 0) {
            std::printf(", first failure at call %d", r.firstFailure);
        }
        std::printf("\n");
        all.insert(all.end(), r.latencies.begin(), r.latencies.end());
    }
    const int total = hellos + pastes;
    std::printf("%d clients x %d calls: %d hello, %d paste in %.1f s (%.0f calls/s)\n",
                options.clients, options.calls, hellos, pastes, seconds, total / seconds);
    std::printf("failures: %d hello, %d paste\n", helloFailures, pasteFailures);
    std::printf("latency per call (us): p50 %.0f, p99 %.0f, p99.9 %.0f, max %.0f\n",
                percentile(all, 0.5), percentile(all, 0.99), percentile(all, 0.999),
                percentile(all, 1.0));
    printMemory("after", options.helperPid);
    return helloFailures + pasteFailures == 0 ? 0 : 1;
}
