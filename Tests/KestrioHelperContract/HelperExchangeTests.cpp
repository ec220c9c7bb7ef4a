/*
 * Drives HelperExchange::answer with each kind of message and a pair of callbacks, and checks both
 * the reply and which callback ran. CountingCallbacks records every announce and perform call, so
 * each test can also prove that the other callback was left alone. A hello is answered with the
 * announcement unchanged, and a request is answered with a response carrying the perform result.
 * The tests also fix four rules: announce and response messages get no reply; a request past its
 * deadline is answered false without performing; empty or throwing callbacks give no reply; and
 * copies of HelperCallbacks share the state their lambdas captured.
 */
#include "HelperExchange.h"
#include "Support/ContractPrinters.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>

namespace kestrio {
namespace {

// The lambdas capture this, so a CountingCallbacks must outlive every HelperCallbacks that
// callbacks() returns. Set announcement and performResult before answering to choose what the
// fakes return.
struct CountingCallbacks {
    int announceCalls = 0;
    std::vector<HelperCapability> performed;
    std::vector<HelperDeadline> deadlines;
    bool performResult = true;
    HelperAnnouncement announcement{1, "2.0.1", {HelperCapability::paste}, {}};

    HelperCallbacks callbacks() {
        return {[this] {
                    ++announceCalls;
                    return announcement;
                },
                [this](HelperCapability capability, HelperDeadline deadline) {
                    performed.push_back(capability);
                    deadlines.push_back(deadline);
                    return performResult;
                }};
    }
};

TEST(HelperExchange, HelloIsAnsweredWithTheAnnouncementUnchanged) {
    CountingCallbacks counts;
    const auto reply = HelperExchange::answer(HelperMessage::hello(), counts.callbacks());
    EXPECT_EQ(reply, HelperMessage::announce(counts.announcement));
    EXPECT_EQ(counts.announceCalls, 1);
    EXPECT_TRUE(counts.performed.empty());
}

TEST(HelperExchange, RequestPerformsOnceAndReportsTheResult) {
    for (bool result : {true, false}) {
        CountingCallbacks counts;
        counts.performResult = result;
        const auto reply = HelperExchange::answer(HelperMessage::request(HelperCapability::paste),
                                                  counts.callbacks());
        EXPECT_EQ(reply, HelperMessage::response(HelperCapability::paste, result));
        EXPECT_EQ(counts.performed, std::vector<HelperCapability>{HelperCapability::paste});
        // A request never asks for the announcement, so announceCalls stays at zero for both
        // results.
        EXPECT_EQ(counts.announceCalls, 0);
    }
}

TEST(HelperExchange, RepliesAreNotAnswered) {
    CountingCallbacks counts;
    // The same counts serves both messages, so the zero checks after the loop cover announce and
    // response together.
    for (const HelperMessage& message :
         {HelperMessage::announce({}), HelperMessage::response(HelperCapability::paste, true)}) {
        EXPECT_EQ(HelperExchange::answer(message, counts.callbacks()), std::nullopt);
    }
    EXPECT_EQ(counts.announceCalls, 0);
    EXPECT_TRUE(counts.performed.empty());
}

TEST(HelperExchange, ARequestWhoseDeadlineHasPassedIsAnsweredFalseWithoutPerforming) {
    using namespace std::chrono_literals;
    const auto now = std::chrono::steady_clock::now();
    const auto request = HelperMessage::request(HelperCapability::paste);
    // The deadlines are one hour back, one millisecond back and the instant read just before the
    // loop. Each of them gives a false response and leaves performed empty.
    for (const auto passed : {now - 1h, now - 1ms, now}) {
        CountingCallbacks counts;
        EXPECT_EQ(HelperExchange::answer(request, counts.callbacks(), passed),
                  HelperMessage::response(HelperCapability::paste, false));
        EXPECT_TRUE(counts.performed.empty());
    }
    // A deadline still ahead, or none, is handed to the callback, which keeps to it.
    for (const HelperDeadline ahead : {HelperDeadline(now + 1h), HelperDeadline()}) {
        CountingCallbacks counts;
        EXPECT_EQ(HelperExchange::answer(request, counts.callbacks(), ahead),
                  HelperMessage::response(HelperCapability::paste, true));
        // The deadline reaches the callback exactly as passed, including the default-constructed
        // one.
        EXPECT_EQ(counts.deadlines, std::vector<HelperDeadline>{ahead});
    }
    // A hello has nothing to hold back.
    CountingCallbacks counts;
    EXPECT_EQ(HelperExchange::answer(HelperMessage::hello(), counts.callbacks(), now - 1h),
              HelperMessage::announce(counts.announcement));
}

TEST(HelperExchange, ACallbackThatIsEmptyOrThrowsGivesNoReply) {
    const auto throwing = []() -> HelperAnnouncement { throw std::runtime_error("no display"); };
    const auto throwingPerform = [](HelperCapability, HelperDeadline) -> bool { throw 7; };
    // There are three failure shapes: default-constructed callbacks, explicitly empty
    // std::function values, and callbacks that throw. One thrower throws a std::exception and the
    // other throws a plain int, so answer must turn any thrown type into nullopt rather than
    // letting it escape.
    const HelperCallbacks cases[] = {
        HelperCallbacks{},
        HelperCallbacks{std::function<HelperAnnouncement()>{},
                        std::function<bool(HelperCapability, HelperDeadline)>{}},
        HelperCallbacks{throwing, throwingPerform},
    };
    for (const auto& callbacks : cases) {
        EXPECT_EQ(HelperExchange::answer(HelperMessage::hello(), callbacks), std::nullopt);
        EXPECT_EQ(
            HelperExchange::answer(HelperMessage::request(HelperCapability::paste), callbacks),
            std::nullopt);
    }
}

TEST(HelperExchange, CopiesOfCallbacksShareWhatTheyCaptured) {
    // Each callback counts its calls in state of its own, captured by value.
    const HelperCallbacks original{
        [calls = 0]() mutable {
            return HelperAnnouncement{++calls, "", {}, {}};
        },
        [calls = 0](HelperCapability, HelperDeadline) mutable { return ++calls == 2; }};
    const HelperCallbacks copy = original;
    // This helper dereferences the optional and the as<Announce>() result without checks, so it
    // relies on a hello always getting an announce reply here.
    const auto contract = [](const HelperCallbacks& callbacks) {
        return HelperExchange::answer(HelperMessage::hello(), callbacks)
            ->as<HelperMessage::Announce>()
            ->announcement.contract;
    };
    EXPECT_EQ(contract(original), 1);
    // The copy returns 2, not 1, and the original then returns 3, so copying HelperCallbacks
    // shares each lambda's counter instead of duplicating it.
    EXPECT_EQ(contract(copy), 2);
    EXPECT_EQ(contract(original), 3);
    // The perform counter is shared the same way. The original's call makes it 1, and 1 == 2 is
    // false; the copy's call makes it 2, which is true.
    EXPECT_EQ(HelperExchange::answer(HelperMessage::request(HelperCapability::paste), original),
              HelperMessage::response(HelperCapability::paste, false));
    EXPECT_EQ(HelperExchange::answer(HelperMessage::request(HelperCapability::paste), copy),
              HelperMessage::response(HelperCapability::paste, true));
}

} // namespace
} // namespace kestrio
