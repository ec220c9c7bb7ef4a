#include "HelperExchange.h"
#include "Support/ContractPrinters.h"

#include <gtest/gtest.h>

namespace kestrio {
namespace {

struct CountingCallbacks {
    int announceCalls = 0;
    std::vector<HelperCapability> performed;
    bool performResult = true;
    HelperAnnouncement announcement{1, "2.0.1", {HelperCapability::paste}, {}};

    HelperCallbacks callbacks() {
        return {[this] {
                    ++announceCalls;
                    return announcement;
                },
                [this](HelperCapability capability) {
                    performed.push_back(capability);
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
        EXPECT_EQ(counts.announceCalls, 0);
    }
}

TEST(HelperExchange, RepliesAreNotAnswered) {
    CountingCallbacks counts;
    for (const HelperMessage& message :
         {HelperMessage::announce({}), HelperMessage::response(HelperCapability::paste, true)}) {
        EXPECT_EQ(HelperExchange::answer(message, counts.callbacks()), std::nullopt);
    }
    EXPECT_EQ(counts.announceCalls, 0);
    EXPECT_TRUE(counts.performed.empty());
}

} // namespace
} // namespace kestrio
