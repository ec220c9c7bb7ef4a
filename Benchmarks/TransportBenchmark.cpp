// Warm round trips of HelperXPCClient::announcement() against a bare bus echo call, on one
// private bus in one run: latency percentiles, then four clients at once.
// Run pinned to one CPU for stable figures: taskset -c 0 TransportBenchmark [COUNT]. The bare
// echo is the anchor: both run on the same private bus in the same run, and the ratios are printed.
#include "BusXPCPlatform.h"
#include "HelperXPCClient.h"
#include "Support/PrivateBus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <systemd/sd-bus.h>
#include <thread>
#include <time.h>
#include <vector>

using namespace std::chrono;
using namespace kestrio;

namespace {

const std::string appGroup = "group.com.example.Kestrio";
const std::string helloText = "{\"kind\":\"hello\"}\n";

// One round trip of the anchor: a call carrying the same envelope, answered on the service's
// bus thread.
class Echo {
public:
    Echo() { sd_bus_open_user(&bus_); }
    ~Echo() { sd_bus_flush_close_unref(bus_); }
    bool call() {
        sd_bus_message* message = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_message_new_method_call(bus_, &message, "org.example.Echo", "/org/example/Echo",
                                       "org.example.Echo", "Echo");
        sd_bus_message_append(message, "a{sv}", 1, "payload", "s", helloText.c_str());
        const int r = sd_bus_call(bus_, message, 2000000, nullptr, &reply);
        sd_bus_message_unref(message);
        sd_bus_message_unref(reply);
        return r >= 0;
    }

private:
    sd_bus* bus_ = nullptr;
};

// Nanoseconds a process has run on a CPU, all its threads together.
double processCpuNanos(pid_t pid) {
    double total = 0;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream stat(task.path() / "schedstat");
        double nanos = 0;
        if (stat >> nanos) {
            total += nanos;
        }
    }
    return total;
}

double threadCpuNanos() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// The process that owns `name` on the session bus.
pid_t ownerOf(const std::string& name) {
    sd_bus* bus = nullptr;
    sd_bus_creds* creds = nullptr;
    pid_t pid = -1;
    if (sd_bus_open_user(&bus) >= 0 &&
        sd_bus_get_name_creds(bus, name.c_str(), SD_BUS_CREDS_PID, &creds) >= 0) {
        sd_bus_creds_get_pid(creds, &pid);
    }
    sd_bus_creds_unref(creds);
    sd_bus_flush_close_unref(bus);
    return pid;
}

struct CpuPerCall {
    double caller = 0, service = 0, daemon = 0;
};

// CPU per round trip of each process taking part, in microseconds, over `count` calls of one
// caller on each side, in alternating blocks so that both meet the same machine.
std::pair<CpuPerCall, CpuPerCall> cpuPerCall(const std::function<bool()> (&roundTrips)[2],
                                             const pid_t (&services)[2], pid_t daemon, int count) {
    constexpr int block = 100;
    CpuPerCall nanos[2];
    for (int done = 0; done < count; done += block) {
        for (int side = 0; side < 2; ++side) {
            const double caller0 = threadCpuNanos();
            const double service0 = processCpuNanos(services[side]);
            const double daemon0 = processCpuNanos(daemon);
            for (int i = 0; i < block; ++i) {
                roundTrips[side]();
            }
            nanos[side].caller += threadCpuNanos() - caller0;
            nanos[side].service += processCpuNanos(services[side]) - service0;
            nanos[side].daemon += processCpuNanos(daemon) - daemon0;
        }
    }
    const double calls = (count + block - 1) / block * block;
    std::pair<CpuPerCall, CpuPerCall> micros;
    for (auto [from, to] : {std::pair{&nanos[0], &micros.first}, {&nanos[1], &micros.second}}) {
        *to = {from->caller / calls / 1000, from->service / calls / 1000,
               from->daemon / calls / 1000};
    }
    return micros;
}

struct Latency {
    double p50, p99;
};

Latency percentiles(std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

// `count` round trips of each, interleaved one by one, so that both meet the same machine.
std::pair<Latency, Latency> measure(const std::function<bool()>& first,
                                    const std::function<bool()>& second, int count) {
    std::vector<double> micros[2];
    for (int i = 0; i < count; ++i) {
        int side = 0;
        for (const auto* roundTrip : {&first, &second}) {
            const auto start = steady_clock::now();
            if (!(*roundTrip)()) {
                std::fprintf(stderr, "a round trip failed\n");
                std::exit(1);
            }
            micros[side++].push_back(
                duration<double, std::micro>(steady_clock::now() - start).count());
        }
    }
    return {percentiles(micros[0]), percentiles(micros[1])};
}

// Calls of each of `clients` threads, each with its own connection, for `span`.
std::vector<long> calls(const std::vector<std::function<bool()>>& trips, milliseconds span) {
    std::vector<long> counts(trips.size(), 0);
    std::atomic<bool> go = false;
    std::vector<std::thread> threads;
    const auto end = steady_clock::now() + span;
    for (std::size_t i = 0; i < trips.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go) {
                std::this_thread::yield();
            }
            while (steady_clock::now() < end) {
                counts[i] += trips[i]() ? 1 : 0;
            }
        });
    }
    go = true;
    for (auto& thread : threads) {
        thread.join();
    }
    return counts;
}

// Calls per second of each of `clients` threads of both kinds, in alternating slices of
// `slice`, `rounds` of each.
std::pair<std::vector<double>, std::vector<double>>
throughput(int clients, milliseconds slice, int rounds,
           const std::function<std::function<bool()>()>& makeFirst,
           const std::function<std::function<bool()>()>& makeSecond) {
    std::vector<std::function<bool()>> trips[2];
    for (int i = 0; i < clients; ++i) {
        trips[0].push_back(makeFirst());
        trips[0].back()(); // warm: connect, and start the service
        trips[1].push_back(makeSecond());
        trips[1].back()();
    }
    std::vector<long> totals[2] = {std::vector<long>(clients, 0), std::vector<long>(clients, 0)};
    for (int round = 0; round < rounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            const auto counts = calls(trips[side], slice);
            for (int i = 0; i < clients; ++i) {
                totals[side][i] += counts[i];
            }
        }
    }
    std::pair<std::vector<double>, std::vector<double>> perSecond;
    const double seconds = duration<double>(slice).count() * rounds;
    for (int i = 0; i < clients; ++i) {
        perSecond.first.push_back(static_cast<double>(totals[0][i]) / seconds);
        perSecond.second.push_back(static_cast<double>(totals[1][i]) / seconds);
    }
    return perSecond;
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
    testing::TemporaryFolder folder;
    testing::PrivateBus bus(folder.path());
    bus.activate("group.com.example.Kestrio.helper", std::string(TRANSPORT_TEST_HELPER) + " -");
    bus.activate("org.example.Echo", BARE_ECHO_SERVICE);

    auto platform = std::make_shared<BusXPCPlatform>();
    const auto makeClientTrip = [&] {
        auto client =
            std::make_shared<HelperXPCClient>(appGroup, "ABCDE12345", "com.example", platform);
        return std::function<bool()>([client] { return client->announcement().has_value(); });
    };
    const auto makeEchoTrip = [] {
        auto echo = std::make_shared<Echo>();
        return std::function<bool()>([echo] { return echo->call(); });
    };

    auto clientTrip = makeClientTrip();
    auto echoTrip = makeEchoTrip();
    measure(clientTrip, echoTrip, 500); // warm both sides
    const auto [client, echo] = measure(clientTrip, echoTrip, count);
    std::printf("round trips, %d each, interleaved (microseconds)\n", count);
    std::printf("  HelperXPCClient.announcement  p50 %7.1f  p99 %7.1f\n", client.p50, client.p99);
    std::printf("  bare bus echo                 p50 %7.1f  p99 %7.1f\n", echo.p50, echo.p99);
    std::printf("  ratio                         p50 %7.2f  p99 %7.2f\n", client.p50 / echo.p50,
                client.p99 / echo.p99);

    const pid_t helperPid = ownerOf("group.com.example.Kestrio.helper");
    const pid_t echoPid = ownerOf("org.example.Echo");
    std::printf("CPU per round trip, one caller, %d calls each, alternating blocks "
                "(microseconds)\n"
                "                                caller  service  bus daemon   total\n",
                count);
    const auto [clientCpu, echoCpu] =
        cpuPerCall({clientTrip, echoTrip}, {helperPid, echoPid}, bus.pid(), count);
    for (const auto& [label, cpu] : {std::pair{"HelperXPCClient.announcement", clientCpu},
                                     std::pair{"bare bus echo", echoCpu}}) {
        std::printf("  %-28s %7.1f  %7.1f  %10.1f  %6.1f\n", label, cpu.caller, cpu.service,
                    cpu.daemon, cpu.caller + cpu.service + cpu.daemon);
    }

    const auto [clients, echoes] =
        throughput(4, milliseconds(200), 15, makeClientTrip, makeEchoTrip);
    double clientTotal = 0;
    double echoTotal = 0;
    std::printf(
        "four clients at once, calls per second of each (alternating slices of 0.2 s, 3 s each)\n"
        "  HelperXPCClient:");
    for (double rate : clients) {
        std::printf(" %8.0f", rate);
        clientTotal += rate;
    }
    std::printf("\n  bare bus echo:  ");
    for (double rate : echoes) {
        std::printf(" %8.0f", rate);
        echoTotal += rate;
    }
    std::printf("\n  total %0.f vs %0.f, ratio %.2f\n", clientTotal, echoTotal,
                clientTotal / echoTotal);
    const double slowest = *std::min_element(clients.begin(), clients.end());
    std::printf("  slowest client vs the echo's mean, ratio %.2f\n",
                slowest / (echoTotal / static_cast<double>(echoes.size())));
    std::printf("goals: p50 ratio <= 1.25, p99 ratio <= 1.5, each client >= 0.8\n");
    return 0;
}
