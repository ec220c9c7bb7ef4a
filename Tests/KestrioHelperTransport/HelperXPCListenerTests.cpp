/*
 * Runs HelperXPCListener against the fake platform. Each test's fixture starts the listener with
 * callbacks that count announcements, record performed capabilities, and can throw or leave a
 * decline note. Tests open peers with connectPeer and pass dictionaries to deliver, which returns
 * the replies sent back. Because the callbacks read fixture fields when they are called, a test
 * sets those fields before delivering.
 */
#include "HelperCodeRequirement.h"
#include "HelperDeclineNote.h"
#include "HelperXPCListener.h"
#include "Support/ContractPrinters.h"
#include "Support/FakeXPC.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace kestrio {
namespace {

constexpr auto paste = HelperCapability::paste;

class ListenerTest : public ::testing::Test {
protected:
    // The listener is created and started before each test, so every test finds the service
    // already published.
    void SetUp() override {
        listener = std::make_shared<HelperXPCListener>("group.com.example.Kestrio", "ABCDE12345",
                                                       "com.example.Kestrio", platform);
        // start takes the announce callback first and the perform callback second. The perform
        // callback ignores its deadline.
        listener->start({[this] {
                             ++announceCalls;
                             return announcement;
                         },
                         [this](HelperCapability capability, HelperDeadline) {
                             performed.push_back(capability);
                             if (performThrows) {
                                 throw std::runtime_error("the display went away");
                             }
                             if (declineNote) {
                                 HelperDeclineNote::note(*declineNote);
                             }
                             return performResult;
                         }});
    }

    // Builds a well-formed request the way senders do, through HelperEnvelope::put.
    static XPCDictionary withPayload(const HelperMessage& message) {
        XPCDictionary dictionary;
        HelperEnvelope::put(message, dictionary);
        return dictionary;
    }
    // Writes raw text under the key replies are read from, bypassing the envelope so tests can
    // feed malformed or partial payloads.
    static XPCDictionary withText(std::string text) {
        XPCDictionary dictionary;
        dictionary.setString("payload", std::move(text));
        return dictionary;
    }

    std::shared_ptr<fake::Platform> platform = std::make_shared<fake::Platform>();
    std::shared_ptr<HelperXPCListener> listener;
    // Contract, version, capabilities and authorized, in that order, matching the field order of
    // the JSON expected later.
    HelperAnnouncement announcement{1, "4.5.6", {paste}, {}};
    int announceCalls = 0;
    std::vector<HelperCapability> performed;
    bool performResult = true;
    bool performThrows = false;
    // When empty, perform leaves no note, so a reply carries none.
    std::optional<std::string> declineNote;
};

TEST_F(ListenerTest, PublishesTheServiceOnTheMainQueue) {
    ASSERT_TRUE(platform->listener);
    EXPECT_EQ(platform->listener->service, "group.com.example.Kestrio.helper");
    EXPECT_EQ(platform->listener->flags, XPCPlatform::listenerFlag);
    EXPECT_EQ(platform->lastQueue, platform->mainQueue());
    EXPECT_EQ(platform->listener->resumeCount, 1);
}

// The peer must satisfy the app's code requirement before it is resumed. When attaching the
// requirement fails (-1), the peer is cancelled without ever being resumed or given a handler.
TEST_F(ListenerTest, AttachesTheAppRequirementBeforeResumingAPeer) {
    auto peer = platform->listener->connectPeer();
    EXPECT_EQ(peer->requirement, HelperCodeRequirement::app("ABCDE12345", "com.example.Kestrio"));
    EXPECT_TRUE(peer->resumed);
    EXPECT_FALSE(peer->cancelled);

    auto refused = platform->listener->connectPeer(/*requirementResult=*/-1);
    EXPECT_TRUE(refused->cancelled);
    EXPECT_FALSE(refused->resumed);
    EXPECT_FALSE(refused->hasHandler());
}

TEST_F(ListenerTest, AnswersHelloAndRequestInTheEnvelope) {
    auto peer = platform->listener->connectPeer();

    auto replies = peer->deliver(withPayload(HelperMessage::hello()));
    ASSERT_EQ(replies.size(), 1u);
    // A reply holds exactly one key, the payload, with no decline entry.
    EXPECT_EQ(replies[0].values().size(), 1u);
    EXPECT_EQ(HelperEnvelope::message(replies[0]), HelperMessage::announce(announcement));
    EXPECT_EQ(
        replies[0].string("payload"),
        R"({"kind":"announce","contract":1,"version":"4.5.6","capabilities":["paste"],"authorized":[]})"
        "\n");

    for (bool result : {true, false}) {
        performResult = result;
        replies = peer->deliver(withPayload(HelperMessage::request(paste)));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(HelperEnvelope::message(replies[0]), HelperMessage::response(paste, result));
    }
    // Only the hello asked for an announcement; the two requests called perform alone.
    EXPECT_EQ(announceCalls, 1);
    EXPECT_EQ(performed.size(), 2u);
}

// A note made inside perform is sent under declinedKey beside that request's response.
TEST_F(ListenerTest, TheReasonACallbackNotesTravelsBesideItsOwnAnswerOnly) {
    auto peer = platform->listener->connectPeer();
    performResult = false;
    declineNote = std::string(HelperDeclineNote::noPasteChord);
    auto replies = peer->deliver(withPayload(HelperMessage::request(paste)));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(HelperEnvelope::message(replies[0]), HelperMessage::response(paste, false));
    EXPECT_EQ(replies[0].string(HelperEnvelope::declinedKey), "no-paste-chord");

    // A note left on the thread by anything before the request is not its reason.
    declineNote.reset();
    // This note is left on the test thread before delivery. The reply still has only its payload,
    // and afterwards no note is left for take.
    HelperDeclineNote::note("stale");
    replies = peer->deliver(withPayload(HelperMessage::request(paste)));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].values().size(), 1u);
    EXPECT_EQ(HelperDeclineNote::take(), std::nullopt);
}

TEST_F(ListenerTest, UnanswerableMessagesGetNoReplyAndRunNoCallback) {
    auto peer = platform->listener->connectPeer();
    XPCDictionary nonString;
    nonString.setNonString("payload");
    XPCDictionary otherKeyOnly;
    otherKeyOnly.setString("message", R"({"kind":"hello"})");
    // Each case gets no reply. Cases include a missing or non-string payload, the payload under
    // another key, empty or truncated JSON, and a wrongly cased capability. Announce and response
    // messages also get none, since a listener only answers hello and request.
    const XPCDictionary cases[] = {
        XPCDictionary{},
        nonString,
        otherKeyOnly,
        withText(""),
        withText("{\"kind\":\"request\""),
        withText("{\"kind\":\"request\",\"capability\":\"Paste\"}"),
        withPayload(HelperMessage::announce(announcement)),
        withPayload(HelperMessage::response(paste, true)),
    };
    for (const auto& message : cases) {
        EXPECT_TRUE(peer->deliver(message).empty());
    }
    // Asking for no reply means nothing is performed either.
    EXPECT_TRUE(peer->deliver(withPayload(HelperMessage::request(paste)), false).empty());
    EXPECT_TRUE(peer->deliver(withPayload(HelperMessage::hello()), false).empty());
    EXPECT_EQ(announceCalls, 0);
    EXPECT_TRUE(performed.empty());
}

TEST_F(ListenerTest, ACallbackThatThrowsLeavesItsMessageUnansweredAndTheNextIsServed) {
    auto peer = platform->listener->connectPeer();
    performThrows = true;
    // A throwing callback leaves that message unanswered, but the peer stays usable for the next
    // one.
    EXPECT_TRUE(peer->deliver(withPayload(HelperMessage::request(paste))).empty());
    performThrows = false;
    const auto replies = peer->deliver(withPayload(HelperMessage::request(paste)));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(HelperEnvelope::message(replies[0]), HelperMessage::response(paste, true));
}

TEST_F(ListenerTest, OtherKeysAreIgnoredAndEachMessageIsAnsweredOnItsOwn) {
    auto peer = platform->listener->connectPeer();
    XPCDictionary message = withPayload(HelperMessage::request(paste));
    message.setString("payload2", "x");
    message.setNonString("extra");
    EXPECT_EQ(peer->deliver(message).size(), 1u);

    // A payload whose text holds a NUL ends there, as the platform's strings do.
    EXPECT_EQ(peer->deliver(withText(std::string("{\"kind\":\"hello\"}\0garbage", 24))).size(), 1u);
    // Ill-formed UTF-8 inside the text is replaced, not fatal to the message.
    EXPECT_EQ(peer->deliver(withText("{\"kind\":\"hello\",\"x\":\"\xff\"}")).size(), 1u);
}

TEST_F(ListenerTest, ErrorsAreIgnoredAndAGoneListenerAcceptsNothing) {
    auto peer = platform->listener->connectPeer();
    // The peer ending is not treated as a failure: it is not cancelled, only its handler is
    // removed.
    peer->end();
    EXPECT_FALSE(peer->cancelled);
    EXPECT_FALSE(peer->hasHandler());
    platform->listener->sendError();
    EXPECT_TRUE(platform->listener->connectPeer()->resumed);

    // Once the listener object is gone, a new peer is neither resumed nor given a requirement.
    listener.reset();
    auto late = platform->listener->connectPeer();
    EXPECT_FALSE(late->resumed);
    EXPECT_TRUE(late->requirement.empty());
}

} // namespace
} // namespace kestrio
