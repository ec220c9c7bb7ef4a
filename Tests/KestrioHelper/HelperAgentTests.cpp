#include "HelperAgent.h"
#include "HelperCallerWait.h"
#include "PasteKeystroke.h"
#include "Support/FakeSystem.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace kestrio {
namespace {

constexpr auto paste = HelperCapability::paste;

// Records every event operation, and every release, in order.
class RecordingEvents : public HelperKeyEvents {
public:
    std::vector<std::string> log;
    bool sourceFails = false;
    bool downFails = false;
    bool upFails = false;
    // How long making the source takes (a way in may need a display round trip for it).
    std::chrono::milliseconds sourceTakes{0};
    bool delivers = true;
    fake::System* system = nullptr;
    // Runs while the source is made (as a way in waits for its turn).
    std::function<void()> onSource;

    Source createSource(int stateID) override {
        log.push_back("source " + std::to_string(stateID));
        std::this_thread::sleep_for(sourceTakes);
        if (onSource) {
            onSource();
        }
        if (sourceFails) {
            return nullptr;
        }
        return handle("source");
    }
    Event createKeyboardEvent(const Source& source, std::uint16_t keyCode, bool keyDown) override {
        const std::string name = keyDown ? "down" : "up";
        log.push_back("create " + name + " " + std::to_string(keyCode) +
                      (source ? "" : " without source"));
        if ((keyDown && downFails) || (!keyDown && upFails)) {
            return nullptr;
        }
        return handle(name);
    }
    void setFlags(const Event& event, std::uint64_t flags) override {
        char text[32];
        std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(flags));
        log.push_back("flags " + *static_cast<std::string*>(event.get()) + " " + text);
    }
    void post(int tap, const Event& event) override {
        log.push_back("post " + std::to_string(tap) + " " +
                      *static_cast<std::string*>(event.get()));
    }
    bool delivered(const Source& source) override {
        log.push_back(std::string("delivered? ") + (source ? "source" : "none"));
        return delivers;
    }

private:
    std::shared_ptr<void> handle(const std::string& name) {
        return std::shared_ptr<std::string>(new std::string(name), [this](std::string* n) {
            log.push_back("release " + *n);
            delete n;
        });
    }
};

class TrustLoggingSystem : public fake::System {
public:
    std::vector<std::string>* log = nullptr;
    bool isTrusted() override {
        if (log) {
            log->push_back("trusted?");
        }
        return fake::System::isTrusted();
    }
};

TEST(PasteKeystroke, PostsVWithCommandAloneInOrderThenAsksDeliveryAndTrust) {
    // The chord went out, as the events tell for their source, and trusted afterwards: only both
    // make a paste. Delivery is asked first, while the source is held (a way in confirms the
    // chord by the caller's deadline); trust only of a chord that went out.
    struct Case {
        bool trusted, delivers, pasted;
    };
    for (const auto c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false},
                         Case{false, false, false}}) {
        RecordingEvents events;
        events.delivers = c.delivers;
        TrustLoggingSystem system;
        system.log = &events.log;
        system.trusted = c.trusted;
        EXPECT_EQ(PasteKeystroke::send(events, system), c.pasted);
        std::vector<std::string> expected = {"source 1",          "create down 9",    "create up 9",
                                             "flags down 100000", "flags up 100000",  "post 0 down",
                                             "post 0 up",         "delivered? source"};
        if (c.delivers) {
            expected.push_back("trusted?");
        }
        expected.insert(expected.end(), {"release up", "release down", "release source"});
        EXPECT_EQ(events.log, expected);
    }
}

TEST(PasteKeystroke, NothingIsPostedOnceTheCallersWaitIsAlmostOver) {
    using namespace std::chrono_literals;
    const auto allowance = PasteKeystroke::answerAllowance;
    struct Case {
        std::chrono::steady_clock::duration left; // of the caller's wait, as the paste starts
        std::chrono::milliseconds sourceTakes;
        bool posted;
    };
    const Case cases[] = {
        {-1s, 0ms, false},
        {allowance / 2, 0ms, false},
        // The wait runs out while the source is made: the chord does not start after it.
        {allowance + 100ms, 150ms, false},
        {allowance + 2s, 0ms, true},
        {allowance + 2s, 150ms, true},
    };
    for (const auto& c : cases) {
        RecordingEvents events;
        events.sourceTakes = c.sourceTakes;
        fake::System system;
        const auto deadline = std::chrono::steady_clock::now() + c.left;
        EXPECT_EQ(PasteKeystroke::send(events, system, deadline), c.posted);
        const auto posts = std::count_if(events.log.begin(), events.log.end(),
                                         [](const auto& line) { return line.starts_with("post"); });
        EXPECT_EQ(posts, c.posted ? 2 : 0) << ::testing::PrintToString(events.log);
        EXPECT_EQ(system.trustQueries, c.posted ? 1 : 0);
    }
}

TEST(PasteKeystroke, NothingIsPostedWhenAnEventCannotBeMade) {
    RecordingEvents noUp;
    noUp.upFails = true;
    fake::System system;
    EXPECT_FALSE(PasteKeystroke::send(noUp, system));
    EXPECT_EQ(noUp.log, (std::vector<std::string>{"source 1", "create down 9", "create up 9",
                                                  "release down", "release source"}));

    RecordingEvents noDown;
    noDown.downFails = true;
    EXPECT_FALSE(PasteKeystroke::send(noDown, system));
    EXPECT_EQ(noDown.log,
              (std::vector<std::string>{"source 1", "create down 9", "release source"}));
    EXPECT_EQ(system.trustQueries, 0);

    // A missing source is passed on as it is, not treated as a failure by itself.
    RecordingEvents noSource;
    noSource.sourceFails = true;
    EXPECT_TRUE(PasteKeystroke::send(noSource, system));
    EXPECT_EQ(noSource.log[1], "create down 9 without source");
}

TEST(PasteKeystroke, NothingIsPostedForACallerThatLeftWhileTheSourceWasMade) {
    // The caller is asked last, once the source (a way in's turn) and the events are had: one
    // who leaves while they are made gets nothing typed; one who stays, or a request whose
    // transport cannot tell, gets the chord.
    struct Case {
        const char* name;
        bool told, leaves, posted;
    };
    for (const auto c :
         {Case{"leaves while the source is made", true, true, false},
          Case{"stays", true, false, true}, Case{"nobody tells", false, false, true}}) {
        SCOPED_TRACE(c.name);
        RecordingEvents events;
        fake::System system;
        bool gone = false;
        std::vector<std::string> asked;
        std::optional<HelperCallerWait::Scope> waits;
        if (c.told) {
            waits.emplace([&] {
                asked.push_back(events.log.empty() ? "nothing yet" : events.log.back());
                return !gone;
            });
        }
        events.onSource = [&] { gone = c.leaves; };
        EXPECT_EQ(PasteKeystroke::send(events, system), c.posted);
        const auto posts = std::count_if(events.log.begin(), events.log.end(),
                                         [](const auto& line) { return line.starts_with("post"); });
        EXPECT_EQ(posts, c.posted ? 2 : 0);
        EXPECT_EQ(asked, c.told ? std::vector<std::string>{"flags up 100000"}
                                : std::vector<std::string>{});
    }
}

TEST(PasteKeystroke, NothingIsPostedWhenAskingTheCallerTookItsDeadline) {
    using namespace std::chrono_literals;
    // Asking reads the bus, which may be held by others for a while: the time it took counts
    // against the caller's deadline like the making of the events does.
    RecordingEvents events;
    fake::System system;
    const HelperCallerWait::Scope waits([] {
        std::this_thread::sleep_for(100ms);
        return true;
    });
    const auto deadline = std::chrono::steady_clock::now() + PasteKeystroke::answerAllowance + 60ms;
    EXPECT_FALSE(PasteKeystroke::send(events, system, deadline));
    EXPECT_EQ(std::count_if(events.log.begin(), events.log.end(),
                            [](const auto& line) { return line.starts_with("post"); }),
              0);
}

TEST(HelperAgent, AnnouncementReadsVersionAndTrustAfreshEachTime) {
    fake::System system;
    RecordingEvents events;
    auto callbacks = HelperAgent::callbacks(events, system);
    EXPECT_EQ(callbacks.announce(), (HelperAnnouncement{1, "1.2.3", {paste}, {paste}}));
    system.trusted = false;
    system.version = std::nullopt;
    EXPECT_EQ(callbacks.announce(), (HelperAnnouncement{1, "0", {paste}, {}}));
    system.version = "2.0.0";
    EXPECT_EQ(callbacks.announce().version, "2.0.0");

    // A paste without the permission still posts both events and answers false.
    EXPECT_FALSE(callbacks.perform(paste, std::nullopt));
    EXPECT_EQ(std::count_if(events.log.begin(), events.log.end(),
                            [](const std::string& line) { return line.starts_with("post"); }),
              2);
}

} // namespace
} // namespace kestrio
