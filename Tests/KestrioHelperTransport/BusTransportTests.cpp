#include "BusLoop.h"
#include "BusNames.h"
#include "BusXPCPlatform.h"
#include "HelperEnvelope.h"
#include "HelperXPCClient.h"
#include "HelperXPCName.h"
#include "Support/ContractPrinters.h"
#include "Support/FileLines.h"
#include "Support/PrivateBus.h"
#include "Support/VirtualDisplay.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <systemd/sd-bus.h>
#include <thread>

namespace kestrio {
namespace {

using namespace std::chrono_literals;
using testing::PrivateBus;
using testing::TemporaryFolder;

const std::string appGroup = "group.com.example.Kestrio";
const std::string busName = BusNames::busName(HelperXPCName::service(appGroup));
const std::string objectPath = BusNames::objectPath(busName);
const std::string interface = BusNames::interfaceName(busName);
constexpr auto paste = HelperCapability::paste;

std::string wire(const HelperMessage& message) {
    const auto bytes = HelperWireFormat::encode(message);
    return {bytes.begin(), bytes.end()};
}

// One value of a hand-made envelope: a string, an int32 (a value of a kind the helper does not
// read) or a uint64.
using Value = std::variant<std::string, int, std::uint64_t>;

// A deadline as the client writes it: the monotonic clock's nanoseconds.
std::uint64_t deadlineIn(std::chrono::steady_clock::duration left) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            (std::chrono::steady_clock::now() + left).time_since_epoch())
            .count());
}

// A bare bus connection of the test's own, for messages the client would never send.
class RawBus {
public:
    RawBus() {
        if (sd_bus_open_user(&bus_) < 0) {
            throw std::runtime_error("cannot open the test bus");
        }
    }
    ~RawBus() { sd_bus_flush_close_unref(bus_); }
    RawBus(const RawBus&) = delete;
    RawBus& operator=(const RawBus&) = delete;

    sd_bus_message* call(const std::map<std::string, Value>& values) {
        sd_bus_message* message = nullptr;
        sd_bus_message_new_method_call(bus_, &message, busName.c_str(), objectPath.c_str(),
                                       interface.c_str(), "Send");
        sd_bus_message_open_container(message, 'a', "{sv}");
        for (const auto& [key, value] : values) {
            if (const auto* text = std::get_if<std::string>(&value)) {
                sd_bus_message_append(message, "{sv}", key.c_str(), "s", text->c_str());
            } else if (const auto* number = std::get_if<std::uint64_t>(&value)) {
                sd_bus_message_append(message, "{sv}", key.c_str(), "t", *number);
            } else {
                sd_bus_message_append(message, "{sv}", key.c_str(), "i", std::get<int>(value));
            }
        }
        sd_bus_message_close_container(message);
        return message;
    }

    /// Sends each message and waits for every answer, up to `timeout`. Each result is the reply's
    /// payload, "error:NAME" for an error, or "no reply" when the timeout passed.
    /// `sent`, when given, runs once every message has been written to the bus.
    std::vector<std::string> exchange(std::vector<sd_bus_message*> messages,
                                      std::chrono::milliseconds timeout = 1500ms,
                                      const std::function<void()>& sent = {}) {
        struct Slot {
            std::string result = "no reply";
            bool done = false;
        };
        std::vector<Slot> slots(messages.size());
        std::vector<sd_bus_slot*> handles(messages.size(), nullptr);
        for (std::size_t i = 0; i < messages.size(); ++i) {
            sd_bus_call_async(
                bus_, &handles[i], messages[i],
                [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
                    auto* slot = static_cast<Slot*>(userdata);
                    slot->done = true;
                    if (sd_bus_message_is_method_error(reply, nullptr)) {
                        const sd_bus_error* error = sd_bus_message_get_error(reply);
                        slot->result = error->name;
                        if (slot->result == SD_BUS_ERROR_NO_REPLY) {
                            slot->result = "no reply";
                        } else {
                            slot->result = "error:" + slot->result;
                        }
                        return 1;
                    }
                    XPCDictionary dictionary;
                    sd_bus_message_enter_container(reply, 'a', "{sv}");
                    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
                        const char* key = nullptr;
                        const char* text = nullptr;
                        sd_bus_message_read(reply, "s", &key);
                        sd_bus_message_read(reply, "v", "s", &text);
                        dictionary.setString(key, text);
                        sd_bus_message_exit_container(reply);
                    }
                    slot->result = dictionary.values().size() == 1
                                       ? dictionary.string("payload").value_or("no payload")
                                       : "other keys in the reply";
                    return 1;
                },
                &slots[i], std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
            sd_bus_message_unref(messages[i]);
        }
        if (sent) {
            sd_bus_flush(bus_);
            sent();
        }
        const auto finished = [&slots] {
            return std::all_of(slots.begin(), slots.end(), [](const Slot& s) { return s.done; });
        };
        while (!finished()) {
            if (sd_bus_process(bus_, nullptr) == 0) {
                sd_bus_wait(bus_, 100000);
            }
        }
        std::vector<std::string> results;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            sd_bus_slot_unref(handles[i]);
            results.push_back(slots[i].result);
        }
        return results;
    }

    /// Sends without waiting for the reply; with `expectReply` false, without asking for one.
    void post(sd_bus_message* message, bool expectReply = false) {
        // Without a place for the cookie the bus library marks the call as wanting no reply.
        std::uint64_t cookie = 0;
        sd_bus_message_set_expect_reply(message, expectReply);
        sd_bus_send(bus_, message, expectReply ? &cookie : nullptr);
        sd_bus_message_unref(message);
        sd_bus_flush(bus_);
    }

    sd_bus* bus() { return bus_; }

private:
    sd_bus* bus_ = nullptr;
};

class BusTransport : public ::testing::Test {
protected:
    // With `turns`, the helper performs one paste at a time across all its peers.
    void startBus(int performDelayMs = 0, bool anyUser = false, bool turns = false) {
        bus_ = std::make_unique<PrivateBus>(folder_.path(), anyUser);
        bus_->activate(busName, std::string(TRANSPORT_TEST_HELPER) + " " + log_.string() + " " +
                                    std::to_string(performDelayMs) + (turns ? " -1 turns" : ""));
    }
    void TearDown() override {
        // Stop every helper this test started before its bus goes.
        for (const auto& line : logLines()) {
            const auto pid = std::stoi(line.substr(line.rfind(' ') + 1));
            kill(pid, SIGKILL);
        }
    }

    std::vector<std::string> logLines() { return testing::fileLines(log_); }
    std::vector<std::string> calls() {
        std::vector<std::string> names;
        for (const auto& line : logLines()) {
            names.push_back(line.substr(0, line.find(' ')));
        }
        return names;
    }
    long count(const std::string& name) {
        const auto names = calls();
        return std::count(names.begin(), names.end(), name);
    }
    /// Waits until the helper has noted `name` `times` times; false when it has not within 20 s.
    bool awaitCalls(const std::string& name, long times) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (count(name) < times) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::shared_ptr<HelperXPCClient> makeClient() {
        return std::make_shared<HelperXPCClient>(appGroup, "ABCDE12345", "com.example",
                                                 std::make_shared<BusXPCPlatform>());
    }

    TemporaryFolder folder_;
    std::filesystem::path log_ = folder_.path() / "calls.log";
    std::unique_ptr<PrivateBus> bus_;
};

const HelperAnnouncement helperAnnouncement{1, "9.8.7", {paste}, {paste}};

TEST_F(BusTransport, ClientStartsTheHelperAndGetsAnswers) {
    startBus();
    auto client = makeClient();
    EXPECT_EQ(client->announcement(), helperAnnouncement);
    EXPECT_TRUE(client->perform(paste));
    EXPECT_TRUE(client->perform(paste));
    EXPECT_EQ(calls(), (std::vector<std::string>{"announce", "perform", "performed", "perform",
                                                 "performed"}));
}

TEST_F(BusTransport, MessagesThatGetNoAnswerGetNoReplyAtAll) {
    startBus();
    RawBus raw;
    // Start the helper first so that every message below reaches a running listener.
    ASSERT_EQ(raw.exchange({raw.call({{"payload", wire(HelperMessage::hello())}})}),
              std::vector<std::string>{wire(HelperMessage::announce(helperAnnouncement))});

    sd_bus_message* otherSignature = nullptr;
    sd_bus_message_new_method_call(raw.bus(), &otherSignature, busName.c_str(), objectPath.c_str(),
                                   interface.c_str(), "Send");
    sd_bus_message_append(otherSignature, "s", wire(HelperMessage::hello()).c_str());

    const auto results = raw.exchange({
        raw.call({}),
        raw.call({{"payload", 5}}),
        raw.call({{"payload", "not a message"}}),
        raw.call({{"Payload", wire(HelperMessage::hello())}}),
        raw.call({{"payload", wire(HelperMessage::announce(helperAnnouncement))}}),
        raw.call({{"payload", wire(HelperMessage::response(paste, true))}}),
        otherSignature,
    });
    for (const auto& result : results) {
        EXPECT_EQ(result, "no reply");
    }
    EXPECT_EQ(calls(), std::vector<std::string>{"announce"});
}

TEST_F(BusTransport, TheNoReplyFlagPerformsNothing) {
    startBus();
    RawBus raw;
    raw.post(raw.call({{"payload", wire(HelperMessage::request(paste))}}));
    // The same peer's next message is handled after the first one.
    EXPECT_EQ(raw.exchange({raw.call({{"payload", wire(HelperMessage::hello())}})}),
              std::vector<std::string>{wire(HelperMessage::announce(helperAnnouncement))});
    EXPECT_EQ(calls(), std::vector<std::string>{"announce"});
}

TEST_F(BusTransport, OtherKeysAreIgnoredAndOnePeersMessagesAreAnsweredInOrder) {
    startBus();
    RawBus raw;
    std::vector<sd_bus_message*> messages;
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        const bool hello = i % 3 == 0;
        messages.push_back(raw.call(
            {{"payload", wire(hello ? HelperMessage::hello() : HelperMessage::request(paste))},
             {"extra", i},
             {"note", "ignored"}}));
        expected.push_back(wire(hello ? HelperMessage::announce(helperAnnouncement)
                                      : HelperMessage::response(paste, true)));
    }
    EXPECT_EQ(raw.exchange(messages), expected);
    auto names = calls();
    std::vector<std::string> order;
    for (const auto& name : names) {
        if (name != "performed") {
            order.push_back(name);
        }
    }
    std::vector<std::string> expectedOrder;
    for (int i = 0; i < 20; ++i) {
        expectedOrder.push_back(i % 3 == 0 ? "announce" : "perform");
    }
    EXPECT_EQ(order, expectedOrder);
}

TEST_F(BusTransport, SeveralPeersAreServedAtOnce) {
    startBus(/*performDelayMs=*/200);
    std::vector<std::thread> peers;
    std::atomic<int> accepted = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
        peers.emplace_back([this, &accepted] {
            auto client = makeClient();
            for (int j = 0; j < 3; ++j) {
                accepted += client->perform(paste) ? 1 : 0;
            }
        });
    }
    for (auto& peer : peers) {
        peer.join();
    }
    EXPECT_EQ(accepted, 12);
    // Served one at a time, twelve performs of 200 ms would take 2.4 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
}

TEST_F(BusTransport, ThreadsSharingOneClientEachGetTheirReplyWithoutWaitingOutTheTimeout) {
    // Callers on several threads read the one connection's bus in turn: a reply read by one
    // of them for another must reach the other at once, not when its wait runs out.
    startBus();
    auto client = makeClient();
    ASSERT_EQ(client->announcement(), helperAnnouncement);
    std::atomic<int> answered = 0;
    std::atomic<long long> slowestMs = 0;
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            for (int j = 0; j < 250; ++j) {
                const auto start = std::chrono::steady_clock::now();
                answered += client->announcement() == helperAnnouncement ? 1 : 0;
                const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count();
                long long seen = slowestMs;
                while (ms > seen && !slowestMs.compare_exchange_weak(seen, ms)) {
                }
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(answered, 2000);
    // A reply that reached its caller only when the wait ran out took the whole two seconds.
    EXPECT_LT(slowestMs, 2000);
}

TEST_F(BusTransport, AHelperThatDoesNotAnswerInTimeCostsOneTryOfTwoSeconds) {
    startBus(/*performDelayMs=*/3000);
    auto client = makeClient();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->perform(paste));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 2s);
    EXPECT_LT(waited, 3s);
    EXPECT_EQ(calls(), std::vector<std::string>{"perform"});
}

TEST_F(BusTransport, APasteWhoseHelperDiedUnderItIsNotSentAgain) {
    startBus(/*performDelayMs=*/500);
    auto client = makeClient();
    EXPECT_EQ(client->announcement(), helperAnnouncement);
    const int firstPid = std::stoi(logLines()[0].substr(logLines()[0].rfind(' ') + 1));

    std::thread killer([this, firstPid] {
        while (calls().size() < 2) {
            std::this_thread::sleep_for(10ms);
        }
        kill(firstPid, SIGKILL);
    });
    // Killed while performing: it may have typed, so the paste is reported false and not sent
    // again to a helper started anew, which would type it a second time.
    EXPECT_FALSE(client->perform(paste));
    killer.join();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls(), (std::vector<std::string>{"announce", "perform"}));

    // The next paste starts a new helper.
    EXPECT_TRUE(client->perform(paste));
    const auto lines = logLines();
    const int lastPid = std::stoi(lines.back().substr(lines.back().rfind(' ') + 1));
    EXPECT_NE(lastPid, firstPid);
    EXPECT_EQ(count("perform"), 2);
}

TEST_F(BusTransport, APasteCancelledWhileTheHelperPerformsIsPerformedAtMostOnce) {
    startBus(/*performDelayMs=*/300);
    for (int i = 0; i < 3; ++i) {
        auto client = makeClient();
        std::atomic<bool> pasted = true;
        std::thread paster([&] { pasted = client->perform(paste); });
        ASSERT_TRUE(awaitCalls("perform", i + 1));
        client->disconnect();
        paster.join();
        EXPECT_FALSE(pasted);
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count("perform"), 3);
    EXPECT_EQ(count("performed"), 3);
}

TEST_F(BusTransport, APasteCancelledWhileTheHelperIsStoppedIsNeverPerformed) {
    startBus();
    auto client = makeClient();
    EXPECT_EQ(client->announcement(), helperAnnouncement);
    const int pid = std::stoi(logLines()[0].substr(logLines()[0].rfind(' ') + 1));
    for (int i = 0; i < 3; ++i) {
        kill(pid, SIGSTOP);
        std::atomic<bool> pasted = true;
        std::thread paster([&] { pasted = client->perform(paste); });
        std::this_thread::sleep_for(20ms);
        client->disconnect();
        // Resumed while the caller may still be waiting.
        std::this_thread::sleep_for(500ms);
        kill(pid, SIGCONT);
        paster.join();
        EXPECT_FALSE(pasted);
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count("perform"), 0) << "the cancelled pastes left with their connections";
    EXPECT_TRUE(client->perform(paste));
    EXPECT_EQ(count("perform"), 1);
}

TEST_F(BusTransport, APasteTheBusCouldNotDeliverIsSentAgainAndPerformedOnce) {
    // The first start of the helper fails before it owns the name: the bus answers the call
    // with an error of its own, and the client tries once more.
    bus_ = std::make_unique<PrivateBus>(folder_.path());
    const auto mark = folder_.path() / "started-once";
    bus_->activate(busName, "/bin/sh -c 'if [ -e " + mark.string() + " ]; then exec " +
                                TRANSPORT_TEST_HELPER + " " + log_.string() + " 0; fi; touch " +
                                mark.string() + "; exit 3'");
    auto client = makeClient();
    EXPECT_TRUE(client->perform(paste));
    EXPECT_TRUE(std::filesystem::exists(mark));
    EXPECT_EQ(calls(), (std::vector<std::string>{"perform", "performed"}));
}

// A pids cgroup (version 1, as a root test finds it here) that holds one process at the number of
// tasks it has: it can make no thread more. Gone, the process moved back, when the test ends.
class ThreadLimit {
public:
    explicit ThreadLimit(pid_t pid) {
        const std::filesystem::path root = "/sys/fs/cgroup/pids";
        std::error_code error;
        path_ = root / ("kestrio-" + std::to_string(getpid()));
        if (!std::filesystem::exists(root / "cgroup.procs") ||
            !std::filesystem::create_directory(path_, error)) {
            path_.clear();
            return;
        }
        const auto tasks = std::distance(
            std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"),
            std::filesystem::directory_iterator());
        std::ofstream(path_ / "pids.max") << tasks << std::flush;
        std::ofstream procs(path_ / "cgroup.procs");
        procs << pid << std::flush;
        pid_ = procs ? pid : -1;
    }
    ~ThreadLimit() {
        if (pid_ > 0) {
            std::ofstream("/sys/fs/cgroup/pids/cgroup.procs") << pid_ << std::flush;
        }
        if (!path_.empty()) {
            rmdir(path_.c_str());
        }
    }
    bool holds() const { return pid_ > 0; }

private:
    std::filesystem::path path_;
    pid_t pid_ = -1;
};

TEST_F(BusTransport, AHelperThatCanMakeNoThreadStillAnswersEveryCallInTime) {
    // Each paste takes long enough that the bus thread hands the calls behind it on.
    startBus(/*performDelayMs=*/30);
    EXPECT_EQ(makeClient()->announcement(), helperAnnouncement);
    const int pid = std::stoi(logLines()[0].substr(logLines()[0].rfind(' ') + 1));
    // The pool's threads end once idle; the helper then has only its bus thread and standby.
    std::this_thread::sleep_for(2500ms);
    ThreadLimit limit(pid);
    if (!limit.holds()) {
        GTEST_SKIP() << "no pids cgroup to put the helper in";
    }
    std::atomic<int> accepted = 0;
    std::atomic<long> slowestMs = 0;
    std::vector<std::thread> callers;
    for (int i = 0; i < 10; ++i) {
        callers.emplace_back([&] {
            auto client = makeClient();
            for (int j = 0; j < 10; ++j) {
                const auto start = std::chrono::steady_clock::now();
                accepted += client->perform(paste) ? 1 : 0;
                const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
                long seen = slowestMs;
                while (ms > seen && !slowestMs.compare_exchange_weak(seen, ms)) {
                }
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(accepted, 100) << "slowest " << slowestMs << " ms";
    EXPECT_EQ(count("performed"), accepted.load());
    EXPECT_EQ(kill(pid, 0), 0) << "the helper lives on";
}

TEST_F(BusTransport, AClientThatCanMakeNoThreadStillHearsItsReply) {
    startBus();
    // A client's platform: its main loop is never run.
    auto platform = std::make_shared<BusXPCPlatform>();
    auto connection = platform->createMachService(
        HelperXPCName::service(appGroup),
        DispatchQueue::create("client events", DispatchQueue::Kind::serial), 0);
    connection->resume();
    XPCDictionary hello;
    HelperEnvelope::put(HelperMessage::hello(), hello);
    ASSERT_TRUE(connection->sendMessageWithReplySync(hello, nullptr, 5s).has_value());
    // The pool's threads end once idle; then this process is held at the threads it has.
    const auto idleBy = std::chrono::steady_clock::now() + 10s;
    while (DispatchQueue::poolThreads() > 0 && std::chrono::steady_clock::now() < idleBy) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(DispatchQueue::poolThreads(), 0);
    ThreadLimit limit(getpid());
    if (!limit.holds()) {
        GTEST_SKIP() << "no pids cgroup to put the test in";
    }
    auto heard = std::make_shared<std::atomic<bool>>(false);
    connection->sendMessageWithReply(
        hello, DispatchQueue::create("client replies", DispatchQueue::Kind::concurrent),
        [heard](const XPCEvent& reply) { *heard = std::holds_alternative<XPCDictionary>(reply); });
    for (int i = 0; i < 300 && !*heard; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(*heard) << "the reply was left for a loop that never runs";
    connection->cancel();
}

TEST_F(BusTransport, CallsCarryingDescriptorsNeverReachTheHelper) {
    startBus();
    EXPECT_EQ(makeClient()->announcement(), helperAnnouncement);
    const int pid = std::stoi(logLines()[0].substr(logLines()[0].rfind(' ') + 1));
    const auto descriptors = [pid] {
        const auto folder = "/proc/" + std::to_string(pid) + "/fd";
        return std::distance(std::filesystem::directory_iterator(folder),
                             std::filesystem::directory_iterator());
    };
    const auto before = descriptors();

    // A hundred calls of sixteen descriptors each, sent while the helper is stopped, would pass
    // its descriptor limit as it reads them: the bus refuses each at once instead.
    RawBus raw;
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<sd_bus_message*> calls;
    for (int i = 0; i < 100; ++i) {
        sd_bus_message* message = nullptr;
        sd_bus_message_new_method_call(raw.bus(), &message, busName.c_str(), objectPath.c_str(),
                                       interface.c_str(), "Send");
        sd_bus_message_open_container(message, 'a', "{sv}");
        sd_bus_message_append(message, "{sv}", "payload", "s",
                              wire(HelperMessage::hello()).c_str());
        for (int j = 0; j < 16; ++j) {
            const std::string key = "fd" + std::to_string(j);
            sd_bus_message_append(message, "{sv}", key.c_str(), "h", devNull);
        }
        sd_bus_message_close_container(message);
        calls.push_back(message);
    }
    kill(pid, SIGSTOP);
    const auto results = raw.exchange(calls, 3000ms);
    kill(pid, SIGCONT);
    close(devNull);
    EXPECT_EQ(results, std::vector<std::string>(100, "error:" SD_BUS_ERROR_NOT_SUPPORTED));

    // The helper never held one of them, and serves on.
    EXPECT_EQ(makeClient()->announcement(), helperAnnouncement);
    EXPECT_LE(descriptors(), before + 2);
    EXPECT_EQ(kill(pid, 0), 0);
}

TEST_F(BusTransport, BadInputNeitherStopsNorStallsTheHelper) {
    startBus();
    RawBus flooder;
    // A hello padded to just under the size limit is read; one just over it, or of 60 MiB, is
    // refused with an error before it is read.
    const auto padded = [](std::size_t bytes) {
        const std::string head = "{\"kind\":\"hello\",\"pad\":\"";
        return head + std::string(bytes - head.size() - 2 - 7, 'x') + "\"}";
    };
    const std::string limitExceeded = "error:" SD_BUS_ERROR_LIMITS_EXCEEDED;
#if defined(__SANITIZE_THREAD__)
    // Every byte crosses instrumented copies on both sides: 60 MiB would take minutes.
    constexpr std::size_t huge = std::size_t{8} << 20;
#elif defined(__SANITIZE_ADDRESS__)
    // The bus library grows its read buffer as the message comes in, and the sanitizer's realloc
    // copies the whole buffer each time (the C library's moves the pages): 60 MiB would take
    // minutes, all of it with the bus held.
    constexpr std::size_t huge = std::size_t{8} << 20;
#else
    constexpr std::size_t huge = std::size_t{60} << 20;
#endif
    // Megabytes cross the bus slowly in sanitizer builds: the bound is generous.
    EXPECT_EQ(flooder.exchange({flooder.call({{"payload", padded(HelperEnvelope::sizeLimit)}}),
                                flooder.call({{"payload", padded(HelperEnvelope::sizeLimit + 1)}}),
                                flooder.call({{"payload", padded(huge)}})},
                               30s),
              (std::vector<std::string>{wire(HelperMessage::announce(helperAnnouncement)),
                                        limitExceeded, limitExceeded}));
    for (int i = 0; i < 2000; ++i) {
        flooder.post(flooder.call({{"payload", wire(HelperMessage::hello())}, {"n", i}}), true);
    }
    // Another peer is served meanwhile.
    auto client = makeClient();
    EXPECT_TRUE(client->perform(paste));
    EXPECT_EQ(client->announcement(), helperAnnouncement);
    // The flood did reach the helper as calls to answer.
    EXPECT_TRUE(awaitCalls("announce", 100));
}

TEST_F(BusTransport, TheSizeLimitCountsValuesOfEveryKindAndEveryEntry) {
    startBus();
    RawBus raw;
    // A hello with more beside it: a byte array under one key, or many entries of nothing.
    const auto hello = [&](const std::function<void(sd_bus_message*)>& more) {
        sd_bus_message* message = nullptr;
        sd_bus_message_new_method_call(raw.bus(), &message, busName.c_str(), objectPath.c_str(),
                                       interface.c_str(), "Send");
        sd_bus_message_open_container(message, 'a', "{sv}");
        sd_bus_message_append(message, "{sv}", "payload", "s",
                              wire(HelperMessage::hello()).c_str());
        more(message);
        sd_bus_message_close_container(message);
        return message;
    };
    const auto bytes = [](std::size_t size) {
        return [size](sd_bus_message* message) {
            const std::vector<std::uint8_t> blob(size, 'x');
            sd_bus_message_open_container(message, 'e', "sv");
            sd_bus_message_append_basic(message, 's', "blob");
            sd_bus_message_open_container(message, 'v', "ay");
            sd_bus_message_append_array(message, 'y', blob.data(), blob.size());
            sd_bus_message_close_container(message);
            sd_bus_message_close_container(message);
        };
    };
    const auto emptyEntries = [](int count) {
        return [count](sd_bus_message* message) {
            for (int i = 0; i < count; ++i) {
                sd_bus_message_append(message, "{sv}", "", "s", "");
            }
        };
    };
    const std::string limitExceeded = "error:" SD_BUS_ERROR_LIMITS_EXCEEDED;
    const std::string announced = wire(HelperMessage::announce(helperAnnouncement));
    EXPECT_EQ(raw.exchange({hello(bytes(1024)), hello(bytes(HelperEnvelope::sizeLimit + 1)),
                            hello(bytes(std::size_t{8} << 20)), hello(emptyEntries(100)),
                            hello(emptyEntries(200000))},
                           30s),
              (std::vector<std::string>{announced, limitExceeded, limitExceeded, announced,
                                        limitExceeded}));
}

TEST_F(BusTransport, WhatDoesNotFitAPeersBacklogIsAnsweredWithAnErrorAdmittedOrNot) {
    startBus(/*performDelayMs=*/3000);
    // A warm peer, admitted already, and a new one whose calls all wait for its admission: each
    // sends a slow paste and then more calls than may wait behind it.
    pid_t helper = -1;
    for (const bool warm : {true, false}) {
        SCOPED_TRACE(warm ? "admitted peer" : "peer being admitted");
        RawBus flooder;
        if (warm) {
            ASSERT_EQ(flooder.exchange({flooder.call({{"payload", wire(HelperMessage::hello())}})}),
                      std::vector<std::string>{wire(HelperMessage::announce(helperAnnouncement))});
            helper = std::stoi(logLines()[0].substr(logLines()[0].rfind(' ') + 1));
        } else {
            // Stopped while the calls are written, the helper finds them all before the bus's
            // answer about who sent them.
            ASSERT_EQ(kill(helper, SIGSTOP), 0);
        }
        std::vector<sd_bus_message*> messages{
            flooder.call({{"payload", wire(HelperMessage::request(paste))}})};
        for (int i = 0; i < 299; ++i) {
            messages.push_back(flooder.call({{"payload", wire(HelperMessage::hello())}}));
        }
        const auto results = flooder.exchange(messages, 10s, [&] { kill(helper, SIGCONT); });
        EXPECT_EQ(results[0], wire(HelperMessage::response(paste, true)));
        // 256 may wait, the paste under way among them; every other call hears why at once.
        const auto answered = std::count(results.begin(), results.end(),
                                         wire(HelperMessage::announce(helperAnnouncement)));
        EXPECT_EQ(answered, 255);
        EXPECT_EQ(std::count(results.begin(), results.end(), "error:" SD_BUS_ERROR_LIMITS_EXCEEDED),
                  44);
    }
}

TEST_F(BusTransport, CallsWaitingAcrossAllPeersAreBoundedTogether) {
    startBus(/*performDelayMs=*/3000);
    EXPECT_EQ(makeClient()->announcement(), helperAnnouncement);
    const int pid = std::stoi(logLines()[0].substr(logLines()[0].rfind(' ') + 1));
    // Over a hundred peers, admitted already, each send a slow paste and then calls that wait
    // behind it, each peer well within its own bound, while the helper is stopped: it finds them
    // all at once. Together they pass the bound over all peers.
    constexpr int peers = 128;
    constexpr int callsEach = 100;
    const std::string pad(2000, 'x');
    std::atomic<int> admitted = 0;
    std::atomic<int> sent = 0;
    std::atomic<bool> stopped = false;
    std::vector<std::vector<std::string>> results(peers);
    std::vector<std::thread> senders;
    for (int p = 0; p < peers; ++p) {
        senders.emplace_back([&, p] {
            RawBus peer;
            peer.exchange({peer.call({{"payload", wire(HelperMessage::hello())}})});
            ++admitted;
            while (!stopped) {
                std::this_thread::sleep_for(5ms);
            }
            std::vector<sd_bus_message*> calls{
                peer.call({{"payload", wire(HelperMessage::request(paste))}})};
            for (int i = 0; i < callsEach; ++i) {
                calls.push_back(
                    peer.call({{"payload", wire(HelperMessage::hello())}, {"pad", pad}}));
            }
            results[p] = peer.exchange(calls, 30s, [&] { ++sent; });
        });
    }
    while (admitted < peers) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    stopped = true;
    while (sent < peers) {
        std::this_thread::sleep_for(5ms);
    }
    kill(pid, SIGCONT);
    for (auto& sender : senders) {
        sender.join();
    }
    long answered = 0;
    long refused = 0;
    long pasted = 0;
    for (const auto& peer : results) {
        answered +=
            std::count(peer.begin(), peer.end(), wire(HelperMessage::announce(helperAnnouncement)));
        refused += std::count(peer.begin(), peer.end(), "error:" SD_BUS_ERROR_LIMITS_EXCEEDED);
        pasted += peer[0] == wire(HelperMessage::response(paste, true));
    }
    EXPECT_EQ(pasted, peers) << "each peer's first call fits, whatever the others queued";
    EXPECT_EQ(answered + refused, peers * callsEach) << "every call answered, or refused at once";
    EXPECT_GT(refused, 0) << "no peer passed its own bound: the bound over all of them refused";
    EXPECT_GT(answered, 3000) << "and only what passes it";
}

TEST_F(BusTransport, APasteIsPerformedOnlyBeforeItsCallersDeadline) {
    startBus(/*performDelayMs=*/300);
    RawBus raw;
    const auto request = wire(HelperMessage::request(paste));
    // Passed already, or passed while an earlier paste of the same peer ran: answered false and
    // not performed. A deadline that is no integer is no deadline.
    const auto results =
        raw.exchange({raw.call({{"payload", request}, {"deadline", deadlineIn(-1s)}}),
                      raw.call({{"payload", request}, {"deadline", deadlineIn(5s)}}),
                      raw.call({{"payload", request}, {"deadline", deadlineIn(150ms)}}),
                      raw.call({{"payload", request}, {"deadline", "0"}})},
                     3s);
    EXPECT_EQ(results, (std::vector<std::string>{wire(HelperMessage::response(paste, false)),
                                                 wire(HelperMessage::response(paste, true)),
                                                 wire(HelperMessage::response(paste, false)),
                                                 wire(HelperMessage::response(paste, true))}));
    EXPECT_EQ(count("perform"), 2);
}

TEST_F(BusTransport, APeerThatLeavesHasNoneOfItsQueuedPastesPerformed) {
    startBus(/*performDelayMs=*/1000);
    {
        RawBus leaving;
        for (int i = 0; i < 3; ++i) {
            leaving.post(leaving.call({{"payload", wire(HelperMessage::request(paste))}}), true);
        }
        ASSERT_TRUE(awaitCalls("perform", 1));
    } // it leaves while its first paste runs
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(calls(), (std::vector<std::string>{"perform", "performed"}));
    // Other peers are served as before.
    EXPECT_TRUE(makeClient()->perform(paste));
}

TEST_F(BusTransport, PastesWaitingWhenTheBusGoesAreNotPerformed) {
    startBus(/*performDelayMs=*/300);
    RawBus raw;
    ASSERT_EQ(raw.exchange({raw.call({{"payload", wire(HelperMessage::hello())}})}),
              std::vector<std::string>{wire(HelperMessage::announce(helperAnnouncement))});
    // One paste under way and two waiting behind it, all with time left, when the bus goes: their
    // caller can hear of none of them any more, and counts none as a paste.
    for (int i = 0; i < 3; ++i) {
        raw.post(raw.call({{"payload", wire(HelperMessage::request(paste))},
                           {"deadline", deadlineIn(10s)}}),
                 true);
    }
    ASSERT_TRUE(awaitCalls("perform", 1));
    // Killed, the bus tells no one of anyone's departure.
    kill(bus_->pid(), SIGKILL);
    bus_.reset();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(count("perform"), 1) << "performed after the bus had gone";
}

TEST_F(BusTransport, APeerThatLeftWhileTheHelperWasStoppedIsNotServedWhenItResumes) {
    startBus();
    EXPECT_EQ(makeClient()->announcement(), helperAnnouncement);
    const int pid = std::stoi(logLines()[0].substr(logLines()[0].rfind(' ') + 1));
    // Peers the helper knows already, each with a paste whose deadline is far off, that leave
    // while the helper is stopped: on resume it finds each call followed by its departure.
    std::vector<std::unique_ptr<RawBus>> peers;
    for (int i = 0; i < 50; ++i) {
        peers.push_back(std::make_unique<RawBus>());
        ASSERT_EQ(peers.back()->exchange(
                      {peers.back()->call({{"payload", wire(HelperMessage::hello())}})}),
                  std::vector<std::string>{wire(HelperMessage::announce(helperAnnouncement))});
    }
    kill(pid, SIGSTOP);
    for (auto& peer : peers) {
        peer->post(peer->call({{"payload", wire(HelperMessage::request(paste))},
                               {"deadline", deadlineIn(10s)}}),
                   true);
    }
    peers.clear();
    std::this_thread::sleep_for(200ms);
    kill(pid, SIGCONT);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(count("perform"), 0);
    // Peers still there are served.
    EXPECT_TRUE(makeClient()->perform(paste));
    EXPECT_EQ(count("performed"), 1);
}

TEST_F(BusTransport, APasteWhosePeerLeftWhileItWaitedItsTurnIsNotPerformed) {
    // One paste at a time: a second peer's paste waits behind a slow one, and its peer leaves
    // meanwhile, with the helper running, then while the helper is stopped (on resume the
    // departure has arrived but may not have been read when the turn comes).
    startBus(/*performDelayMs=*/1000, /*anyUser=*/false, /*turns=*/true);
    RawBus staying;
    ASSERT_EQ(staying.exchange({staying.call({{"payload", wire(HelperMessage::hello())}})}),
              std::vector<std::string>{wire(HelperMessage::announce(helperAnnouncement))});
    const int pid = std::stoi(logLines()[0].substr(logLines()[0].rfind(' ') + 1));
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "the helper stopped as the peer leaves" : "the helper running");
        const long before = count("perform");
        staying.post(staying.call({{"payload", wire(HelperMessage::request(paste))},
                                   {"deadline", deadlineIn(10s)}}),
                     true);
        ASSERT_TRUE(awaitCalls("perform", before + 1));
        auto leaving = std::make_unique<RawBus>();
        ASSERT_EQ(leaving->exchange({leaving->call({{"payload", wire(HelperMessage::hello())}})}),
                  std::vector<std::string>{wire(HelperMessage::announce(helperAnnouncement))});
        leaving->post(leaving->call({{"payload", wire(HelperMessage::request(paste))},
                                     {"deadline", deadlineIn(10s)}}),
                      true);
        ASSERT_TRUE(awaitCalls("wait", 2 * (before + 1)));
        if (stopped) {
            kill(pid, SIGSTOP);
        }
        leaving.reset();
        if (stopped) {
            // Resumed once the slow paste is over: the waiting one takes its turn at once.
            std::this_thread::sleep_for(1500ms);
            kill(pid, SIGCONT);
        }
        ASSERT_TRUE(awaitCalls("performed", before + 1));
        ASSERT_TRUE(awaitCalls("left", before + 1)) << "the paste of a peer that left was typed";
        EXPECT_EQ(count("perform"), before + 1);
    }
}

// The number of threads of the process `pid`.
int threadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

TEST_F(BusTransport, ManyPeersComingAndGoingLeaveNoThreadsBehind) {
    startBus();
    auto client = makeClient();
    ASSERT_EQ(client->announcement(), helperAnnouncement);
    const pid_t helper = std::stoi(logLines()[0].substr(logLines()[0].rfind(' ') + 1));
    // A moment for whatever the first call started to settle.
    std::this_thread::sleep_for(500ms);
    const int idle = threadsOf(helper);
    ASSERT_GT(idle, 0);
    // Back at the idle count within seconds of a burst of threads, should there have been one.
    const auto settled = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (threadsOf(helper) > idle + 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        return threadsOf(helper) <= idle + 2;
    };
    {
        std::vector<std::unique_ptr<RawBus>> peers;
        for (int i = 0; i < 200; ++i) {
            peers.push_back(std::make_unique<RawBus>());
            peers.back()->post(peers.back()->call({{"payload", wire(HelperMessage::hello())}}),
                               true);
        }
        ASSERT_TRUE(awaitCalls("announce", 201));
        // Calls that a standby thread took while the bus thread was busy may have started
        // threads; they end after two idle seconds.
        ASSERT_TRUE(settled());
    } // all 200 leave at once
    // Their departures start none: threads started now would linger for two seconds.
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(threadsOf(helper), idle + 2);
    EXPECT_EQ(client->announcement(), helperAnnouncement);
}

TEST_F(BusTransport, ClientConnectionsStartNoThreads) {
    startBus();
    auto first = makeClient();
    ASSERT_EQ(first->announcement(), helperAnnouncement);
    const int before = threadsOf(getpid());
    std::vector<std::shared_ptr<HelperXPCClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(makeClient());
        EXPECT_TRUE(clients.back()->perform(paste));
    }
    // Each caller reads its own reply; nothing reads a connection while nobody waits on it.
    EXPECT_EQ(threadsOf(getpid()), before);
}

TEST_F(BusTransport, StuckPastesDoNotStopTheHelperAnsweringOthers) {
    startBus(/*performDelayMs=*/6000);
    auto first = makeClient();
    ASSERT_EQ(first->announcement(), helperAnnouncement);
    std::vector<std::thread> stuck;
    for (int i = 0; i < 4; ++i) {
        stuck.emplace_back([this] { EXPECT_FALSE(makeClient()->perform(paste)); });
    }
    ASSERT_TRUE(awaitCalls("perform", 4));
    // Four callbacks blocked on four peers; a fifth peer is answered all the same.
    auto other = makeClient();
    EXPECT_EQ(other->announcement(), helperAnnouncement);
    for (auto& thread : stuck) {
        thread.join();
    }
}

TEST_F(BusTransport, AStoppedBusCostsEachCallItsBoundAndTheNextCallAfterItSucceeds) {
    startBus();
    auto client = makeClient();
    ASSERT_EQ(client->announcement(), helperAnnouncement);

    ASSERT_EQ(kill(bus_->pid(), SIGSTOP), 0);
    const auto timed = [](const std::function<void()>& call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        return std::chrono::steady_clock::now() - start;
    };
    // A warm connection, then a fresh one to a bus that does not answer, then letting one go.
    EXPECT_LT(timed([&] { EXPECT_EQ(client->announcement(), std::nullopt); }), 4500ms);
    EXPECT_LT(timed([&] { EXPECT_FALSE(client->perform(paste)); }), 4500ms);
    auto other = makeClient();
    EXPECT_LT(timed([&] { EXPECT_FALSE(other->perform(paste)); }), 4500ms);
    EXPECT_LT(timed([&] { other.reset(); }), 500ms);
    EXPECT_LT(timed([&] { client->disconnect(); }), 500ms);

    ASSERT_EQ(kill(bus_->pid(), SIGCONT), 0);
    EXPECT_EQ(client->announcement(), helperAnnouncement);
    EXPECT_TRUE(client->perform(paste));
}

TEST_F(BusTransport, TheBusEndingDuringASlowPasteTouchesNothingTornDownAndDropsWhatWaits) {
    bus_ = std::make_unique<PrivateBus>(folder_.path());
    // Started directly, so that the test sees how it ends: pastes of 1.5 s, and 5 s of life
    // after the bus has gone, with the listener and the platform let go at once.
    std::vector<std::string> argv{TRANSPORT_TEST_HELPER, log_.string(), "1500", "5000"};
    std::vector<char*> args;
    for (auto& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    pid_t helper = -1;
    ASSERT_EQ(posix_spawn(&helper, args[0], nullptr, nullptr, args.data(), environ), 0);

    RawBus caller;
    // Until the helper owns its name the bus refuses calls to it.
    std::vector<std::string> answer;
    for (int i = 0; i < 100; ++i) {
        answer = caller.exchange({caller.call({{"payload", wire(HelperMessage::hello())}})});
        if (answer[0] != "error:" SD_BUS_ERROR_SERVICE_UNKNOWN) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(answer, std::vector<std::string>{wire(HelperMessage::announce(helperAnnouncement))});
    // Two pastes of one peer: the second waits its turn on a worker, whichever thread runs the
    // first, and is let go after the bus has gone (its peer with it) without being performed.
    caller.post(caller.call({{"payload", wire(HelperMessage::request(paste))}}), true);
    caller.post(caller.call({{"payload", wire(HelperMessage::request(paste))}}), true);
    ASSERT_TRUE(awaitCalls("perform", 1));

    bus_.reset(); // the bus ends while the first paste runs
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (waitpid(helper, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
        kill(helper, SIGKILL);
        waitpid(helper, &status, 0);
    }
    // It ended on its own, cleanly (a sanitizer finding would make the status non-zero), and the
    // second paste, let go after the transport had been torn down, was not performed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    const auto names = calls();
    // The first paste finishes before or after the transport is torn down, depending on the
    // thread that runs it; the second is never started.
    EXPECT_EQ(count("ended"), 1);
    EXPECT_EQ(count("perform"), 1) << ::testing::PrintToString(names);
    EXPECT_EQ(count("performed"), 1) << ::testing::PrintToString(names);
    std::filesystem::remove(log_); // the helper has been reaped: nothing for the teardown to stop
}

TEST(BusLoop, WorkThatThrowsEndsNeitherTheLoopNorTheWorkPostedWithIt) {
    // Anything posted to the main queue runs on the loop's thread, which has no one to report to.
    auto loop = BusLoop::create();
    bool ranAfter = false;
    loop->post([] { throw std::runtime_error("posted work that fails"); });
    loop->post([&] {
        ranAfter = true;
        loop->exit();
    });
    int status = -1;
    EXPECT_NO_THROW(status = loop->run());
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(ranAfter);
}

TEST(BusLoop, TakesNoCallsWhileTheRepliesItHoldsCannotBeWritten) {
    // A loop serving an object of its own: calls reach its socket while the bus daemon has
    // stopped reading what the loop writes. The loop leaves them there until its replies can go
    // out, then takes and answers every one.
    TemporaryFolder folder;
    PrivateBus daemon(folder.path());
    auto loop = BusLoop::create();
    std::atomic<int> taken = 0;
    sd_bus_slot* object = nullptr;
    loop->post([&] {
        std::lock_guard guard(loop->mutex());
        ASSERT_TRUE(loop->open());
        sd_bus_add_object(
            loop->bus(), &object, "/test",
            [](sd_bus_message* call, void* userdata, sd_bus_error*) {
                if (!sd_bus_message_is_method_call(call, "org.example.Loop", "Call")) {
                    return 0;
                }
                ++*static_cast<std::atomic<int>*>(userdata);
                return sd_bus_reply_method_return(call, "");
            },
            &taken);
        sd_bus_request_name_async(loop->bus(), nullptr, "org.example.Loop", 0, nullptr, nullptr);
    });
    std::thread runner([&] { loop->run(); });
    RawBus peer;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sd_bus_call_method(peer.bus(), "org.example.Loop", "/test", "org.freedesktop.DBus.Peer",
                              "Ping", nullptr, nullptr, "") < 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    constexpr int calls = 50;
    std::atomic<int> replies = 0;
    std::vector<sd_bus_slot*> handles(calls, nullptr);
    {
        // Held, the bus keeps the loop from reading while the calls reach its socket.
        std::unique_lock hold(loop->mutex());
        for (auto& handle : handles) {
            sd_bus_call_method_async(
                peer.bus(), &handle, "org.example.Loop", "/test", "org.example.Loop", "Call",
                [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
                    if (!sd_bus_message_is_method_error(reply, nullptr)) {
                        ++*static_cast<std::atomic<int>*>(userdata);
                    }
                    return 1;
                },
                &replies, "");
        }
        sd_bus_flush(peer.bus());
        const int fd = sd_bus_get_fd(loop->bus());
        int arrived = 0;
        for (int stable = 0; stable < 10 && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(20ms);
            int now = 0;
            ioctl(fd, FIONREAD, &now);
            stable = now > 0 && now == arrived ? stable + 1 : 0;
            arrived = now;
        }
        EXPECT_GT(arrived, 0);
        // The bus daemon stops reading what the loop writes: once its socket is full (the bus
        // library makes its buffer large), more waits in the bus library.
        EXPECT_EQ(kill(daemon.pid(), SIGSTOP), 0);
        const std::string large(64 * 1024, 'x');
        std::uint64_t queued = 0;
        for (int i = 0; i < 1000 && queued == 0; ++i) {
            sd_bus_emit_signal(loop->bus(), "/test", "org.example.Loop", "Filler", "s",
                               large.c_str());
            sd_bus_get_n_queued_write(loop->bus(), &queued);
        }
        for (int i = 0; i < 1000; ++i) {
            sd_bus_emit_signal(loop->bus(), "/test", "org.example.Loop", "Filler", "s", "");
        }
        sd_bus_get_n_queued_write(loop->bus(), &queued);
        EXPECT_GT(queued, 1000u);
        loop->written();
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(taken, 0) << "calls were taken while their replies could not go out";
    // Once the daemon reads again, every call is taken and answered.
    kill(daemon.pid(), SIGCONT);
    while ((replies < calls || taken < calls) &&
           std::chrono::steady_clock::now() < deadline + 10s) {
        if (sd_bus_process(peer.bus(), nullptr) == 0) {
            sd_bus_wait(peer.bus(), 20000);
        }
    }
    EXPECT_EQ(taken, calls);
    EXPECT_EQ(replies, calls);
    for (auto* handle : handles) {
        sd_bus_slot_unref(handle);
    }
    loop->exit();
    runner.join();
    sd_bus_slot_unref(object);
}

TEST(BusListener, AHelperThatCannotReachItsBusEnds) {
    // Started by a bus that has gone already, the helper must not linger without one.
    TemporaryFolder folder;
    const std::string command =
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder.path() / "gone").string() + " timeout 10 " +
        TRANSPORT_TEST_HELPER + " -";
    EXPECT_EQ(testing::run(command).status, 0);
}

TEST_F(BusTransport, APeerOfAnotherUserIsDeniedAndRunsNoCallback) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer as another user";
    }
    startBus(0, /*anyUser=*/true);
    // Start the helper as this user.
    RawBus raw;
    ASSERT_EQ(raw.exchange({raw.call({{"payload", wire(HelperMessage::hello())}})}).size(), 1u);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(3);
        }
        std::string result;
        try {
            RawBus stranger;
            result =
                stranger
                    .exchange({stranger.call({{"payload", wire(HelperMessage::request(paste))}}),
                               stranger.call({{"payload", wire(HelperMessage::hello())}})})
                    .at(0);
        } catch (...) {
            result = "could not connect";
        }
        (void)!write(fds[1], result.data(), result.size());
        _exit(0);
    }
    close(fds[1]);
    std::string result;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
        result.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(result, "error:" SD_BUS_ERROR_ACCESS_DENIED);
    EXPECT_EQ(calls(), std::vector<std::string>{"announce"});
}

} // namespace
} // namespace kestrio
