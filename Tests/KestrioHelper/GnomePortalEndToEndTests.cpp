// The helper on a GNOME session as the desktop really is: headless mutter, the desktop's own
// RemoteDesktop portal (the portal front end and its GNOME backend, started by the bus), and a
// user who keeps a keyboard on the seat, answers the desktop's "Remote Desktop" dialog and types
// in a GTK 3 field. Checked: setup's grant through that dialog, a fresh helper's silent restore,
// the clipboard's text landing once per paste, and a grant the user did not let the desktop
// remember. The whole session is one unprivileged user's, as a desktop is: under root every
// process of it (bus, compositor, portals, setup, helper, client, field) runs as `nobody`, from
// copies in a folder of that user's. Runs where that desktop is installed (the Debian 13 root of
// the tests); skipped elsewhere.
#include "ActivatedHelper.h"
#include "DesktopSession.h"
#include "Support/FileLines.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <thread>

namespace kestrio {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::Desktop;
using testing::HeadlessCompositor;
namespace fs = std::filesystem;

// Waits until the text of `path` is `before` and one more whole line; its text then.
std::string awaitLineAfter(const fs::path& path, const std::string& before) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    std::string content;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        content.assign(std::istreambuf_iterator<char>(in), {});
        if (content.size() > before.size() && content.ends_with('\n')) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    return content;
}

// The fields and terminals are opened before setup, as the user's application is open when the
// user sets the helper up from it: the desktop gives it the keyboard back when its dialog closes
// (a window opened after the user answered the dialog gets no focus: the desktop keeps windows
// from taking it without the user's doing).
class GnomePortalEndToEnd : public testing::DesktopSession {
protected:
    // The field and the terminal hold the clipboard, as the application the user pastes in
    // does; the keyboard's layouts come from the system's bus (localed).
    Desktop desktop() const override {
        return {
            .what = "GNOME desktop (mutter, xdg-desktop-portal-gnome, the accessibility "
                    "bindings)",
            .requiredBy = "KESTRIO_REQUIRE_GNOME",
            .installed = "command -v mutter >/dev/null && "
                         "test -x /usr/libexec/xdg-desktop-portal && "
                         "test -x /usr/libexec/xdg-desktop-portal-gnome && "
                         "/usr/bin/python3 -c \"import gi; gi.require_version('Atspi', '2.0')\"",
            .compositor = HeadlessCompositor::Kind::mutter,
            .environment = {{"XDG_CURRENT_DESKTOP", "GNOME"},
                            {"XDG_SESSION_TYPE", "wayland"},
                            {"GDK_BACKEND", "wayland"},
                            {"GSETTINGS_BACKEND", "memory"}},
            .user = "gnome_user.py",
            .userStarts = 20s,
            .tools = {GNOME_USER, LOCALED, VTE_TERMINAL},
            .systemServices = {{"/usr/bin/python3", (tools() / "localed.py").string(), layouts()}},
            .clipboardHolder = false};
    }

    void TearDown() override {
        terminal_.reset();
        DesktopSession::TearDown();
    }

    // The dialogs spoke of this desktop's own: its "Remote Desktop" dialog, what to switch on
    // in it and what to leave ticked.
    void setupEnded(const std::string& shown) override {
        EXPECT_NE(shown.find("Allow\u2026 opens the desktop's \"Remote Desktop\" dialog: switch "
                             "on \"Allow Remote Interaction\""),
                  std::string::npos)
            << shown;
        if (field_) {
            // The desktop gives the field the keyboard back once its dialog has gone; what the
            // user types before that goes nowhere.
            ASSERT_EQ(field_->line(10s), "active") << "the field never got the keyboard back";
        }
        if (terminal_) {
            ASSERT_EQ(terminal_->line(10s), "active") << "the terminal never got the keyboard back";
        }
    }

    // A VTE terminal whose application holds the clipboard, focused, running a program that
    // records every byte it receives in `record()`, with a text field beside it in its window.
    // Opened before setup, as the field is.
    // `toolkit`: gtk3 (GNOME Terminal's widget) or gtk4 (Console's and Ptyxis').
    void openTerminal(const std::string& toolkit = "gtk3") {
        terminal_ =
            std::make_unique<Child>(asUser({"env", "PYTHONIOENCODING=utf-8", "/usr/bin/python3",
                                            (tools() / "vte_terminal.py").string(), toolkit,
                                            record().string(), "--clipboard", clipboard}),
                                    true);
        ASSERT_EQ(terminal_->line(15s), "ready");
        std::this_thread::sleep_for(300ms);
    }
    fs::path record() const { return folder_.path() / "record"; }

    // The first line from the terminal's window that starts with `prefix` (or what came last).
    std::string terminalSays(const std::string& prefix) {
        std::string last = "(nothing)";
        while (auto line = terminal_->line(5s)) {
            last = *line;
            if (line->starts_with(prefix)) {
                break;
            }
        }
        return last;
    }

    // What the program in the terminal has received once it is `expected`, or the last it had
    // when it did not get there.
    std::string received(const std::string& expected) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        std::string content;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(record(), std::ios::binary);
            content.assign(std::istreambuf_iterator<char>(in), {});
            if (content == expected) {
                std::this_thread::sleep_for(300ms); // and nothing more comes
                std::ifstream again(record(), std::ios::binary);
                content.assign(std::istreambuf_iterator<char>(again), {});
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        return content;
    }

    // The portal way in as the agent uses it with the focused application's chord, one paste
    // per call of `paste`.
    std::unique_ptr<Child> chords(int pastes = 100) {
        return std::make_unique<Child>(
            asUser({(tools() / "PortalWayProbe").string(), "chords", std::to_string(pastes)}),
            true);
    }
    static std::string paste(Child& probe) {
        if (!probe.write("paste\n")) {
            return "(the probe is gone)";
        }
        return probe.line(10s).value_or("(no answer)");
    }

    // The terminal of `toolkit` gets the clipboard's text through Control+Shift+V once per
    // paste, and the field beside it Control+V, as the focus moves.
    void pasteIntoTerminalAndField(const std::string& toolkit);

    std::unique_ptr<Child> terminal_;
};

TEST_F(GnomePortalEndToEnd, SetupGrantsThroughTheDesktopsDialogAndEveryPasteLandsOnce) {
    openField();
    grantThroughSetup();
    ASSERT_FALSE(HasFatalFailure());

    // The helper the bus starts from that registration restores the grant without a word to the
    // user, and each paste puts the clipboard's text in the field once, between what the user
    // types (a key held or left over would show there).
    const std::string setupSessions = user("sessions");
    EXPECT_EQ(client("hello").output, testing::authorizedHello);
    pasteBetweenLetters(20);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(user("dialogs"), "dialogs 0") << "the helper restored its grant silently";
    EXPECT_EQ(sessionsSince(setupSessions), std::make_pair(1, 0))
        << "one session, restored once, for all the pastes";
}

TEST_F(GnomePortalEndToEnd, TwoCallersPastingAtOnceTypeOnePasteForEveryTrue) {
    openField();
    grantThroughSetup();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(client("hello").output, testing::authorizedHello);

    // Two pastes asked at the same moment share the one portal session: mutter ignores a press
    // of a key already down, so two chords interleaved would paste once though both said true.
    std::string expected;
    int trues = 0;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        const std::string before(1, static_cast<char>('a' + round));
        ASSERT_EQ(user("type " + before), "typed");
        expected += before;
        ASSERT_EQ(fieldText(expected), expected);
        std::string other;
        std::thread second([&] { other = client("paste").output; });
        const std::string first = client("paste").output;
        second.join();
        for (const auto& output : {first, other}) {
            if (output == "true\n") {
                ++trues;
                expected += clipboard;
            }
        }
        const std::string text = fieldText(expected);
        EXPECT_EQ(text, expected) << first << other;
        expected = text;
    }
    EXPECT_EQ(trues, 10);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(fieldText(expected), expected) << "nothing arrives late";
}

TEST_F(GnomePortalEndToEnd, AStoppedPortalFrontEndLeavesNothingLateOrHeld) {
    std::string expected;
    grantAndPasteOnce(expected);
    ASSERT_FALSE(HasFatalFailure());

    // The portal stops answering (stopped, as a process the system pages out or debugs is).
    const auto stopped =
        whileStopped({"org.freedesktop.portal.Desktop"}, false, [&] { return client("paste"); });
    ASSERT_FALSE(HasFatalFailure());
    if (withEi()) {
        // The chord goes to mutter's EIS server on the connection the portal handed out: the
        // portal is not on its way, and the paste lands once.
        EXPECT_EQ(stopped.output, "true\n");
        expected += clipboard;
    } else {
        EXPECT_EQ(stopped.output, "false\n");
    }

    // What the helper sent before it gave up reaches the desktop now, and types nothing: no
    // paste, no "v", and no Control left held (the user's next letter is a letter). The next
    // paste restores the grant silently and lands once.
    nothingLateAndTheNextPasteLands(expected);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(user("dialogs"), "dialogs 0");
}

TEST_F(GnomePortalEndToEnd, AStoppedDesktopGetsAFalseAndNothingArrivesLate) {
    std::string expected;
    grantAndPasteOnce(expected);
    ASSERT_FALSE(HasFatalFailure());

    // Mutter and the portal's GNOME backend stop; the front end still answers key calls, having
    // passed them on. The paste is false, and nothing of it is typed when they resume.
    const auto answer = whileStopped({"org.freedesktop.impl.portal.desktop.gnome"}, true,
                                     [&] { return client("paste"); });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(answer.output, "false\n");
    nothingLateAndTheNextPasteLands(expected);
}

TEST_F(GnomePortalEndToEnd, AfterEachIdleCloseTheGrantIsRestoredSilentlyAndThePasteLands) {
    openField();
    grantThroughSetup();
    ASSERT_FALSE(HasFatalFailure());

    // The portal way in as the agent has it, its session closed after 1.5 s without a paste
    // (so that the desktop's sharing indicator goes out): a first paste, then three more, each
    // after an idle close, each restoring the grant (GNOME hands back the same token).
    pasteAfterEachIdleClose(20s);
}

TEST_F(GnomePortalEndToEnd, SetupDoesNotEndReadyWhenTheUserLeavesRememberUnticked) {
    const fs::path err = folder_.path() / "setup-err";
    Child setup = startSetup(err);
    std::fstream answer(answers(), std::ios::in | std::ios::out);
    answer << "1\n1\n" << std::flush; // Set Up, then Allow…
    ASSERT_EQ(user("allow-forgetting"), "allowed");
    // The user checks until setup has the desktop's answer (until then it says only that the
    // permission is pending): it never says "installed", and says why not.
    const std::string pending = "helper setup: needsSetupConsent\n"
                                "helper setup: needsPermission(firstRun: true)\n"
                                "helper setup: permissionPending(firstRun: true)\n";
    const std::string why = "helper setup: permissionPending(firstRun: true): the desktop granted "
                            "remote interaction without keeping it (no restore token); allow "
                            "again with \"Remember This Selection\" ticked\n";
    std::string said = testing::awaitText(err, pending, 15s);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!said.ends_with(why) && said.find("installed") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        answer << "1\n" << std::flush; // Check Permission
        said = awaitLineAfter(err, said);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(said.starts_with(pending)) << said;
    EXPECT_TRUE(said.ends_with(why)) << said;
    EXPECT_EQ(said.find("installed"), std::string::npos) << said;
    answer << "2\n" << std::flush; // not now
    answer.close();
    EXPECT_EQ(setup.line(10s), "status 0");
    EXPECT_FALSE(fs::exists(tokenFile()));
    EXPECT_EQ(client("hello").output, testing::unauthorizedHello);
}

TEST_F(GnomePortalEndToEnd, AFocusedGtk3TerminalGetsControlShiftVOnceAFieldBesideItControlV) {
    pasteIntoTerminalAndField("gtk3");
}

TEST_F(GnomePortalEndToEnd, AFocusedGtk4TerminalGetsControlShiftVOnceAFieldBesideItControlV) {
    pasteIntoTerminalAndField("gtk4");
}

void GnomePortalEndToEnd::pasteIntoTerminalAndField(const std::string& toolkit) {
    openTerminal(toolkit);
    grantThroughSetup();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(user("type a"), "typed");
    std::string expected = "a";
    ASSERT_EQ(received(expected), expected);

    // The helper the bus starts, called through the client, asks the accessibility bus for the
    // focused widget: a terminal, so the chord is Control+Shift+V, and the program in the
    // terminal gets the clipboard's text (Control+V would give it a bare ^V), once per paste,
    // between what the user types (a key held shows there).
    for (const std::string letter : {"b", "c", "d"}) {
        SCOPED_TRACE(letter);
        EXPECT_EQ(client("paste").output, "true\n");
        expected += clipboard;
        EXPECT_EQ(received(expected), expected);
        ASSERT_EQ(user("type " + letter), "typed");
        expected += letter;
        EXPECT_EQ(received(expected), expected);
    }

    // The focus moves to the text field beside the terminal, and the paste follows it at once:
    // Control+V lands in the field, nothing in the terminal; then back.
    ASSERT_TRUE(terminal_->write("focus entry\n"));
    ASSERT_EQ(terminalSays("focused"), "focused");
    EXPECT_EQ(client("paste").output, "true\n");
    EXPECT_EQ(terminalSays("text "), "text \"" + clipboard + "\"");
    ASSERT_TRUE(terminal_->write("focus terminal\n"));
    ASSERT_EQ(terminalSays("focused"), "focused");
    EXPECT_EQ(client("paste").output, "true\n");
    expected += clipboard;
    EXPECT_EQ(received(expected), expected);

    std::this_thread::sleep_for(1s);
    EXPECT_EQ(received(expected), expected) << "nothing arrives late";
    EXPECT_EQ(user("dialogs"), "dialogs 0");
}

TEST_F(GnomePortalEndToEnd, AStoppedAccessibilityBusHoldsNoPasteAndTheFocusIsFollowedAfter) {
    openTerminal();
    grantThroughSetup();
    ASSERT_FALSE(HasFatalFailure());
    const auto probe = chords();
    std::string answer = paste(*probe);
    EXPECT_TRUE(answer.starts_with("focus terminal ")) << answer;
    std::string expected = clipboard;
    ASSERT_EQ(received(expected), expected);

    // The accessibility bus stops (its daemon, started by the bus launcher that owns
    // org.a11y.Bus): the question is not waited for past its few milliseconds, the paste goes
    // out with what was followed until then, and lands once.
    const std::string launcher = user("pid org.a11y.Bus");
    ASSERT_TRUE(launcher.starts_with("pid ")) << launcher;
    std::string children;
    const std::string pid = launcher.substr(4);
    std::getline(std::ifstream("/proc/" + pid + "/task/" + pid + "/children"), children);
    ASSERT_FALSE(children.empty()) << "the launcher started no bus";
    const pid_t daemon = std::stoi(children);
    ASSERT_EQ(kill(daemon, SIGSTOP), 0);
    answer = paste(*probe);
    double asked = -1;
    std::sscanf(answer.c_str() + std::min(answer.size(), answer.find("ask_us ") + 7), "%lf",
                &asked);
    EXPECT_TRUE(answer.starts_with("focus terminal ")) << answer;
    EXPECT_NE(answer.find(" paste true "), std::string::npos) << answer;
    EXPECT_GE(asked, 0) << answer;
    EXPECT_LT(asked, 100'000) << "the question waited on the stopped bus: " << answer;
    expected += clipboard;
    EXPECT_EQ(received(expected), expected);
    ASSERT_EQ(kill(daemon, SIGCONT), 0);

    // Once it runs again the focus is followed as before, and nothing came late.
    ASSERT_TRUE(terminal_->write("focus entry\n"));
    ASSERT_EQ(terminalSays("focused"), "focused");
    answer = paste(*probe);
    EXPECT_TRUE(answer.starts_with("focus unknown paste true ")) << answer;
    EXPECT_EQ(terminalSays("text "), "text \"" + clipboard + "\"");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(received(expected), expected) << "nothing arrives late";
}

TEST_F(GnomePortalEndToEnd, AFocusedFieldThatTellsTheAccessibilityBusStillGetsControlV) {
    openField("gtk3", true);
    grantThroughSetup();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(user("type a"), "typed");
    std::string expected = "a";
    ASSERT_EQ(fieldText(expected), expected);
    const auto probe = chords();
    for (int paste = 0; paste < 2; ++paste) {
        const std::string answer = GnomePortalEndToEnd::paste(*probe);
        EXPECT_TRUE(answer.starts_with("focus unknown paste true ")) << answer;
        expected += clipboard;
        EXPECT_EQ(fieldText(expected), expected);
    }
}

// Not a test: what a paste costs through the real desktop, for Benchmarks/desktop-portal-paste.sh
// (the agent's way in, in a process of its own: warm pastes, then pastes after an idle close).
TEST_F(GnomePortalEndToEnd, DISABLED_CostOfAPaste) {
    grantThroughSetup();
    ASSERT_FALSE(HasFatalFailure());
    printCostOfAPaste();
}

// Not a test: what the question for the focused application adds to a paste through the real
// desktop, for Benchmarks/gnome-focus-question.sh: the agent's way in (in a process of its own)
// pastes into a VTE terminal, asking for the focus before each paste: the first question
// (connection, each application asked once), questions with the focus where it was, and
// questions right after the focus moved (between the terminal and the field beside it).
TEST_F(GnomePortalEndToEnd, DISABLED_CostOfTheFocusQuestion) {
    openTerminal();
    grantThroughSetup();
    ASSERT_FALSE(HasFatalFailure());
    const char* counts = std::getenv("GNOME_FOCUS_COUNTS"); // "STEADY MOVED"
    std::istringstream in(counts ? counts : "200 20");
    int steady = 0, moved = 0;
    in >> steady >> moved;
    const auto probe = chords(1 + steady + moved);
    // The question's time and the keystroke's, from the probe's answer.
    const auto times = [](const std::string& answer) {
        double asked = -1, typed = -1;
        if (const auto at = answer.find("ask_us "); at != std::string::npos) {
            std::sscanf(answer.c_str() + at, "ask_us %lf paste_us %lf", &asked, &typed);
        }
        return std::make_pair(asked, typed);
    };
    const auto report = [](const char* name, std::vector<std::pair<double, double>> all) {
        if (all.empty()) {
            return;
        }
        std::vector<double> asked, typed;
        for (const auto& [a, t] : all) {
            asked.push_back(a);
            typed.push_back(t);
        }
        std::sort(asked.begin(), asked.end());
        std::sort(typed.begin(), typed.end());
        std::printf("%s: ask p50_us %.1f min_us %.1f max_us %.1f; paste p50_us %.1f (%zu)\n", name,
                    asked[asked.size() / 2], asked.front(), asked.back(), typed[typed.size() / 2],
                    asked.size());
    };
    report("first question", {times(paste(*probe))});
    std::vector<std::pair<double, double>> still;
    for (int i = 0; i < steady; ++i) {
        still.push_back(times(paste(*probe)));
    }
    report("focus where it was", still);
    std::vector<std::pair<double, double>> after;
    int wrong = 0;
    for (int i = 0; i < moved; ++i) {
        terminal_->write(i % 2 == 0 ? "focus entry\n" : "focus terminal\n");
        if (terminalSays("focused") != "focused") {
            break;
        }
        const std::string answer = paste(*probe);
        after.push_back(times(answer));
        // The field, then the terminal again: an answer that missed the move is wrong.
        if (!answer.starts_with(i % 2 == 0 ? "focus unknown " : "focus terminal ")) {
            std::printf("focus just moved: wrong: %s\n", answer.c_str());
            ++wrong;
        }
    }
    report("focus just moved", after);
    std::printf("focus just moved: %d wrong of %zu\n", wrong, after.size());
}

// A user who writes Russian: the active layout has no "v" (GNOME finds a key for a keysym only in
// the active layout), and the chord must go out as the keys of Control and of the key that is "v"
// in the user's other layout.
class GnomePortalInRussian : public GnomePortalEndToEnd {
protected:
    std::string layouts() const override { return "ru,us"; }
};

TEST_F(GnomePortalInRussian, ThePasteLandsWhileTheActiveLayoutHasNoV) {
    openField();
    grantThroughSetup();
    ASSERT_FALSE(HasFatalFailure());
    std::string expected;
    EXPECT_EQ(pasteBetween({{"ж", "ж"}, {"я", "я"}, {"ф", "ф"}}, expected), 3);
}

} // namespace
} // namespace kestrio
