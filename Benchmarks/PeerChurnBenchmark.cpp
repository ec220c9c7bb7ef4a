// Peer churn and oversized calls against a running helper (scripts/soak.sh starts one and runs
// this after the soak). Reports, from the helper's /proc status:
//   - its threads and memory before, while N peers arrive with one hello each, and 1 s and 3 s
//     after they all leave at once;
//   - its resident memory by kind of mapping (heap, other anonymous, file-backed) before, with
//     the peers, and 3 s after (PEER_CHURN_SMAPS=FILE keeps the whole smaps of that moment);
//   - how long a call of many MiB takes to be refused, the helper's peak memory after it, and the
//     slowest hello another client got meanwhile.
//
// Usage: PeerChurnBenchmark --helper-pid PID [--peers N] [--huge-mib M]
// Exit status 0 when every call got the answer it should, 1 otherwise.
#include "BusNames.h"
#include "BusXPCPlatform.h"
#include "HelperXPCClient.h"
#include "HelperXPCName.h"
#include "KestrioHelperSettings.h"
#include "ProcessStatus.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <systemd/sd-bus.h>
#include <thread>
#include <vector>

using namespace kestrio;
using Clock = std::chrono::steady_clock;

namespace {

using bench::Status;
using bench::statusOf;

// Resident memory by kind of mapping, from /proc/PID/smaps (kB).
struct Breakdown {
    long heap = 0;     // [heap]
    long anon = 0;     // other anonymous mappings: the C library's thread arenas, thread stacks
    long stacks = 0;   // of which: anonymous mappings of 8 MiB + guard, the usual thread stack
    long fileCode = 0; // file-backed, executable
    long fileData = 0; // file-backed, other (read-only data, relocations, .data)
    long dirty = 0;    // private dirty over all mappings
};

Breakdown breakdownOf(long pid) {
    Breakdown b;
    std::ifstream file("/proc/" + std::to_string(pid) + "/smaps");
    enum { heap, anon, file_code, file_data, other } kind = other;
    bool stack = false;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            line.find('-') < line.find(' ')) {
            unsigned long from = std::stoul(line.substr(0, line.find('-')), nullptr, 16);
            unsigned long to = std::stoul(line.substr(line.find('-') + 1), nullptr, 16);
            const std::string perms = line.substr(line.find(' ') + 1, 4);
            // fields: range perms offset dev inode [path]
            std::size_t pos = 0;
            for (int field = 0; field < 5 && pos != std::string::npos; ++field) {
                pos = line.find_first_not_of(' ', line.find(' ', pos));
            }
            const std::string path = pos == std::string::npos ? "" : line.substr(pos);
            stack = false;
            if (path == "[heap]") {
                kind = heap;
            } else if (path.empty()) {
                kind = anon;
                stack = to - from == (8ul << 20);
            } else if (path.starts_with("/")) {
                kind = perms[2] == 'x' ? file_code : file_data;
            } else {
                kind = other;
            }
        } else if (line.starts_with("Rss:")) {
            const long kb = std::stol(line.substr(4));
            switch (kind) {
            case heap:
                b.heap += kb;
                break;
            case anon:
                b.anon += kb;
                b.stacks += stack ? kb : 0;
                break;
            case file_code:
                b.fileCode += kb;
                break;
            case file_data:
                b.fileData += kb;
                break;
            default:
                break;
            }
        } else if (line.starts_with("Private_Dirty:")) {
            b.dirty += std::stol(line.substr(14));
        }
    }
    return b;
}

void print(const char* when, const Breakdown& b) {
    std::printf("%-34s heap %5ld  anon %5ld (stacks %4ld)  code %5ld  file data %5ld  "
                "private dirty %5ld kB\n",
                when, b.heap, b.anon, b.stacks, b.fileCode, b.fileData, b.dirty);
}

void print(const char* when, const Status& status) {
    std::printf("%-34s threads %3d  VmRSS %6.1f MB  VmHWM %6.1f MB\n", when, status.threads,
                status.rss / 1024.0, status.peak / 1024.0);
}

const std::string busName = BusNames::busName(HelperXPCName::service(settings::appGroup));

// A call of the helper's method whose payload is `payload`.
sd_bus_message* call(sd_bus* bus, const std::string& payload) {
    sd_bus_message* message = nullptr;
    sd_bus_message_new_method_call(bus, &message, busName.c_str(),
                                   BusNames::objectPath(busName).c_str(),
                                   BusNames::interfaceName(busName).c_str(), BusNames::method);
    sd_bus_message_append(message, "a{sv}", 1, "payload", "s", payload.c_str());
    return message;
}

} // namespace

int main(int argc, char** argv) {
    long pid = 0;
    int peers = 200;
    long hugeMiB = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--helper-pid") == 0) {
            pid = std::atol(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--peers") == 0) {
            peers = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--huge-mib") == 0) {
            hugeMiB = std::atol(argv[i + 1]);
        }
    }
    if (pid <= 0) {
        std::fprintf(stderr,
                     "usage: PeerChurnBenchmark --helper-pid PID [--peers N] [--huge-mib M]\n");
        return 2;
    }
    std::atomic<int> failures = 0;
    const std::string hello = "{\"kind\":\"hello\"}";
    print("before", statusOf(pid));
    const Breakdown idle = breakdownOf(pid);

    // N peers arrive, each with a hello, and are answered; then all leave at once.
    std::vector<sd_bus*> buses(static_cast<std::size_t>(peers), nullptr);
    std::vector<sd_bus_message*> replies(buses.size(), nullptr);
    std::atomic<bool> sampling = true;
    std::atomic<int> peakThreads = 0;
    std::thread sampler([&] {
        while (sampling) {
            peakThreads = std::max(peakThreads.load(), statusOf(pid).threads);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (auto& bus : buses) {
        if (sd_bus_open_user(&bus) < 0) {
            ++failures;
        }
    }
    std::vector<std::thread> callers;
    std::vector<double> waited(buses.size(), 0.0); // ms from the call to its answer
    for (std::size_t i = 0; i < buses.size(); ++i) {
        callers.emplace_back([&, i] {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_message* message = call(buses[i], hello);
            const auto start = Clock::now();
            if (sd_bus_call(buses[i], message, 5000000, &error, &replies[i]) < 0) {
                ++failures;
            }
            waited[i] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            sd_bus_error_free(&error);
            sd_bus_message_unref(message);
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    const Status arrived = statusOf(pid);
    const Breakdown busy = breakdownOf(pid);
    for (std::size_t i = 0; i < buses.size(); ++i) {
        sd_bus_message_unref(replies[i]);
        sd_bus_flush_close_unref(buses[i]);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Status second = statusOf(pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Status third = statusOf(pid);
    const Breakdown after = breakdownOf(pid);
    if (const char* keep = std::getenv("PEER_CHURN_SMAPS")) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
        std::ofstream(keep) << in.rdbuf();
    }
    sampling = false;
    sampler.join();
    std::sort(waited.begin(), waited.end());
    if (waited.empty()) {
        waited.push_back(0.0);
    }
    std::printf("%d peers: %d calls failed; most threads seen %d; each hello answered in (ms) "
                "p50 %.1f, p90 %.1f, max %.1f\n",
                peers, failures.load(), peakThreads.load(), waited[waited.size() / 2],
                waited[waited.size() * 9 / 10], waited.back());
    print("  all answered, before leaving", arrived);
    print("  1 s after they left", second);
    print("  3 s after they left", third);
    std::printf("resident memory by kind of mapping:\n");
    print("  before", idle);
    print("  all answered, before leaving", busy);
    print("  3 s after they left", after);

    // A huge call from one peer while another client says hello over and over.
    auto client = std::make_shared<HelperXPCClient>(settings::appGroup, settings::teamIdentifier,
                                                    settings::identifierPrefix,
                                                    std::make_shared<BusXPCPlatform>());
    if (!client->announcement()) {
        ++failures;
    }
    std::atomic<bool> calling = true;
    std::atomic<long long> slowestMicros = 0;
    std::atomic<int> hellos = 0;
    std::atomic<int> helloFailures = 0;
    std::thread other([&] {
        while (calling) {
            const auto start = Clock::now();
            if (!client->announcement()) {
                ++helloFailures;
            }
            ++hellos;
            const auto micros =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
            slowestMicros = std::max<long long>(slowestMicros, micros);
        }
    });
    sd_bus* bus = nullptr;
    sd_bus_open_user(&bus);
    const std::string huge = "{\"kind\":\"hello\",\"pad\":\"" +
                             std::string(static_cast<std::size_t>(hugeMiB) << 20, 'x') + "\"}";
    sd_bus_message* message = call(bus, huge);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const auto start = Clock::now();
    const int r = sd_bus_call(bus, message, 60000000, &error, &reply);
    const auto took = Clock::now() - start;
    calling = false;
    other.join();
    const bool refused = r < 0 && sd_bus_error_has_name(&error, SD_BUS_ERROR_LIMITS_EXCEEDED);
    if (!refused) {
        ++failures;
    }
    failures += helloFailures;
    std::printf("a %ld MiB call: %s after %.0f ms; meanwhile %d hellos of another client (%d "
                "failed), the slowest %.1f ms\n",
                hugeMiB, refused ? "refused" : (error.name ? error.name : "answered"),
                std::chrono::duration<double, std::milli>(took).count(), hellos.load(),
                helloFailures.load(), slowestMicros / 1000.0);
    print("  after it", statusOf(pid));
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(message);
    sd_bus_flush_close_unref(bus);
    std::printf("failures: %d\n", failures.load());
    return failures == 0 ? 0 : 1;
}
