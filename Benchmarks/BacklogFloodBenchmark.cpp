// A flood of calls that queue in the helper: on a private bus of its own, N peers (admitted with
// a hello each) send, while the helper is stopped, a slow paste and then M hellos each, which
// wait behind it. The helper is resumed and finds them all at once. Reports how the calls were
// answered, how long it took, the helper's peak memory (VmHWM), threads and CPU time (and the
// bus daemon's), then whether a new peer is answered after the flood and the helper's memory
// 3 s later.
//
// Usage: BacklogFloodBenchmark [--peers N] [--calls M] [--perform-ms D]   (200, 255, 1000)
// Exit status 0 when every paste was answered `true`, every hello announced or refused at once
// with LimitsExceeded, and the new peer was answered; 1 otherwise.
#include "BusNames.h"
#include "HelperMessage.h"
#include "HelperXPCName.h"
#include "ProcessStatus.h"
#include "Support/PrivateBus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kestrio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The activated helper has to own busName, which is derived from this fixed group; all calls go to
// that name's object path and interface.
const std::string appGroup = "group.com.example.Kestrio";
const std::string busName = BusNames::busName(HelperXPCName::service(appGroup));
const std::string objectPath = BusNames::objectPath(busName);
const std::string interface = BusNames::interfaceName(busName);

// Turns the encoded bytes into the string that is both sent as the payload and compared with the
// text of a reply.
std::string wire(const HelperMessage& message) {
    const auto bytes = HelperWireFormat::encode(message);
    return {bytes.begin(), bytes.end()};
}

using bench::Status;
using bench::statusOf;

// CPU seconds the process `pid` has used, all its threads together.
double cpuSeconds(long pid) {
    // The command name in stat may hold spaces or parentheses, so parsing starts after the last
    // ')'; the +2 skips ") ".
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // Adds utime and stime in clock ticks and divides them by _SC_CLK_TCK: 250 ticks at 100 per
    // second give 2.5 s. If the stream runs short, only the fields read are summed.
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i >= 12) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Builds a Send call without sending it, with one "payload" string in an a{sv}. The caller owns
// the message and must unref it.
sd_bus_message* envelope(sd_bus* bus, const std::string& payload) {
    sd_bus_message* message = nullptr;
    sd_bus_message_new_method_call(bus, &message, busName.c_str(), objectPath.c_str(),
                                   interface.c_str(), "Send");
    sd_bus_message_append(message, "a{sv}", 1, "payload", "s", payload.c_str());
    return message;
}

// What one call was answered with.
enum class Outcome { announced, pasted, refused, other, none };

// LimitsExceeded errors count as refused and all other errors as other. A success counts only if
// the first entry's string exactly equals one of the two expected texts; a non-string variant or
// any other text is other.
Outcome outcomeOf(sd_bus_message* reply) {
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        return sd_bus_message_is_method_error(reply, SD_BUS_ERROR_LIMITS_EXCEEDED)
                   ? Outcome::refused
                   : Outcome::other;
    }
    // Built once, on the first call. A helper announcing fields other than these counts as other.
    static const std::string announced = wire(HelperMessage::announce(
        {1, "9.8.7", {HelperCapability::paste}, {HelperCapability::paste}}));
    static const std::string pasted = wire(HelperMessage::response(HelperCapability::paste, true));
    const char* text = nullptr;
    if (sd_bus_message_enter_container(reply, 'a', "{sv}") > 0 &&
        sd_bus_message_enter_container(reply, 'e', "sv") > 0 &&
        sd_bus_message_skip(reply, "s") >= 0 && sd_bus_message_read(reply, "v", "s", &text) > 0) {
        if (text == announced) {
            return Outcome::announced;
        }
        if (text == pasted) {
            return Outcome::pasted;
        }
    }
    return Outcome::other;
}

// Owns one user-bus connection. hello is a blocking call. send queues asynchronous calls, and
// awaitAnswers drives the connection until each one has run its callback. Copying is deleted
// because the callbacks hold this pointer and the destructor closes the bus.
class Peer {
public:
    Peer() { sd_bus_open_user(&bus_); }
    ~Peer() { sd_bus_flush_close_unref(bus_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    Outcome hello() {
        sd_bus_message* call = envelope(bus_, wire(HelperMessage::hello()));
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // Waits 20 s, in microseconds. A NoReply error (a timeout) leaves the outcome as none.
        const int r = sd_bus_call(bus_, call, 20000000, &error, &reply);
        sd_bus_message_unref(call);
        Outcome outcome = Outcome::none;
        if (r >= 0) {
            outcome = outcomeOf(reply);
        } else if (sd_bus_error_has_name(&error, SD_BUS_ERROR_LIMITS_EXCEEDED)) {
            outcome = Outcome::refused;
        } else if (!sd_bus_error_has_name(&error, SD_BUS_ERROR_NO_REPLY)) {
            outcome = Outcome::other;
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return outcome;
    }

    // Writes a paste and then `hellos` hellos to the bus, each wanting its answer.
    void send(int hellos) {
        // Slot 0 is the paste and slots 1 to hellos are the hellos, so 255 hellos give 256 slots.
        outcomes_.assign(static_cast<std::size_t>(hellos) + 1, Outcome::none);
        slots_.assign(outcomes_.size(), nullptr);
        // Sized before any call is queued, because the addresses of its entries are passed as
        // userdata; a later resize could move them.
        contexts_.resize(outcomes_.size());
        for (std::size_t i = 0; i < outcomes_.size(); ++i) {
            contexts_[i] = {this, i};
            sd_bus_message* call =
                envelope(bus_, wire(i == 0 ? HelperMessage::request(HelperCapability::paste)
                                           : HelperMessage::hello()));
            // Each call may wait 120 s. The callback records the outcome at its index and counts
            // it as answered, and a timeout is recorded as none.
            sd_bus_call_async(
                bus_, &slots_[i], call,
                [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
                    auto* context = static_cast<Context*>(userdata);
                    context->peer->outcomes_[context->index] =
                        sd_bus_message_is_method_error(reply, SD_BUS_ERROR_NO_REPLY)
                            ? Outcome::none
                            : outcomeOf(reply);
                    ++context->peer->answered_;
                    return 1;
                },
                &contexts_[i], 120000000);
            sd_bus_message_unref(call);
        }
        // Writes out every queued call now, so the calls reach the bus while the helper is still
        // stopped.
        sd_bus_flush(bus_);
    }

    void awaitAnswers() {
        // sd_bus_process returns 0 when there is nothing to handle, and then the loop waits up to
        // 100 ms. The loop has no deadline of its own; it ends only when every call has an answer
        // or has timed out.
        while (answered_ < outcomes_.size()) {
            if (sd_bus_process(bus_, nullptr) == 0) {
                sd_bus_wait(bus_, 100000);
            }
        }
        for (auto* slot : slots_) {
            sd_bus_slot_unref(slot);
        }
        slots_.clear();
    }

    const std::vector<Outcome>& outcomes() const { return outcomes_; }

private:
    struct Context {
        Peer* peer = nullptr;
        std::size_t index = 0;
    };
    sd_bus* bus_ = nullptr;
    std::vector<Outcome> outcomes_;
    std::vector<sd_bus_slot*> slots_;
    std::vector<Context> contexts_;
    std::size_t answered_ = 0;
};

// Returns 0 when the name has no owner or the lookup fails; main treats that as a failure.
long helperPid() {
    sd_bus* bus = nullptr;
    sd_bus_open_user(&bus);
    sd_bus_message* reply = nullptr;
    std::uint32_t pid = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetConnectionUnixProcessID", nullptr, &reply,
                           "s", busName.c_str()) >= 0) {
        sd_bus_message_read(reply, "u", &pid);
    }
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return pid;
}

} // namespace

int main(int argc, char** argv) {
    int peers = 200;
    int calls = 255;
    int performMs = 1000;
    // Reads options in pairs. An unknown option is skipped together with its value, and a trailing
    // lone argument is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (option == "--peers") {
            peers = value;
        } else if (option == "--calls") {
            calls = value;
        } else if (option == "--perform-ms") {
            performMs = value;
        }
    }
    testing::TemporaryFolder folder;
    testing::PrivateBus bus(folder.path());
    // performMs becomes the last argument of the test helper's activation line.
    bus.activate(busName, std::string(TRANSPORT_TEST_HELPER) + " - " + std::to_string(performMs));

    // Admitted first, each with a hello of its own (one at a time: the bus lets only so many
    // connections wait for their authentication).
    std::vector<std::unique_ptr<Peer>> all;
    int admitted = 0;
    // Counts the peers whose hello came back as the expected announcement.
    for (int p = 0; p < peers; ++p) {
        all.push_back(std::make_unique<Peer>());
        admitted += all.back()->hello() == Outcome::announced;
    }
    const long pid = helperPid();
    if (pid <= 0 || admitted != peers) {
        std::printf("the helper did not answer the peers' first hellos (%d of %d)\n", admitted,
                    peers);
        return 1;
    }
    const Status idle = statusOf(pid);
    // Stopping the helper makes every call queue until it is resumed. The idle status is taken
    // just before this.
    kill(static_cast<pid_t>(pid), SIGSTOP);
    {
        // One thread per peer sends at the same time; each thread touches only its own Peer.
        std::vector<std::thread> senders;
        for (auto& peer : all) {
            senders.emplace_back([&peer, calls] { peer->send(calls); });
        }
        for (auto& sender : senders) {
            sender.join();
        }
    }
    // The CPU baselines are taken after the sends and before the resume, so only the work of
    // answering the flood is counted.
    const double cpuBefore = cpuSeconds(pid);
    const double daemonCpuBefore = cpuSeconds(bus.pid());
    const auto resumed = Clock::now();
    kill(static_cast<pid_t>(pid), SIGCONT);
    // The sampler polls the thread count every 5 ms. Only the sampler writes mostThreads, and it
    // is read after the join.
    std::atomic<bool> flooding = true;
    int mostThreads = 0;
    std::thread sampler([&] {
        while (flooding) {
            mostThreads = std::max(mostThreads, statusOf(pid).threads);
            std::this_thread::sleep_for(5ms);
        }
    });
    {
        std::vector<std::thread> waiters;
        for (auto& peer : all) {
            waiters.emplace_back([&peer] { peer->awaitAnswers(); });
        }
        for (auto& waiter : waiters) {
            waiter.join();
        }
    }
    // Measured from the resume to the last answer.
    const double seconds = std::chrono::duration<double>(Clock::now() - resumed).count();
    flooding = false;
    sampler.join();
    const Status flooded = statusOf(pid);
    const double cpu = cpuSeconds(pid) - cpuBefore;
    const double daemonCpu = cpuSeconds(bus.pid()) - daemonCpuBefore;

    // Indexed by the Outcome order: announced, pasted, refused, other, none.
    long counts[5] = {};
    long pastesRefused = 0;
    for (const auto& peer : all) {
        for (const Outcome outcome : peer->outcomes()) {
            ++counts[static_cast<int>(outcome)];
        }
        // outcomes()[0] is always the paste.
        pastesRefused += peer->outcomes()[0] == Outcome::refused;
    }
    // Closes every peer's connection before a fresh peer checks that the helper still answers.
    all.clear();
    const bool answered = Peer().hello() == Outcome::announced;
    std::this_thread::sleep_for(3s);
    const Status after = statusOf(pid);

    std::printf("flood: %d peers x (1 paste + %d hellos), paste %d ms, sent while the helper was "
                "stopped\n",
                peers, calls, performMs);
    std::printf("  answered in %.1f s: %ld pasted, %ld announced, %ld refused (LimitsExceeded; "
                "%ld of them pastes), %ld other, %ld no reply\n",
                seconds, counts[static_cast<int>(Outcome::pasted)],
                counts[static_cast<int>(Outcome::announced)],
                counts[static_cast<int>(Outcome::refused)], pastesRefused,
                counts[static_cast<int>(Outcome::other)], counts[static_cast<int>(Outcome::none)]);
    std::printf("  helper VmRSS %.1f MB before, VmHWM %.1f MB, at most %d threads (%d before), "
                "%.1f s of CPU (the bus daemon %.1f s)\n",
                idle.rss / 1000.0, flooded.peak / 1000.0, mostThreads, idle.threads, cpu,
                daemonCpu);
    std::printf("  a new peer after the flood: %s; 3 s later VmRSS %.1f MB, %d threads\n",
                answered ? "answered" : "NOT ANSWERED", after.rss / 1000.0, after.threads);
    // Refused hellos are allowed. Every other call must have been pasted or announced, and the
    // fresh peer must have been answered.
    const bool ok = counts[static_cast<int>(Outcome::other)] == 0 &&
                    counts[static_cast<int>(Outcome::none)] == 0 &&
                    counts[static_cast<int>(Outcome::pasted)] == peers && answered;
    // The helper is killed whatever the result.
    kill(static_cast<pid_t>(pid), SIGKILL);
    return ok ? 0 : 1;
}
