#include "HelperDeclineNote.h"
#include "Linux/LinuxHelperSystem.h"
#include "Linux/SessionInput.h"
#include "PasteKeystroke.h"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace kestrio {
namespace {

// What the ways in of one session were asked, in order, from any thread.
class Log {
public:
    void push_back(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A way in that logs what it is asked, under its name.
class FakeWay : public HelperInputWay {
public:
    FakeWay(std::string name, Log& log, bool trusted = true, bool delivers = true)
        : name_(std::move(name)), log_(log), trusted_(trusted), delivers_(delivers) {}

    Source createSource(int) override {
        log_.push_back(name_ + " source");
        return std::make_shared<int>(0);
    }
    Event createKeyboardEvent(const Source& source, std::uint16_t, bool keyDown) override {
        log_.push_back(name_ + (keyDown ? " down" : " up") + (source ? "" : " without source"));
        return hasKeys ? std::make_shared<int>(keyDown ? 1 : 2) : nullptr;
    }
    void setFlags(const Event&, std::uint64_t) override { log_.push_back(name_ + " flags"); }
    void post(int, const Event& event) override {
        log_.push_back(name_ + " post " + std::to_string(*std::static_pointer_cast<int>(event)));
    }
    bool isTrusted() override {
        log_.push_back(name_ + " trusted?");
        return trusted_;
    }
    void requestTrust() override { log_.push_back(name_ + " request"); }
    bool delivered(const Source&) override { return delivers_; }
    std::optional<FocusedApplication> focusedApplication() override {
        log_.push_back(name_ + " focus?");
        return focus;
    }
    void usePasteChord(const Source& source, PasteChord chord) override {
        log_.push_back(name_ + " chord " + std::string(pasteChordName(chord)) +
                       (source ? "" : " without source"));
    }

    std::optional<FocusedApplication> focus;
    bool hasKeys = true; // whether the keymap has the keys of every chord

private:
    std::string name_;
    Log& log_;
    bool trusted_;
    bool delivers_;
};

enum class Probe { absent, away, silent, answeringWithKeyboard, answeringWithout };

// The candidates of one session, counting what gets made.
struct Session {
    Log log;
    Probe probe = Probe::absent;
    bool portal = true;
    bool xtest = true;
    bool delivers = true; // whether the virtual keyboard's chords go out
    int probes = 0, portals = 0, xtests = 0;
    std::chrono::milliseconds probeTakes{0};
    // The keys of the seat the compositor's probe tells, and those the portal was made with.
    std::shared_ptr<const PasteKeySource> seatKeys, portalKeys;
    // The XTest way in made, and the user's table of chords.
    FakeWay* xtestWay = nullptr;
    std::shared_ptr<const PasteChordTable> userChords;

    SessionInput::Ways ways() {
        return {
            [this]() -> CompositorProbe {
                ++probes;
                std::this_thread::sleep_for(probeTakes);
                switch (probe) {
                case Probe::absent:
                    return compositor::Absent{};
                case Probe::away:
                    return compositor::Away{};
                case Probe::silent:
                    return compositor::Silent{};
                case Probe::answeringWithKeyboard:
                    return compositor::Answering{
                        std::make_unique<FakeWay>("virtual keyboard", log, true, delivers)};
                case Probe::answeringWithout:
                    break;
                }
                return compositor::Answering{nullptr, seatKeys};
            },
            [this](std::shared_ptr<const PasteKeySource> keys) -> std::unique_ptr<HelperInputWay> {
                ++portals;
                portalKeys = std::move(keys);
                return portal ? std::make_unique<FakeWay>("portal", log) : nullptr;
            },
            [this]() -> std::unique_ptr<HelperInputWay> {
                ++xtests;
                if (!xtest) {
                    return nullptr;
                }
                auto way = std::make_unique<FakeWay>("xtest", log);
                xtestWay = way.get();
                return way;
            },
            [this] { return userChords; }};
    }
};

TEST(SessionInput, ChoosesTheWayInOfTheSession) {
    using C = SessionInput::Choice;
    struct Case {
        Probe probe;
        bool portal, xtest;
        C choice;
        int portalsMade, xtestsMade;
    };
    const Case cases[] = {
        // No Wayland compositor: XTest, and only XTest; without it (no X display either) the
        // session is asked again at the next call.
        {Probe::absent, true, true, C::xtest, 0, 1},
        {Probe::absent, true, false, C::undecided, 0, 3},
        // A compositor that answers: XTest never counts, even with an X display there.
        {Probe::answeringWithKeyboard, true, true, C::virtualKeyboard, 0, 0},
        {Probe::answeringWithout, true, true, C::portal, 1, 0},
        {Probe::answeringWithout, false, true, C::none, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.probe) * 100 + c.portal * 10 + c.xtest);
        Session session;
        session.probe = c.probe;
        session.portal = c.portal;
        session.xtest = c.xtest;
        SessionInput input(session.ways());
        EXPECT_EQ(input.choice(), C::undecided);
        EXPECT_EQ(session.probes, 0); // nothing is asked before it is needed

        const bool decided = c.choice != C::undecided;
        EXPECT_EQ(input.isTrusted(), decided && c.choice != C::none);
        EXPECT_EQ(input.choice(), c.choice);
        input.isTrusted();
        input.requestTrust();
        EXPECT_EQ(session.probes, decided ? 1 : 3); // the choice is kept
        EXPECT_EQ(session.portals, c.portalsMade);
        EXPECT_EQ(session.xtests, c.xtestsMade);
    }
}

TEST(SessionInput, ThePortalTypesWithTheKeysOfTheCompositorsSeat) {
    struct Keys final : PasteKeySource {
        std::optional<PasteKeys> keys() const override { return PasteKeys{29, 47}; }
    };
    for (const bool seatHasKeys : {true, false}) {
        Session session;
        session.probe = Probe::answeringWithout;
        if (seatHasKeys) {
            session.seatKeys = std::make_shared<Keys>();
        }
        SessionInput input(session.ways());
        input.isTrusted();
        ASSERT_EQ(input.choice(), SessionInput::Choice::portal);
        EXPECT_EQ(session.portalKeys, session.seatKeys);
    }
}

TEST(SessionInput, WithoutAWayInNothingIsPostedAndThePasteFails) {
    Session session;
    session.probe = Probe::answeringWithout;
    session.portal = false;
    SessionInput input(session.ways());
    LinuxHelperSystem system(&input);
    EXPECT_FALSE(PasteKeystroke::send(input, system));
    EXPECT_FALSE(system.isTrusted());
    system.requestTrust();
    EXPECT_EQ(session.log.lines(), std::vector<std::string>{});
}

TEST(SessionInput, TheChosenWayInPostsTheChordAndAnswersForTheProcess) {
    Session session;
    session.probe = Probe::answeringWithKeyboard;
    SessionInput input(session.ways());
    LinuxHelperSystem system(&input);
    EXPECT_TRUE(PasteKeystroke::send(input, system));
    system.requestTrust();
    EXPECT_EQ(session.log.lines(),
              (std::vector<std::string>{"virtual keyboard source", "virtual keyboard focus?",
                                        "virtual keyboard chord ctrl+v", "virtual keyboard down",
                                        "virtual keyboard up", "virtual keyboard flags",
                                        "virtual keyboard flags", "virtual keyboard post 1",
                                        "virtual keyboard post 2", "virtual keyboard trusted?",
                                        "virtual keyboard request"}));
}

TEST(SessionInput, EachPasteTypesTheChordOfTheFocusedApplicationOrNothing) {
    Session session;
    SessionInput input(session.ways());
    LinuxHelperSystem system(&input);
    ASSERT_TRUE(input.isTrusted());
    ASSERT_NE(session.xtestWay, nullptr);
    const auto user = [](const char* text) {
        return std::make_shared<const PasteChordTable>(PasteChordTable::parse(text).table);
    };
    struct Case {
        std::optional<FocusedApplication> focus;
        std::shared_ptr<const PasteChordTable> userChords;
        const char* chord; // none: no keystroke at all
    };
    const Case cases[] = {
        {std::nullopt, nullptr, "ctrl+v"},
        {FocusedApplication{{"kitty"}}, nullptr, "ctrl+shift+v"},
        {FocusedApplication{{"emacs", "Emacs"}}, nullptr, "shift+insert"},
        {FocusedApplication{{"xterm", "XTerm"}}, nullptr, nullptr},
        // The user's table, changed between two pastes.
        {FocusedApplication{{"xterm", "XTerm"}}, user("XTerm = shift+insert"), "shift+insert"},
        {FocusedApplication{{"gedit"}}, user("* = none"), nullptr},
        {FocusedApplication{{"gedit"}}, user("* = ctrl+shift+v"), "ctrl+shift+v"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.chord ? each.chord : "none");
        session.xtestWay->focus = each.focus;
        session.userChords = each.userChords;
        const auto before = session.log.lines().size();
        HelperDeclineNote::take();
        const bool pasted = PasteKeystroke::send(input, system);
        auto lines = session.log.lines();
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
        if (each.chord == nullptr) {
            EXPECT_FALSE(pasted);
            EXPECT_EQ(lines, (std::vector<std::string>{"xtest source", "xtest focus?"}));
            EXPECT_EQ(HelperDeclineNote::take(), std::string(HelperDeclineNote::noPasteChord));
        } else {
            EXPECT_TRUE(pasted);
            // Told once, right after the source is made and before any event.
            EXPECT_EQ(lines, (std::vector<std::string>{"xtest source", "xtest focus?",
                                                       std::string("xtest chord ") + each.chord,
                                                       "xtest down", "xtest up", "xtest flags",
                                                       "xtest flags", "xtest post 1",
                                                       "xtest post 2", "xtest trusted?"}));
            EXPECT_EQ(HelperDeclineNote::take(), std::nullopt);
        }
    }
}

TEST(SessionInput, AChordWithoutKeysInTheKeymapIsNotTypedAndSaysSo) {
    Session session;
    SessionInput input(session.ways());
    LinuxHelperSystem system(&input);
    ASSERT_TRUE(input.isTrusted());
    session.xtestWay->hasKeys = false;
    HelperDeclineNote::take();
    EXPECT_FALSE(PasteKeystroke::send(input, system));
    EXPECT_EQ(HelperDeclineNote::take(), std::string(HelperDeclineNote::noPasteKeys));
    const auto lines = session.log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& line) { return line.starts_with("xtest post"); }),
              0);
}

TEST(SessionInput, AChordThatDidNotGoOutIsNoPasteThoughTheWayInAnswers) {
    Session session;
    session.probe = Probe::answeringWithKeyboard;
    session.delivers = false;
    SessionInput input(session.ways());
    LinuxHelperSystem system(&input);
    // The way in answers its trust query, but the chord it was given was lost on the way: the
    // chosen way in says so for the chord's source.
    EXPECT_FALSE(PasteKeystroke::send(input, system));
    auto source = input.createSource(HelperKeyEvents::hidSystemState);
    EXPECT_FALSE(input.delivered(source));
    EXPECT_FALSE(input.delivered(nullptr));
    // A hello asks about the way in alone.
    EXPECT_TRUE(system.isTrusted());
    session.delivers = true;
    SessionInput delivering(session.ways());
    LinuxHelperSystem deliveringSystem(&delivering);
    EXPECT_TRUE(PasteKeystroke::send(delivering, deliveringSystem));
}

TEST(SessionInput, ASilentCompositorLeavesTheChoiceOpenUntilItAnswers) {
    Session session;
    session.probe = Probe::silent;
    SessionInput input(session.ways());
    EXPECT_FALSE(input.isTrusted());
    EXPECT_FALSE(input.createSource(1));
    EXPECT_EQ(input.choice(), SessionInput::Choice::undecided);
    EXPECT_EQ(session.xtests, 0); // a Wayland session that is slow to answer is still one

    session.probe = Probe::answeringWithKeyboard;
    EXPECT_TRUE(input.isTrusted());
    EXPECT_EQ(input.choice(), SessionInput::Choice::virtualKeyboard);
    EXPECT_EQ(session.probes, 3);
}

TEST(SessionInput, ACompositorAwayIsAskedAgainWhileXTestServesMeanwhile) {
    Session session;
    session.probe = Probe::away;
    SessionInput input(session.ways());
    LinuxHelperSystem system(&input);
    EXPECT_TRUE(PasteKeystroke::send(input, system));
    EXPECT_TRUE(input.isTrusted());
    EXPECT_EQ(input.choice(), SessionInput::Choice::undecided);
    EXPECT_EQ(session.probes, 2); // asked at every call but within a chord
    EXPECT_EQ(session.log.lines().front(), "xtest source");

    // The compositor is back while a chord of XTest's is under way: that chord ends on XTest,
    // the calls after it go to the compositor.
    auto source = input.createSource(HelperKeyEvents::hidSystemState);
    session.probe = Probe::answeringWithKeyboard;
    auto down = input.createKeyboardEvent(source, HelperKeyEvents::vKey, true);
    input.post(HelperKeyEvents::hidEventTap, down);
    EXPECT_TRUE(input.isTrusted());
    EXPECT_TRUE(input.delivered(source));
    EXPECT_EQ(session.log.lines().back(), "xtest trusted?");
    down.reset();
    source.reset();
    EXPECT_TRUE(PasteKeystroke::send(input, system));
    EXPECT_EQ(input.choice(), SessionInput::Choice::virtualKeyboard);
    EXPECT_EQ(session.log.lines().back(), "virtual keyboard trusted?");
    EXPECT_EQ(session.xtests, 1);

    // The variable gone too: XTest, for good.
    Session left;
    left.probe = Probe::away;
    SessionInput leftInput(left.ways());
    EXPECT_TRUE(leftInput.isTrusted());
    left.probe = Probe::absent;
    EXPECT_TRUE(leftInput.isTrusted());
    EXPECT_EQ(leftInput.choice(), SessionInput::Choice::xtest);
    EXPECT_EQ(left.xtests, 1);
}

// A way in that counts the calls it gets with a source or event some other way in made.
class OwnWay final : public HelperInputWay {
public:
    Source createSource(int) override {
        std::this_thread::sleep_for(200us); // a chord under way takes a while
        return std::make_shared<const OwnWay*>(this);
    }
    Event createKeyboardEvent(const Source& source, std::uint16_t, bool) override {
        check(source);
        return std::make_shared<const OwnWay*>(this);
    }
    void setFlags(const Event& event, std::uint64_t) override { check(event); }
    void post(int, const Event& event) override {
        check(event);
        std::this_thread::sleep_for(100us);
    }
    bool delivered(const Source& source) override {
        check(source);
        ++chords;
        return true;
    }
    bool isTrusted() override { return true; }
    void requestTrust() override {}

    std::atomic<int> chords = 0, foreign = 0;

private:
    void check(const std::shared_ptr<void>& made) {
        if (!made || *std::static_pointer_cast<const OwnWay*>(made) != this) {
            ++foreign;
        }
    }
};

TEST(SessionInput, PastesOnSeveralThreadsEachStayOnOneWayInAsTheCompositorComesBack) {
    std::atomic<bool> back = false;
    OwnWay* xtest = nullptr;
    OwnWay* keyboard = nullptr;
    SessionInput input({[&]() -> CompositorProbe {
                            if (!back) {
                                return compositor::Away{};
                            }
                            auto made = std::make_unique<OwnWay>();
                            keyboard = made.get();
                            return compositor::Answering{std::move(made)};
                        },
                        nullptr,
                        [&] {
                            auto made = std::make_unique<OwnWay>();
                            xtest = made.get();
                            return made;
                        }});
    LinuxHelperSystem system(&input);
    std::atomic<int> pasted = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 100; ++n) {
                pasted += PasteKeystroke::send(input, system) ? 1 : 0;
            }
        });
    }
    std::this_thread::sleep_for(20ms);
    back = true;
    for (auto& thread : threads) {
        thread.join();
    }
    // While chords overlap without a break XTest may keep serving; the first call after them
    // goes to the compositor.
    pasted += PasteKeystroke::send(input, system) ? 1 : 0;
    EXPECT_EQ(input.choice(), SessionInput::Choice::virtualKeyboard);
    ASSERT_NE(xtest, nullptr);
    ASSERT_NE(keyboard, nullptr);
    EXPECT_GT(xtest->chords, 0);
    EXPECT_GT(keyboard->chords, 0);
    // No chord began on one way in and went on on the other.
    EXPECT_EQ(xtest->foreign, 0);
    EXPECT_EQ(keyboard->foreign, 0);
    EXPECT_EQ(pasted, xtest->chords + keyboard->chords);
    EXPECT_EQ(pasted, 601);
}

TEST(SessionInput, CallersAtOnceShareOneChoice) {
    Session session;
    session.probe = Probe::absent;
    SessionInput input(session.ways());
    std::vector<std::thread> threads;
    std::atomic<int> trusted = 0;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] { trusted += input.isTrusted() ? 1 : 0; });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(trusted, 8);
    EXPECT_EQ(session.probes, 1);
    EXPECT_EQ(session.xtests, 1);
}

// The agent starts choosing as it starts; its first call, a moment later, waits for that choice
// as long as the choice may take, not only its own bound from when it came.
TEST(SessionInput, ACallerBehindAChoiceInProgressWaitsForIt) {
    Session session;
    session.probe = Probe::answeringWithKeyboard;
    session.probeTakes = 140ms; // answers within the compositor's bound and its module's load
    SessionInput input(session.ways(), 100ms);
    std::thread first([&input] { EXPECT_TRUE(input.isTrusted()); });
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(input.isTrusted());
    first.join();
    EXPECT_EQ(session.probes, 1);
}

TEST(LinuxHelperSystem, WithoutAWayInTheProcessIsNotTrusted) {
    LinuxHelperSystem system;
    EXPECT_FALSE(system.isTrusted());
    system.requestTrust(); // nothing to ask
}

} // namespace
} // namespace kestrio
