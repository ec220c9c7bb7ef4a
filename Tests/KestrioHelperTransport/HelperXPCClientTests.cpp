#include "HelperCodeRequirement.h"
#include "HelperXPCClient.h"
#include "Support/ContractPrinters.h"
#include "Support/FakeXPC.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace kestrio {
namespace {

using namespace std::chrono_literals;
using Kind = fake::Behaviour::Kind;
constexpr auto paste = HelperCapability::paste;

class ClientTest : public ::testing::Test {
protected:
    std::shared_ptr<HelperXPCClient>
    makeClient(std::chrono::steady_clock::duration timeout = 300ms) {
        return std::make_shared<HelperXPCClient>("group.com.example.Kestrio", "ABCDE12345",
                                                 "com.example", platform, timeout);
    }

    // Scripts the far side by request index; requests beyond the list are answered correctly.
    void script(std::vector<fake::Behaviour> behaviours) {
        platform->script = [behaviours](const HelperMessage&, int index) {
            return index < static_cast<int>(behaviours.size()) ? behaviours[index]
                                                               : fake::Behaviour{};
        };
    }

    std::vector<int> connectionsUsed() {
        std::vector<int> ids;
        for (const auto& sent : platform->sent()) {
            ids.push_back(sent.connection);
        }
        return ids;
    }

    // Waits until everything queued on the connections' event queue so far has run.
    void drainEvents() {
        DispatchSemaphore done;
        platform->lastQueue->async([&done] { done.signal(); });
        ASSERT_TRUE(done.wait(std::chrono::steady_clock::now() + 5s));
    }

    std::shared_ptr<fake::Platform> platform = std::make_shared<fake::Platform>();
};

TEST_F(ClientTest, ConnectsLazilyWithTheHelperRequirementAndReusesTheConnection) {
    auto client = makeClient();
    EXPECT_TRUE(platform->connections().empty());

    EXPECT_EQ(client->announcement(), platform->announcement);
    EXPECT_TRUE(client->perform(paste));
    EXPECT_EQ(client->announcement(), platform->announcement);

    ASSERT_EQ(platform->connections().size(), 1u);
    const auto connection = platform->connections()[0];
    EXPECT_TRUE(connection->resumed);
    EXPECT_EQ(connection->requirement, HelperCodeRequirement::helper("ABCDE12345"));
    EXPECT_EQ(platform->lastService, "group.com.example.Kestrio.helper");
    EXPECT_EQ(platform->lastQueue->label(), "com.example.helper.xpc");
    EXPECT_EQ(connectionsUsed(), (std::vector<int>{0, 0, 0}));
}

TEST_F(ClientTest, APasteIsSentAgainOnlyWhenItReachedNoHelperAndUnderItsFirstDeadline) {
    // Whatever came back from a helper, or came not at all, the helper may have typed: the
    // paste is not sent again. A hello, which performs nothing, is.
    for (Kind unusable :
         {Kind::wrongKind, Kind::noPayload, Kind::nonString, Kind::undecodable, Kind::error}) {
        platform = std::make_shared<fake::Platform>();
        script({{unusable}});
        auto client = makeClient();
        EXPECT_FALSE(client->perform(paste)) << static_cast<int>(unusable);
        EXPECT_EQ(connectionsUsed(), (std::vector<int>{0})) << static_cast<int>(unusable);

        platform = std::make_shared<fake::Platform>();
        script({{unusable}, {unusable}});
        client = makeClient();
        EXPECT_EQ(client->announcement(), std::nullopt);
        EXPECT_EQ(connectionsUsed(), (std::vector<int>{0, 1})) << static_cast<int>(unusable);
        for (const auto& sent : platform->sent()) {
            EXPECT_EQ(sent.message, HelperMessage::hello());
        }
    }

    // Refused before any helper got it: sent once more, on a fresh connection, telling the
    // helper the first call's deadline and waiting no longer than it.
    for (bool hello : {false, true}) {
        platform = std::make_shared<fake::Platform>();
        script({{Kind::undelivered, 150ms}, {Kind::never}});
        auto client = makeClient(300ms);
        const auto start = std::chrono::steady_clock::now();
        if (hello) {
            EXPECT_EQ(client->announcement(), std::nullopt);
        } else {
            EXPECT_FALSE(client->perform(paste));
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, 290ms);
        EXPECT_LT(waited, 450ms);
        const auto sent = platform->sent();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(connectionsUsed(), (std::vector<int>{0, 1}));
        ASSERT_TRUE(sent[0].deadline && sent[1].deadline);
        EXPECT_EQ(*sent[0].deadline, *sent[1].deadline);
        // The first is let go, not cancelled: another caller may still wait on it.
        EXPECT_FALSE(platform->connections()[0]->cancelled);

        platform = std::make_shared<fake::Platform>();
        script({{Kind::undelivered}});
        client = makeClient();
        EXPECT_TRUE(client->perform(paste));
        EXPECT_EQ(connectionsUsed(), (std::vector<int>{0, 1}));
    }

    // Refused only once its deadline has passed: not sent again.
    platform = std::make_shared<fake::Platform>();
    script({{Kind::undelivered, 200ms}});
    auto client = makeClient(100ms);
    EXPECT_FALSE(client->perform(paste));
    platform->settle();
    EXPECT_EQ(platform->sent().size(), 1u);
}

TEST_F(ClientTest, APasteCancelledByAnotherThreadIsNotSentAgain) {
    script({{Kind::never}});
    auto client = makeClient(2s);
    std::atomic<bool> pasted = true;
    std::thread paster([&] { pasted = client->perform(paste); });
    while (platform->sent().empty()) {
        std::this_thread::sleep_for(1ms);
    }
    client->disconnect();
    paster.join();
    EXPECT_FALSE(pasted);
    EXPECT_EQ(platform->sent().size(), 1u);
    EXPECT_TRUE(platform->connections()[0]->cancelled);
}

TEST_F(ClientTest, ARefusalIsAnAnswerAndIsNotRetried) {
    script({{Kind::answer, 0ms, false}});
    auto client = makeClient();
    EXPECT_FALSE(client->perform(paste));
    EXPECT_EQ(platform->sent().size(), 1u);
}

TEST_F(ClientTest, ATimeOutIsNotRetriedAndTheNextCallOpensANewConnection) {
    script({{Kind::never}, {Kind::answer, 0ms, true}});
    auto client = makeClient(100ms);
    EXPECT_FALSE(client->perform(paste));
    EXPECT_EQ(platform->sent().size(), 1u);
    // The timed-out connection is let go, not cancelled.
    EXPECT_FALSE(platform->connections()[0]->cancelled);

    EXPECT_TRUE(client->perform(paste));
    EXPECT_EQ(connectionsUsed(), (std::vector<int>{0, 1}));
}

TEST_F(ClientTest, TheDeadlineCountsFromTheEndOfTheSend) {
    // The send itself takes longer than the whole timeout; the reply follows shortly after it.
    platform->script = [](const HelperMessage&, int) {
        std::this_thread::sleep_for(600ms);
        return fake::Behaviour{Kind::answer, 20ms};
    };
    auto client = makeClient(400ms);
    EXPECT_EQ(client->announcement(), platform->announcement);
    EXPECT_EQ(platform->sent().size(), 1u);
}

TEST_F(ClientTest, ALateReplyChangesNothing) {
    // The first reply says accepted but comes too late; the second says refused, in time.
    script({{Kind::answer, 300ms, true}, {Kind::answer, 0ms, false}});
    auto client = makeClient(100ms);
    EXPECT_FALSE(client->perform(paste));
    EXPECT_FALSE(client->perform(paste));
    platform->settle();
    EXPECT_EQ(connectionsUsed(), (std::vector<int>{0, 1}));
}

TEST_F(ClientTest, AnErrorEventEmptiesTheSlotOnlyForItsOwnConnection) {
    auto client = makeClient();
    EXPECT_TRUE(client->perform(paste));
    platform->connections()[0]->sendError();
    drainEvents();
    EXPECT_TRUE(client->perform(paste));
    EXPECT_EQ(connectionsUsed(), (std::vector<int>{0, 1}));

    // Connection 2 replaces connection 1 inside a retry; 1's late error leaves 2 in use.
    script({{}, {}, {Kind::undelivered}});
    EXPECT_TRUE(client->perform(paste));
    EXPECT_EQ(connectionsUsed(), (std::vector<int>{0, 1, 1, 2}));
    platform->connections()[1]->sendError();
    drainEvents();
    EXPECT_TRUE(client->perform(paste));
    EXPECT_EQ(connectionsUsed().back(), 2);
}

TEST_F(ClientTest, ThreadsSharingAClientKeepTheirCallsWhenAnotherCallFails) {
    // A paste waits for its slow reply on the shared connection while another thread's hello
    // fails there and is retried: the retry must not take the paste's connection from under it.
    platform->script = [](const HelperMessage& request, int) {
        if (request.as<HelperMessage::Request>()) {
            return fake::Behaviour{Kind::answer, 300ms, true};
        }
        static std::atomic<int> hellos = 0;
        return fake::Behaviour{hellos++ == 0 ? Kind::error : Kind::answer};
    };
    auto client = makeClient(2s);
    std::atomic<bool> pasted = false;
    std::thread paster([&] { pasted = client->perform(paste); });
    while (platform->sent().empty()) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(client->announcement(), platform->announcement);
    paster.join();
    platform->settle();
    EXPECT_TRUE(pasted);
    // One paste sent, on the first connection; the hello's retry on a second one.
    const auto sent = platform->sent();
    const auto pastes = std::count_if(sent.begin(), sent.end(), [](const auto& s) {
        return s.message && s.message->template as<HelperMessage::Request>() != nullptr;
    });
    EXPECT_EQ(pastes, 1);
    EXPECT_EQ(connectionsUsed(), (std::vector<int>{0, 0, 1}));
}

TEST_F(ClientTest, DisconnectCancelsAndTheNextCallReconnects) {
    auto client = makeClient();
    client->disconnect();
    EXPECT_TRUE(platform->connections().empty());

    EXPECT_TRUE(client->perform(paste));
    client->disconnect();
    EXPECT_TRUE(platform->connections()[0]->cancelled);
    EXPECT_TRUE(client->perform(paste));
    EXPECT_EQ(connectionsUsed(), (std::vector<int>{0, 1}));

    client.reset();
    EXPECT_TRUE(platform->connections()[1]->cancelled);
}

TEST_F(ClientTest, ARequirementThatCannotBeAttachedSendsNothing) {
    platform->requirementResult = -1;
    auto client = makeClient();
    EXPECT_FALSE(client->perform(paste));
    EXPECT_EQ(client->announcement(), std::nullopt);
    EXPECT_TRUE(platform->sent().empty());
    for (const auto& connection : platform->connections()) {
        EXPECT_TRUE(connection->cancelled);
        EXPECT_FALSE(connection->resumed);
    }
}

TEST_F(ClientTest, WaitsTheRealTwoSecondsForAHelperThatNeverAnswers) {
    script({{Kind::never}});
    auto client = std::make_shared<HelperXPCClient>("group.com.example.Kestrio", "ABCDE12345",
                                                    "com.example", platform);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->announcement(), std::nullopt);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 2s);
    EXPECT_LT(waited, 3s);
    EXPECT_EQ(platform->sent().size(), 1u);
}

} // namespace
} // namespace kestrio
