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
#include "Support/Child.h"
#include "Support/FileLines.h"
#include "Support/HeadlessCompositor.h"
#include "Support/PrivateBus.h"
#include "Support/SavedEnvironment.h"
#include "Support/VirtualDisplay.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace kestrio {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::HeadlessCompositor;
using testing::PrivateBus;
using testing::TemporaryFolder;
namespace fs = std::filesystem;

// Not ASCII, and in no layout's reach: it can only have come from the clipboard.
const std::string clipboard = "Grüße ✓ 日本語 ½";

bool gnomeDesktopHere() {
    return testing::run("command -v mutter >/dev/null && "
                        "test -x /usr/libexec/xdg-desktop-portal && "
                        "test -x /usr/libexec/xdg-desktop-portal-gnome && "
                        "/usr/bin/python3 -c \"import gi; gi.require_version('Atspi', '2.0')\" "
                        ">/dev/null 2>&1")
               .status == 0;
}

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

// Gives `path` and everything in it to the desktop's user, when that is another user.
void giveToDesktopUser(const fs::path& path) {
    const passwd* nobody = getuid() == 0 ? getpwnam("nobody") : nullptr;
    if (nobody == nullptr) {
        return;
    }
    chown(path.c_str(), nobody->pw_uid, nobody->pw_gid);
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
        lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid);
    }
}

// `argv` as one shell word each.
std::string shellLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& arg : argv) {
        line += (line.empty() ? "'" : " '") + arg + "'";
    }
    return line;
}

class GnomePortalEndToEnd : public ::testing::Test {
protected:
    // The layouts of the session's keyboard, the first one active.
    virtual std::string layouts() const { return "us"; }

    void SetUp() override {
        if (!gnomeDesktopHere()) {
            // Where the desktop is meant to be (the Debian 13 root), its absence is a failure.
            if (std::getenv("KESTRIO_REQUIRE_GNOME") != nullptr) {
                FAIL() << "no GNOME desktop (mutter, xdg-desktop-portal-gnome, the accessibility "
                          "bindings), though KESTRIO_REQUIRE_GNOME is set";
            }
            GTEST_SKIP() << "no GNOME desktop (mutter, xdg-desktop-portal-gnome, the "
                            "accessibility bindings) on this machine";
        }
        saved_.emplace(std::initializer_list<const char*>{
            "HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY",
            "DISPLAY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "GDK_BACKEND",
            "GSETTINGS_BACKEND", "DBUS_SYSTEM_BUS_ADDRESS"});
        fs::create_directories(home());
        setenv("HOME", home().c_str(), 1);
        setenv("XDG_STATE_HOME", (home() / ".local/state").c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        unsetenv("DISPLAY");
        setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
        setenv("XDG_SESSION_TYPE", "wayland", 1);
        setenv("GDK_BACKEND", "wayland", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        // What the user runs, where the user can read it.
        fs::create_directories(tools());
        for (const fs::path file :
             {KESTRIO_CLIENT, TOOLKIT_FIELD, GNOME_USER, PORTAL_WAY_PROBE, LOCALED, VTE_TERMINAL}) {
            fs::copy(file, tools() / file.filename());
        }
        fs::create_directories(home() / "Applications");
        fs::create_directories(home() / ".local/share/dbus-1/services");
        fs::copy(KESTRIO_BUNDLE, bundle(), fs::copy_options::recursive);
        fs::remove(bundle() / "Contents/Frameworks/libKestrioHelperQtAlerts.so");
        if (mkfifo(answers().c_str(), 0600) != 0) {
            throw std::runtime_error("no pipe for setup's answers");
        }
        fs::create_directories(folder_.path() / "system");
        giveToDesktopUser(folder_.path());
        // The system's bus, where the desktop finds the keyboard's layouts.
        systemBus_ = std::make_unique<PrivateBus>(folder_.path() / "system", true);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus_->address().c_str(), 1);
        localed_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/python3", (tools() / "localed.py").string(),
                                     layouts()},
            true);
        ASSERT_EQ(localed_->line(10s), "ready");
        // The session's bus: what registration writes into the home, and the desktop's own
        // services.
        bus_ = std::make_unique<PrivateBus>(
            folder_.path(), false, home() / ".local/share/dbus-1/services", true, asUser());
        compositor_ = std::make_unique<HeadlessCompositor>(HeadlessCompositor::Kind::mutter);
        const fs::path socket = compositor_->socket();
        setenv("XDG_RUNTIME_DIR", socket.parent_path().c_str(), 1);
        setenv("WAYLAND_DISPLAY", socket.filename().c_str(), 1);
        user_ = std::make_unique<Child>(asUser({"env", "PYTHONIOENCODING=utf-8", "/usr/bin/python3",
                                                (tools() / "gnome_user.py").string()}),
                                        true);
        ASSERT_EQ(user_->line(20s), "ready") << compositor_->log();
    }
    void TearDown() override {
        terminal_.reset();
        field_.reset();
        user_.reset();
        bus_.reset(); // the helper and the portals leave with their bus
        compositor_.reset();
        localed_.reset();
        systemBus_.reset();
        saved_.reset(); // last: what the parts above needed stays until they are gone
    }

    fs::path home() const { return folder_.path() / "home"; }
    fs::path tools() const { return folder_.path() / "tools"; }
    fs::path bundle() const { return home() / "Applications/KestrioHelper.app"; }

    // `argv` run as the desktop's user.
    static std::vector<std::string> asUser(std::vector<std::string> argv = {}) {
        auto prefixed = HeadlessCompositor::asCompositorUser();
        prefixed.insert(prefixed.end(), argv.begin(), argv.end());
        return prefixed;
    }
    testing::Run client(const std::string& command) const {
        return testing::run(
            shellLine(asUser({(tools() / "kestrio-helper-client").string(), command})));
    }
    // The grant setup stores (not read through the store here: the store takes away a token
    // file of another user's).
    // Whether the helper types on the desktop's EIS keyboard (built with libei).
    bool withEi() const {
        return fs::exists(bundle() / "Contents/Frameworks/libKestrioHelperEi.so");
    }
    fs::path tokenFile() const {
        return home() / ".local/state/kestrio-helper/remote-desktop-token";
    }

    // One command to the user; the user's answer.
    std::string user(const std::string& command, std::chrono::milliseconds bound = 30s) {
        if (!user_->write(command + "\n")) {
            return "(the user is gone)";
        }
        return user_->line(bound).value_or("(no answer)");
    }

    // The portal's remote-desktop sessions started and closed since the user answered
    // `before` to "sessions" (-1, -1 when the answers are not what the user says).
    std::pair<int, int> sessionsSince(const std::string& before) {
        const auto counts = [](const std::string& answer) {
            int starts = 0, closes = 0;
            return std::sscanf(answer.c_str(), "starts %d closes %d", &starts, &closes) == 2
                       ? std::make_pair(starts, closes)
                       : std::make_pair(-1, -1);
        };
        const auto [starts0, closes0] = counts(before);
        const auto [starts1, closes1] = counts(user("sessions"));
        if (starts0 < 0 || starts1 < 0) {
            return {-1, -1};
        }
        return {starts1 - starts0, closes1 - closes0};
    }

    // The pipe that answers setup's terminal dialogs one step at a time.
    fs::path answers() const { return folder_.path() / "answers"; }

    // Setup mode of the bundle in ~/Applications, its dialogs on the terminal (no toolkit
    // plugin), answered through `answers()` and shown in `err` + ".out"; its diagnostic lines
    // go to `err`.
    Child startSetup(const fs::path& err) {
        return Child(
            asUser({"sh", "-c",
                    "env LANG=C.UTF-8 '" + (bundle() / "Contents/MacOS/KestrioHelper").string() +
                        "' <'" + answers().string() + "' >'" + err.string() + ".out' 2>'" +
                        err.string() + "'; echo status $?"}));
    }

    // Setup run to its end as a user runs it the first time, the desktop's dialog allowed
    // with "remember" ticked (as it is by default).
    void grantThroughSetup() {
        const fs::path err = folder_.path() / "setup-err";
        Child setup = startSetup(err);
        std::fstream answer(answers(), std::ios::in | std::ios::out);
        answer << "1\n1\n" << std::flush; // Set Up, then Allow…
        ASSERT_EQ(user("allow"), "allowed");
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!fs::is_regular_file(tokenFile()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        answer << "1\n" << std::flush; // Check Permission
        EXPECT_EQ(testing::awaitText(err, "installed", 15s),
                  "helper setup: needsSetupConsent\n"
                  "helper setup: needsPermission(firstRun: true)\n"
                  "helper setup: permissionPending(firstRun: true)\n"
                  "helper setup: installed\n");
        answer << "1\n" << std::flush; // Done
        answer.close();
        ASSERT_EQ(setup.line(10s), "status 0");
        // The dialogs spoke of this desktop's own: its "Remote Desktop" dialog, what to switch
        // on in it and what to leave ticked.
        std::ifstream shownFile(err.string() + ".out");
        const std::string shown{std::istreambuf_iterator<char>(shownFile), {}};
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

    // A GTK 3 field whose application holds the clipboard, focused. Open it before setup, as
    // the user's application is open when the user sets the helper up from it: the desktop
    // gives it the keyboard back when its dialog closes (a window opened after the user
    // answered the dialog gets no focus: the desktop keeps windows from taking it without the
    // user's doing).
    // With `accessible`, the field tells the accessibility bus of itself, as applications do
    // by default.
    void openField(bool accessible = false) {
        const std::vector<std::string> quiet = {"NO_AT_BRIDGE=1", "GTK_A11Y=none"};
        auto argv = asUser({"env"});
        if (!accessible) {
            argv.insert(argv.end(), quiet.begin(), quiet.end());
        }
        for (const std::string& arg : std::vector<std::string>{
                 "PYTHONIOENCODING=utf-8", "/usr/bin/python3",
                 (tools() / "toolkit_field.py").string(), "gtk3", "--clipboard", clipboard}) {
            argv.push_back(arg);
        }
        field_ = std::make_unique<Child>(argv);
        ASSERT_EQ(field_->line(15s), "ready");
        std::this_thread::sleep_for(300ms); // active a moment before it takes keys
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

    // The field's text once it is `expected`, or the last it had when it did not get there.
    std::string fieldText(const std::string& expected) {
        const std::string wanted = "text \"" + expected + "\"";
        while (auto line = field_->line(last_ == wanted ? 300ms : 3s)) {
            if (line->starts_with("text ")) {
                last_ = *line;
            }
        }
        return last_.starts_with("text ") ? last_.substr(6, last_.size() - 7) : last_;
    }

    // The terminal of `toolkit` gets the clipboard's text through Control+Shift+V once per
    // paste, and the field beside it Control+V, as the focus moves.
    void pasteIntoTerminalAndField(const std::string& toolkit);

    TemporaryFolder folder_;
    std::optional<testing::SavedEnvironment> saved_;
    std::unique_ptr<PrivateBus> systemBus_, bus_;
    std::unique_ptr<HeadlessCompositor> compositor_;
    std::unique_ptr<Child> localed_, user_, field_, terminal_;
    std::string last_;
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
    std::string expected;
    int landed = 0;
    for (int paste = 0; paste < 20; ++paste) {
        SCOPED_TRACE("paste " + std::to_string(paste + 1));
        const std::string before(1, static_cast<char>('a' + paste));
        ASSERT_EQ(user("type " + before), "typed");
        expected += before;
        ASSERT_EQ(fieldText(expected), expected);
        EXPECT_EQ(client("paste").output, "true\n");
        expected += clipboard;
        const std::string text = fieldText(expected);
        EXPECT_EQ(text, expected);
        landed += text == expected ? 1 : 0;
        expected = text;
    }
    EXPECT_EQ(landed, 20);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(fieldText(expected), expected) << "nothing arrives late";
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
    openField();
    grantThroughSetup();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(user("type a"), "typed");
    ASSERT_EQ(client("paste").output, "true\n");
    std::string expected = "a" + clipboard;
    ASSERT_EQ(fieldText(expected), expected);

    // The portal stops answering (stopped, as a process the system pages out or debugs is).
    const std::string pid = user("pid org.freedesktop.portal.Desktop");
    ASSERT_TRUE(pid.starts_with("pid ")) << pid;
    const pid_t portal = std::stoi(pid.substr(4));
    ASSERT_EQ(kill(portal, SIGSTOP), 0);
    const auto stopped = client("paste");
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(kill(portal, SIGCONT), 0);
    if (withEi()) {
        // The chord goes to mutter's EIS server on the connection the portal handed out: the
        // portal is not on its way, and the paste lands once.
        EXPECT_EQ(stopped.output, "true\n");
        expected += clipboard;
    } else {
        EXPECT_EQ(stopped.output, "false\n");
    }

    // What the helper sent before it gave up reaches the desktop now, and types nothing: no
    // paste, no "v", and no Control left held (the user's next letter is a letter).
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(fieldText(expected), expected) << "nothing arrives late";
    ASSERT_EQ(user("type b"), "typed");
    expected += "b";
    EXPECT_EQ(fieldText(expected), expected);

    // The next paste restores the grant silently and lands once.
    EXPECT_EQ(client("paste").output, "true\n");
    expected += clipboard;
    EXPECT_EQ(fieldText(expected), expected);
    EXPECT_EQ(user("dialogs"), "dialogs 0");
}

TEST_F(GnomePortalEndToEnd, AStoppedDesktopGetsAFalseAndNothingArrivesLate) {
    openField();
    grantThroughSetup();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(user("type a"), "typed");
    ASSERT_EQ(client("paste").output, "true\n");
    std::string expected = "a" + clipboard;
    ASSERT_EQ(fieldText(expected), expected);

    // Mutter and the portal's GNOME backend stop; the front end still answers key calls, having
    // passed them on. The paste is false, and nothing of it is typed when they resume.
    const std::string backend = user("pid org.freedesktop.impl.portal.desktop.gnome");
    ASSERT_TRUE(backend.starts_with("pid ")) << backend;
    const pid_t stopped[] = {compositor_->pid(), std::stoi(backend.substr(4))};
    for (const pid_t pid : stopped) {
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
    }
    const auto answer = client("paste");
    std::this_thread::sleep_for(1s);
    for (const pid_t pid : stopped) {
        kill(pid, SIGCONT);
    }
    EXPECT_EQ(answer.output, "false\n");
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(fieldText(expected), expected) << "nothing arrives late";
    ASSERT_EQ(user("type b"), "typed");
    expected += "b";
    EXPECT_EQ(fieldText(expected), expected);
    EXPECT_EQ(client("paste").output, "true\n");
    expected += clipboard;
    EXPECT_EQ(fieldText(expected), expected);
}

TEST_F(GnomePortalEndToEnd, AfterEachIdleCloseTheGrantIsRestoredSilentlyAndThePasteLands) {
    openField();
    grantThroughSetup();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(user("type a"), "typed");
    ASSERT_EQ(fieldText("a"), "a");

    // The portal way in as the agent has it, its session closed after 1.5 s without a paste
    // (so that the desktop's sharing indicator goes out): a first paste, then three more, each
    // after an idle close, each restoring the grant (GNOME hands back the same token).
    const std::string before = user("sessions");
    Child probe(asUser({(tools() / "PortalWayProbe").string(), "idle", "3", "1500"}));
    std::vector<std::string> lines;
    while (auto line = probe.line(20s)) {
        lines.push_back(*line);
    }
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "trusted 1");
    EXPECT_TRUE(lines[1].starts_with("p50_us ")) << lines[1] << ": a paste failed";
    const std::string expected = "a" + clipboard + clipboard + clipboard + clipboard;
    EXPECT_EQ(fieldText(expected), expected);
    EXPECT_EQ(user("dialogs"), "dialogs 0");
    // Four sessions restored from the token (the first paste's, then one after each close),
    // three of them closed for being idle (the last goes with the probe, closed or not).
    const auto [starts, closes] = sessionsSince(before);
    EXPECT_EQ(starts, 4);
    EXPECT_GE(closes, 3);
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
    openField(true);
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
    const char* counts = std::getenv("DESKTOP_PASTE_COUNTS"); // "WARM IDLE"
    std::istringstream in(counts ? counts : "200 10");
    std::string warm, idle;
    in >> warm >> idle;
    struct Run {
        std::string name;
        bool ei;
        std::vector<std::string> argv;
    };
    for (const auto& run : {Run{"warm, key calls", false, {"paste", warm}},
                            Run{"first after idle, key calls", false, {"idle", idle, "500"}},
                            Run{"warm, EIS", true, {"paste", warm}},
                            Run{"first after idle, EIS", true, {"idle", idle, "500"}}}) {
        const auto& [name, ei, argv] = run;
        auto command = asUser({"env"});
        if (ei) {
            command.push_back("KESTRIO_FRAMEWORKS=" + (bundle() / "Contents/Frameworks").string());
        }
        command.push_back((tools() / "PortalWayProbe").string());
        command.insert(command.end(), argv.begin(), argv.end());
        Child probe(command);
        while (auto line = probe.line(120s)) {
            if (line->starts_with("p50_us") || line->starts_with("paste false")) {
                std::printf("%s: %s\n", name.c_str(), line->c_str());
            }
        }
    }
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
    for (const std::string letter : {"ж", "я", "ф"}) {
        SCOPED_TRACE(letter);
        ASSERT_EQ(user("type " + letter), "typed");
        expected += letter;
        ASSERT_EQ(fieldText(expected), expected) << compositor_->log();
        EXPECT_EQ(client("paste").output, "true\n");
        expected += clipboard;
        EXPECT_EQ(fieldText(expected), expected);
    }
}

} // namespace
} // namespace kestrio
