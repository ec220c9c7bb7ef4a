// The helper on a KDE Plasma session as the desktop really is: KWin (kwin_wayland --virtual), the
// desktop's own RemoteDesktop portal (the portal front end and its KDE backend, started by the
// bus) and a user who types on a keyboard of KWin's, answers the desktop's "Remote control
// requested" dialog and types in GTK 3 and Qt 6 fields. Checked: setup's grant through that
// dialog, a fresh helper's silent restore, the clipboard's text landing once per paste, the idle
// close, a revoked grant and the dialog's "restore" box. The whole session is one unprivileged
// user's: under root every process of it runs as `nobody`, from copies in a folder of that
// user's. Runs where that desktop is installed (the Debian 13 root of the tests); skipped
// elsewhere.
#include "ActivatedHelper.h"
#include "Support/Child.h"
#include "Support/FileLines.h"
#include "Support/HeadlessCompositor.h"
#include "Support/PrivateBus.h"
#include "Support/SavedEnvironment.h"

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

bool kdeDesktopHere() {
    return testing::run("command -v kwin_wayland >/dev/null && command -v kbuildsycoca6 "
                        ">/dev/null && command -v wl-copy >/dev/null && "
                        "test -x /usr/libexec/xdg-desktop-portal && "
                        "test -x /usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde && "
                        "test -f /etc/xdg/menus/plasma-applications.menu && "
                        "/usr/bin/python3 -c \"import gi, ctypes; gi.require_version('Atspi', "
                        "'2.0'); ctypes.CDLL('libei.so.1')\" >/dev/null 2>&1")
               .status == 0;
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

class KdePortalEndToEnd : public ::testing::Test {
protected:
    // The layouts of the session's keyboard, the first one active.
    virtual std::string layouts() const { return "us"; }

    void SetUp() override {
        if (!kdeDesktopHere()) {
            // Where the desktop is meant to be (the Debian 13 root), its absence is a failure.
            if (std::getenv("KESTRIO_REQUIRE_KDE") != nullptr) {
                FAIL() << "no KDE Plasma desktop (kwin_wayland, xdg-desktop-portal-kde, the "
                          "workspace, libei, the accessibility bindings), though "
                          "KESTRIO_REQUIRE_KDE is set";
            }
            GTEST_SKIP() << "no KDE Plasma desktop (kwin_wayland, xdg-desktop-portal-kde, the "
                            "workspace, libei, the accessibility bindings) on this machine";
        }
        saved_.emplace(std::initializer_list<const char*>{
            "HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
            "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "DISPLAY", "XDG_CURRENT_DESKTOP",
            "XDG_SESSION_TYPE", "XDG_MENU_PREFIX", "KDE_FULL_SESSION", "KDE_SESSION_VERSION",
            "QT_QPA_PLATFORM", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "GDK_BACKEND",
            "XKB_DEFAULT_LAYOUT"});
        fs::create_directories(home());
        setenv("HOME", home().c_str(), 1);
        setenv("XDG_STATE_HOME", (home() / ".local/state").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home() / ".config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home() / ".cache").c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        unsetenv("DISPLAY");
        setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
        setenv("XDG_SESSION_TYPE", "wayland", 1);
        setenv("XDG_MENU_PREFIX", "plasma-", 1);
        setenv("KDE_FULL_SESSION", "true", 1);
        setenv("KDE_SESSION_VERSION", "6", 1);
        setenv("QT_QPA_PLATFORM", "wayland", 1);
        setenv("GDK_BACKEND", "wayland", 1);
        // Qt's widgets and Quick items speak to the accessibility bus only when a screen reader
        // or this asks them to.
        setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
        setenv("XKB_DEFAULT_LAYOUT", layouts().c_str(), 1);
        fs::create_directories(tools());
        for (const fs::path file : {KESTRIO_CLIENT, TOOLKIT_FIELD, KDE_USER, PORTAL_WAY_PROBE}) {
            fs::copy(file, tools() / file.filename());
        }
        fs::create_directories(home() / "Applications");
        fs::create_directories(home() / ".local/share/dbus-1/services");
        fs::create_directories(home() / ".config");
        fs::create_directories(home() / ".cache");
        fs::copy(KESTRIO_BUNDLE, bundle(), fs::copy_options::recursive);
        fs::remove(bundle() / "Contents/Frameworks/libKestrioHelperQtAlerts.so");
        if (mkfifo(answers().c_str(), 0600) != 0) {
            throw std::runtime_error("no pipe for setup's answers");
        }
        giveToDesktopUser(folder_.path());
        bus_ = std::make_unique<PrivateBus>(
            folder_.path(), false, home() / ".local/share/dbus-1/services", true, asUser());
        compositor_ = std::make_unique<HeadlessCompositor>(HeadlessCompositor::Kind::kwin);
        const fs::path socket = compositor_->socket();
        setenv("XDG_RUNTIME_DIR", socket.parent_path().c_str(), 1);
        setenv("WAYLAND_DISPLAY", socket.filename().c_str(), 1);
        user_ = std::make_unique<Child>(asUser({"env", "PYTHONIOENCODING=utf-8", "/usr/bin/python3",
                                                (tools() / "kde_user.py").string()}),
                                        true);
        ASSERT_EQ(user_->line(30s), "ready") << compositor_->log();
        // The clipboard, as the user's clipboard manager or an application holds it. (Without
        // the type, Debian 13's wl-copy offers a type of its own making that toolkits skip.)
        clipboard_ = std::make_unique<Child>(
            asUser({"wl-copy", "--foreground", "--type", "text/plain;charset=utf-8", clipboard}));
    }
    void TearDown() override {
        field_.reset();
        clipboard_.reset();
        user_.reset();
        bus_.reset(); // the helper and the portals leave with their bus
        compositor_.reset();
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

    fs::path answers() const { return folder_.path() / "answers"; }

    // Setup mode of the bundle in ~/Applications, its dialogs on the terminal, answered through
    // `answers()`; its diagnostic lines go to `err`.
    Child startSetup(const fs::path& err) {
        return Child(asUser(
            {"sh", "-c",
             "env LANG=C.UTF-8 '" + (bundle() / "Contents/MacOS/KestrioHelper").string() + "' <'" +
                 answers().string() + "' >/dev/null 2>'" + err.string() + "'; echo status $?"}));
    }

    // Setup run to its end as a user runs it the first time, the desktop's dialog answered with
    // `how` ("allow", or "allow-forgetting" with the box unticked).
    void grantThroughSetup(const std::string& how = "allow") {
        const fs::path err = folder_.path() / "setup-err";
        Child setup = startSetup(err);
        std::fstream answer(answers(), std::ios::in | std::ios::out);
        answer << "1\n1\n" << std::flush; // Set Up, then Allow…
        ASSERT_EQ(user(how), "allowed");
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
    }

    // A field of `toolkit` ("gtk3", "qt6"), focused.
    void openField(const std::string& toolkit = "gtk3") {
        field_ = std::make_unique<Child>(
            asUser({"env", "NO_AT_BRIDGE=1", "GTK_A11Y=none", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=0",
                    "PYTHONIOENCODING=utf-8", "/usr/bin/python3",
                    (tools() / "toolkit_field.py").string(), toolkit}));
        ASSERT_EQ(field_->line(15s), "ready") << compositor_->log();
        std::this_thread::sleep_for(300ms); // active a moment before it takes keys
        last_.clear();
    }

    // The field's text once it is `expected`, or the last it had when it did not get there.
    std::string fieldText(const std::string& expected) {
        const std::string wanted = "text \"" + expected + "\"";
        if (expected.empty() && last_.empty()) {
            last_ = "text \"\"";
        }
        while (auto line = field_->line(last_ == wanted ? 300ms : 3s)) {
            if (line->starts_with("text ")) {
                last_ = *line;
            }
        }
        return last_.starts_with("text ") ? last_.substr(6, last_.size() - 7) : last_;
    }

    // `count` pastes into the open field, each after a letter the user types (a key held or left
    // over would show there); how many put the clipboard's text there once.
    int pasteBetweenLetters(int count, std::string& expected) {
        int landed = 0;
        for (int paste = 0; paste < count; ++paste) {
            SCOPED_TRACE("paste " + std::to_string(paste + 1));
            const std::string before(1, static_cast<char>('a' + paste % 26));
            EXPECT_EQ(user("type " + before), "typed");
            expected += before;
            EXPECT_EQ(fieldText(expected), expected);
            EXPECT_EQ(client("paste").output, "true\n");
            expected += clipboard;
            const std::string text = fieldText(expected);
            EXPECT_EQ(text, expected);
            landed += text == expected ? 1 : 0;
            expected = text;
        }
        return landed;
    }

    TemporaryFolder folder_;
    std::optional<testing::SavedEnvironment> saved_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<HeadlessCompositor> compositor_;
    std::unique_ptr<Child> user_, clipboard_, field_;
    std::string last_;
};

TEST_F(KdePortalEndToEnd, SetupGrantsThroughTheDesktopsDialogAndPastesLandInGtkAndQt) {
    openField("gtk3");
    grantThroughSetup();
    ASSERT_FALSE(HasFatalFailure());

    // The helper the bus starts from that registration restores the grant without a word to the
    // user, and each paste puts the clipboard's text in the field once.
    const std::string setupSessions = user("sessions");
    EXPECT_EQ(client("hello").output, testing::authorizedHello);
    std::string expected;
    EXPECT_EQ(pasteBetweenLetters(20, expected), 20);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(fieldText(expected), expected) << "nothing arrives late";

    openField("qt6");
    expected.clear();
    EXPECT_EQ(pasteBetweenLetters(20, expected), 20);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(fieldText(expected), expected) << "nothing arrives late";
    EXPECT_EQ(user("dialogs"), "dialogs 0") << "the helper restored its grant silently";
    EXPECT_EQ(sessionsSince(setupSessions), std::make_pair(1, 0))
        << "one session, restored once, for all the pastes";
    // Where the helper was built with libei, every chord went to KWin's EIS server directly, on
    // one connection the portal handed out; else each key was a call to the portal.
    EXPECT_EQ(user("calls"), withEi() ? "eis 1 keys 0" : "eis 0 keys 160");
}

TEST_F(KdePortalEndToEnd, AStoppedDesktopGetsAFalseAndNothingArrivesLate) {
    openField();
    grantThroughSetup();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(user("type a"), "typed");
    ASSERT_EQ(client("paste").output, "true\n");
    std::string expected = "a" + clipboard;
    ASSERT_EQ(fieldText(expected), expected);

    // KWin and the portal's KDE backend stop (as processes the system pages out or debugs do).
    // The portal's front end still answers key calls, having passed them on: the paste is false
    // all the same, and nothing of it is typed when they resume.
    const std::string backend = user("pid org.freedesktop.impl.portal.desktop.kde");
    ASSERT_TRUE(backend.starts_with("pid ")) << backend;
    const pid_t stopped[] = {compositor_->pid(), std::stoi(backend.substr(4))};
    for (const pid_t pid : stopped) {
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
    }
    const fs::path said = folder_.path() / "client-err";
    const auto answer = testing::run(
        shellLine(asUser({"sh", "-c", "exec \"$0\" paste 2>\"$1\"",
                          (tools() / "kestrio-helper-client").string(), said.string()})));
    std::this_thread::sleep_for(1s);
    for (const pid_t pid : stopped) {
        kill(pid, SIGCONT);
    }
    // The grant still counts (no desktop refused it), and the client says what happened.
    EXPECT_EQ(answer.output, "false\n");
    std::ifstream saidFile(said);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saidFile), {}),
              "kestrio-helper-client: the helper may type on this session, but the keystroke did "
              "not go out: the desktop (its display or compositor) did not take it in time\n");
    EXPECT_EQ(client("hello").output, testing::authorizedHello);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(fieldText(expected), expected) << "nothing arrives late";
    ASSERT_EQ(user("type b"), "typed");
    expected += "b";
    EXPECT_EQ(fieldText(expected), expected);

    // The next paste lands once.
    EXPECT_EQ(client("paste").output, "true\n");
    expected += clipboard;
    EXPECT_EQ(fieldText(expected), expected);
}

TEST_F(KdePortalEndToEnd, AfterEachIdleCloseTheGrantIsRestoredSilentlyAndThePasteLands) {
    openField();
    grantThroughSetup();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(user("type a"), "typed");
    ASSERT_EQ(fieldText("a"), "a");

    // The portal way in as the agent has it, its session closed after 1.5 s without a paste: a
    // first paste, then three more, each after an idle close, each restoring the grant (KDE
    // hands out a new token at every restore).
    const std::string before = user("sessions");
    const std::string notifiedBefore = user("notifications");
    Child probe(asUser({(tools() / "PortalWayProbe").string(), "idle", "3", "1500"}));
    std::vector<std::string> lines;
    while (auto line = probe.line(30s)) {
        lines.push_back(*line);
    }
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "trusted 1");
    EXPECT_TRUE(lines[1].starts_with("p50_us ")) << lines[1] << ": a paste failed";
    const std::string expected = "a" + clipboard + clipboard + clipboard + clipboard;
    EXPECT_EQ(fieldText(expected), expected);
    EXPECT_EQ(user("dialogs"), "dialogs 0");
    const auto [starts, closes] = sessionsSince(before);
    EXPECT_EQ(starts, 4);
    EXPECT_GE(closes, 3);
    // What the user sees of it: the desktop's notifications at each restore.
    int notified[2] = {-1, -1};
    std::sscanf(notifiedBefore.c_str(), "notifications %d", &notified[0]);
    std::sscanf(user("notifications").c_str(), "notifications %d", &notified[1]);
    EXPECT_EQ(notified[1] - notified[0], 2 * 4) << "two notifications at each of the four restores";
}

TEST_F(KdePortalEndToEnd, ARevokedGrantBringsTheDialogBackAndThatPasteIsFalse) {
    openField();
    grantThroughSetup();
    ASSERT_FALSE(HasFatalFailure());

    // The user takes the grant back where the desktop keeps it. The helper the bus starts next
    // cannot restore it: the desktop asks the user again, and the paste that brought the dialog
    // up answers false (the user's answer would come too late for it).
    ASSERT_TRUE(user("revoke").starts_with("revoked ")) << "nothing to revoke";
    EXPECT_EQ(client("paste").output, "false\n");
    EXPECT_EQ(user("dialogs"), "dialogs 1") << "the desktop asks again";
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(fieldText(""), "") << "nothing arrives late";

    // Allowed again, the grant is back, and the next paste lands once.
    ASSERT_EQ(user("allow"), "allowed");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(client("paste").output, "true\n");
    EXPECT_EQ(fieldText(clipboard), clipboard);
}

TEST_F(KdePortalEndToEnd, TheDialogsRestoreBoxChangesNothingAndSetupSaysInstalled) {
    // KDE Plasma 6.3 keeps the grant whatever the box says: the desktop hands out a restore
    // token, and a helper started later restores the grant without a dialog. Setup says what
    // is so.
    openField();
    grantThroughSetup("allow-forgetting");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(fs::exists(tokenFile()));
    EXPECT_EQ(client("hello").output, testing::authorizedHello);
    EXPECT_EQ(client("paste").output, "true\n");
    EXPECT_EQ(fieldText(clipboard), clipboard);
    EXPECT_EQ(user("dialogs"), "dialogs 0");
}

// Not a test: what a paste costs through the real desktop, for Benchmarks/desktop-portal-paste.sh
// (the agent's way in, in a process of its own: warm pastes, then pastes after an idle close,
// through key calls and on the desktop's EIS keyboard).
TEST_F(KdePortalEndToEnd, DISABLED_CostOfAPaste) {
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

// A user who writes Russian: the active layout has no "v".
class KdePortalInRussian : public KdePortalEndToEnd {
protected:
    std::string layouts() const override { return "ru,us"; }
};

TEST_F(KdePortalInRussian, ThePasteLandsWhileTheActiveLayoutHasNoV) {
    openField();
    grantThroughSetup();
    ASSERT_FALSE(HasFatalFailure());
    std::string expected;
    // The keys of ж, я and ф on a Russian keyboard.
    for (const auto& [key, letter] :
         std::vector<std::pair<std::string, std::string>>{{";", "ж"}, {"z", "я"}, {"a", "ф"}}) {
        SCOPED_TRACE(letter);
        ASSERT_EQ(user("type " + key), "typed");
        expected += letter;
        ASSERT_EQ(fieldText(expected), expected);
        EXPECT_EQ(client("paste").output, "true\n");
        expected += clipboard;
        EXPECT_EQ(fieldText(expected), expected);
    }
}

} // namespace
} // namespace kestrio
