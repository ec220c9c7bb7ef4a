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
#include <functional>
#include <systemd/sd-bus.h>
#include <thread>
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

struct Latency {
    double p50, p99;
};

Latency measure(const std::function<bool()>& roundTrip, int count) {
    std::vector<double> micros;
    micros.reserve(count);
    for (int i = 0; i < count; ++i) {
        const auto start = steady_clock::now();
        if (!roundTrip()) {
            std::fprintf(stderr, "a round trip failed\n");
            std::exit(1);
        }
        micros.push_back(duration<double, std::micro>(steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

// Calls per second of each of `clients` threads, each with its own connection, for `span`.
std::vector<double> throughput(int clients, seconds span,
                               const std::function<std::function<bool()>()>& makeRoundTrip) {
    std::vector<std::function<bool()>> trips;
    for (int i = 0; i < clients; ++i) {
        trips.push_back(makeRoundTrip());
        trips.back()(); // warm: connect, and start the service
    }
    std::vector<long> counts(clients, 0);
    std::atomic<bool> go = false;
    std::vector<std::thread> threads;
    const auto end = steady_clock::now() + span;
    for (int i = 0; i < clients; ++i) {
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
    std::vector<double> perSecond;
    for (long count : counts) {
        perSecond.push_back(static_cast<double>(count) / static_cast<double>(span.count()));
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
    measure(clientTrip, 500); // warm both sides
    measure(echoTrip, 500);
    const Latency client = measure(clientTrip, count);
    const Latency echo = measure(echoTrip, count);
    std::printf("round trips, %d each (microseconds)\n", count);
    std::printf("  HelperXPCClient.announcement  p50 %7.1f  p99 %7.1f\n", client.p50, client.p99);
    std::printf("  bare bus echo                 p50 %7.1f  p99 %7.1f\n", echo.p50, echo.p99);
    std::printf("  ratio                         p50 %7.2f  p99 %7.2f\n", client.p50 / echo.p50,
                client.p99 / echo.p99);

    const auto clients = throughput(4, seconds(3), makeClientTrip);
    const auto echoes = throughput(4, seconds(3), makeEchoTrip);
    double clientTotal = 0;
    double echoTotal = 0;
    std::printf("four clients at once, calls per second of each\n  HelperXPCClient:");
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
