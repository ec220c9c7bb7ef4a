/*
 * Builds, runs and takes down a real desktop session for the tests, and gives them helpers to
 * drive it. SetUp first checks that the desktop is installed, failing or skipping when it is not.
 * It then saves the environment and points it at a temporary home, and copies the tools and the
 * helper bundle there. After that it starts, in order, the optional system bus and its services,
 * the session bus, the headless compositor, the user script and an optional wl-copy clipboard
 * holder; each process starts only after the variables it inherits are set. TearDown stops these
 * in roughly reverse order and restores the environment last. The other methods build on the user
 * script's line answers, setup driven through a FIFO, and the field's text tracked in `last_`.
 */
#include "DesktopSession.h"

#include "Support/FileLines.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kestrio::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives `path` and everything in it to the desktop's user, when that is another user.
void giveToDesktopUser(const fs::path& path) {
    // Ownership moves to "nobody" only when the test runs as root and that account exists;
    // otherwise everything stays the current user's.
    const passwd* nobody = getuid() == 0 ? getpwnam("nobody") : nullptr;
    if (nobody == nullptr) {
        return;
    }
    chown(path.c_str(), nobody->pw_uid, nobody->pw_gid);
    // lchown changes a symlink itself rather than its target, and the iterator does not descend
    // through directory symlinks by default.
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
        lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid);
    }
}

} // namespace

void DesktopSession::SetUp() {
    const Desktop desktop = this->desktop();
    // The check's output is discarded; any nonzero exit status counts as not installed.
    if (run(desktop.installed + " >/dev/null 2>&1").status != 0) {
        // Where the desktop is meant to be (the Debian 13 root), its absence is a failure.
        if (std::getenv(desktop.requiredBy.c_str()) != nullptr) {
            // FAIL() and GTEST_SKIP() both return from SetUp, so nothing below runs and the test
            // body is not entered.
            FAIL() << "no " << desktop.what << ", though " << desktop.requiredBy << " is set";
        }
        GTEST_SKIP() << "no " << desktop.what << " on this machine";
    }
    clipboardHolder_ = desktop.clipboardHolder;
    // Every variable changed below, including the desktop's own, is listed before the first
    // change, so restoring `saved_` undoes all of them.
    std::vector<std::string> names = {"HOME",
                                      "XDG_STATE_HOME",
                                      "XDG_DATA_HOME",
                                      "XDG_CONFIG_HOME",
                                      "XDG_CACHE_HOME",
                                      "XDG_RUNTIME_DIR",
                                      "WAYLAND_DISPLAY",
                                      "DISPLAY",
                                      "DBUS_SYSTEM_BUS_ADDRESS"};
    for (const auto& [name, value] : desktop.environment) {
        names.push_back(name);
    }
    saved_.emplace(names);
    fs::create_directories(home());
    setenv("HOME", home().c_str(), 1);
    // The user's folders are the temporary home's, whatever the developer's environment says.
    setenv("XDG_STATE_HOME", (home() / ".local/state").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home() / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home() / ".cache").c_str(), 1);
    // With XDG_DATA_HOME unset, the XDG default applies ($HOME/.local/share), which is where the
    // session bus looks for the service files created below.
    unsetenv("XDG_DATA_HOME");
    // Without DISPLAY, the toolkits cannot fall back to an X server and must use the Wayland
    // socket set below.
    unsetenv("DISPLAY");
    for (const auto& [name, value] : desktop.environment) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    // What the user runs, where the user can read it.
    fs::create_directories(tools());
    std::vector<fs::path> files = {KESTRIO_CLIENT, TOOLKIT_FIELD, PORTAL_WAY_PROBE, DESKTOP_USER};
    files.insert(files.end(), desktop.tools.begin(), desktop.tools.end());
    for (const fs::path& file : files) {
        // A copy without options throws if the target exists, so two tools with the same file name
        // would abort SetUp.
        fs::copy(file, tools() / file.filename());
    }
    for (const char* folder :
         {"Applications", ".local/share/dbus-1/services", ".config", ".cache"}) {
        fs::create_directories(home() / folder);
    }
    fs::copy(KESTRIO_BUNDLE, bundle(), fs::copy_options::recursive);
    // Without the Qt alerts plugin, setup shows its dialogs on the terminal, where the FIFO
    // answers them.
    fs::remove(bundle() / "Contents/Frameworks/libKestrioHelperQtAlerts.so");
    // The FIFO is made before ownership is handed over, so "nobody" can open it too.
    if (mkfifo(answers().c_str(), 0600) != 0) {
        throw std::runtime_error("no pipe for setup's answers");
    }
    // This folder is created before giveToDesktopUser so that it is handed over with the rest.
    if (!desktop.systemServices.empty()) {
        fs::create_directories(folder_.path() / "system");
    }
    // This runs after every file exists and before any process starts, so all of the session's
    // processes find their files readable.
    giveToDesktopUser(folder_.path());
    if (!desktop.systemServices.empty()) {
        // The system's bus, where the desktop finds what the system tells it (the keyboard's
        // layouts).
        systemBus_ = std::make_unique<PrivateBus>(folder_.path() / "system", true);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus_->address().c_str(), 1);
        for (const auto& argv : desktop.systemServices) {
            systemServices_.push_back(std::make_unique<Child>(argv, true));
            // Each service must print "ready" within 10 s; on failure, argv.back() (for localed,
            // its layouts) identifies which service failed.
            ASSERT_EQ(systemServices_.back()->line(10s), "ready") << argv.back();
        }
    }
    // The session's bus: what registration writes into the home, and the desktop's own
    // services.
    bus_ = std::make_unique<PrivateBus>(folder_.path(), false,
                                        home() / ".local/share/dbus-1/services", true, asUser());
    compositor_ = std::make_unique<HeadlessCompositor>(desktop.compositor);
    const fs::path socket = compositor_->socket();
    // The socket's path is split into the runtime directory and the display name, the two values
    // Wayland clients combine.
    setenv("XDG_RUNTIME_DIR", socket.parent_path().c_str(), 1);
    setenv("WAYLAND_DISPLAY", socket.filename().c_str(), 1);
    user_ = std::make_unique<Child>(asUser({"env", "PYTHONIOENCODING=utf-8", "/usr/bin/python3",
                                            (tools() / desktop.user).string()}),
                                    true);
    // The compositor's log is attached so that a user script that never reports ready can be
    // diagnosed.
    ASSERT_EQ(user_->line(desktop.userStarts), "ready") << compositor_->log();
    if (clipboardHolder_) {
        // The clipboard, as the user's clipboard manager or an application holds it. (Without
        // the type, Debian 13's wl-copy offers a type of its own making that toolkits skip.)
        clipboard_ = std::make_unique<Child>(
            asUser({"wl-copy", "--foreground", "--type", "text/plain;charset=utf-8", clipboard}));
    }
}

void DesktopSession::TearDown() {
    // Clients of the compositor and the buses go first, then the session bus before the
    // compositor, and the system services before their bus.
    field_.reset();
    clipboard_.reset();
    user_.reset();
    bus_.reset(); // the helper and the portals leave with their bus
    compositor_.reset();
    systemServices_.clear();
    systemBus_.reset();
    saved_.reset(); // last: what the parts above needed stays until they are gone
}

std::vector<std::string> DesktopSession::asUser(std::vector<std::string> argv) {
    auto prefixed = HeadlessCompositor::asCompositorUser();
    prefixed.insert(prefixed.end(), argv.begin(), argv.end());
    return prefixed;
}

// Each argument is wrapped in single quotes and nothing inside is escaped: {"a", "b c"} gives 'a'
// 'b c'.
std::string DesktopSession::shellLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& arg : argv) {
        line += (line.empty() ? "'" : " '") + arg + "'";
    }
    return line;
}

Run DesktopSession::client(const std::string& command) const {
    // This goes through the shell with the client's path quoted, so the Run result carries the
    // client's output.
    return run(shellLine(asUser({(tools() / "kestrio-helper-client").string(), command})));
}

bool DesktopSession::withEi() const {
    return fs::exists(bundle() / "Contents/Frameworks/libKestrioHelperEi.so");
}

fs::path DesktopSession::tokenFile() const {
    return home() / ".local/state/kestrio-helper/remote-desktop-token";
}

std::string DesktopSession::user(const std::string& command, std::chrono::milliseconds bound) {
    // A failed write and a timed-out read give different texts, so a failing assertion shows which
    // one happened.
    if (!user_->write(command + "\n")) {
        return "(the user is gone)";
    }
    return user_->line(bound).value_or("(no answer)");
}

// For example, "starts 2 closes 1" before and "starts 5 closes 3" now give {3, 2}; if either
// answer fails to parse, the result is {-1, -1}.
std::pair<int, int> DesktopSession::sessionsSince(const std::string& before) {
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

Child DesktopSession::startSetup(const fs::path& err) {
    // sh -c applies the redirections: stdin comes from the FIFO, the dialogs go to err + ".out"
    // and diagnostics to err; the echoed "status N" makes the exit code readable as a line.
    return Child(
        asUser({"sh", "-c",
                "env LANG=C.UTF-8 '" + (bundle() / "Contents/MacOS/KestrioHelper").string() +
                    "' <'" + answers().string() + "' >'" + err.string() + ".out' 2>'" +
                    err.string() + "'; echo status $?"}));
}

void DesktopSession::grantThroughSetup(const std::string& how) {
    const fs::path err = folder_.path() / "setup-err";
    Child setup = startSetup(err);
    // Opening the FIFO for both reading and writing does not block on Linux, and holding it open
    // keeps setup from seeing end of file between answers.
    std::fstream answer(answers(), std::ios::in | std::ios::out);
    answer << "1\n1\n" << std::flush; // Set Up, then Allow…
    ASSERT_EQ(user(how), "allowed");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The wait ends after 10 s even without a token; the compared diagnostics below then show what
    // went wrong.
    while (!fs::is_regular_file(tokenFile()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    answer << "1\n" << std::flush; // Check Permission
    EXPECT_EQ(awaitText(err, "installed", 15s), "helper setup: needsSetupConsent\n"
                                                "helper setup: needsPermission(firstRun: true)\n"
                                                "helper setup: permissionPending(firstRun: true)\n"
                                                "helper setup: installed\n");
    answer << "1\n" << std::flush; // Done
    // Closing the FIFO after Done gives setup end of file once it has read every answer.
    answer.close();
    ASSERT_EQ(setup.line(10s), "status 0");
    std::ifstream shown(err.string() + ".out");
    // The hook receives everything the dialogs printed, read only after setup has exited.
    setupEnded(std::string(std::istreambuf_iterator<char>(shown), {}));
}

void DesktopSession::openField(const std::string& toolkit, bool accessible) {
    auto argv = asUser({"env"});
    // These three variables keep GTK and Qt off the accessibility bus, for a field that stays
    // silent there.
    if (!accessible) {
        for (const char* quiet :
             {"NO_AT_BRIDGE=1", "GTK_A11Y=none", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=0"}) {
            argv.push_back(quiet);
        }
    }
    argv.insert(argv.end(), {"PYTHONIOENCODING=utf-8", "/usr/bin/python3",
                             (tools() / "toolkit_field.py").string(), toolkit});
    if (!clipboardHolder_) {
        // When the desktop has no separate clipboard holder, the field itself owns the clipboard's
        // text.
        argv.insert(argv.end(), {"--clipboard", clipboard});
    }
    field_ = std::make_unique<Child>(argv);
    ASSERT_EQ(field_->line(15s), "ready") << compositor_->log();
    std::this_thread::sleep_for(300ms); // active a moment before it takes keys
    // Clearing `last_` means no earlier field's text can satisfy fieldText.
    last_.clear();
}

std::string DesktopSession::fieldText(const std::string& expected) {
    const std::string wanted = "text \"" + expected + "\"";
    // If nothing has been reported yet, an empty expected text counts as reached, so the short
    // wait applies.
    if (expected.empty() && last_.empty()) {
        last_ = "text \"\"";
    }
    // Lines are read until one times out: 3 s while the text is not yet the expected one, and 300
    // ms once it is, to catch anything extra.
    while (auto line = field_->line(last_ == wanted ? 300ms : 3s)) {
        if (line->starts_with("text ")) {
            last_ = *line;
        }
    }
    // From `text "ab"`, substr(6, size - 7) gives ab; a last line that is not a text line is
    // returned whole.
    return last_.starts_with("text ") ? last_.substr(6, last_.size() - 7) : last_;
}

int DesktopSession::pasteBetween(const std::vector<std::pair<std::string, std::string>>& typed,
                                 std::string& expected) {
    int landed = 0;
    for (const auto& [keys, text] : typed) {
        SCOPED_TRACE("paste " + std::to_string(landed + 1) + ", after " + text);
        // The lambda lets ASSERT_* leave only this round; HasFatalFailure then stops the loop.
        [&] {
            ASSERT_EQ(user("type " + keys), "typed");
            expected += text;
            ASSERT_EQ(fieldText(expected), expected) << compositor_->log();
        }();
        if (HasFatalFailure()) {
            break;
        }
        EXPECT_EQ(client("paste").output, "true\n");
        expected += clipboard;
        const std::string now = fieldText(expected);
        EXPECT_EQ(now, expected);
        landed += now == expected ? 1 : 0;
        // Later rounds are measured against the field's actual text, so one bad paste does not
        // fail every later comparison.
        expected = now;
    }
    return landed;
}

void DesktopSession::pasteBetweenLetters(int count) {
    std::vector<std::pair<std::string, std::string>> letters;
    for (int paste = 0; paste < count; ++paste) {
        // The letters wrap after z, so the 27th paste follows "a" again.
        const std::string letter(1, static_cast<char>('a' + paste % 26));
        letters.emplace_back(letter, letter);
    }
    std::string expected;
    EXPECT_EQ(pasteBetween(letters, expected), count);
    if (HasFatalFailure()) {
        return;
    }
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(fieldText(expected), expected) << "nothing arrives late";
}

void DesktopSession::grantAndPasteOnce(std::string& expected) {
    openField();
    grantThroughSetup();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(user("type a"), "typed");
    ASSERT_EQ(client("paste").output, "true\n");
    expected = "a" + clipboard;
    ASSERT_EQ(fieldText(expected), expected);
}

Run DesktopSession::whileStopped(const std::vector<std::string>& names, bool compositor,
                                 const std::function<kestrio::testing::Run()>& call) {
    // Only the processes actually stopped are recorded, so a stop that fails partway resumes
    // exactly those.
    std::vector<pid_t> owners, stopped;
    if (compositor) {
        owners.push_back(compositor_->pid());
    }
    [&] {
        for (const auto& name : names) {
            const std::string pid = user("pid " + name);
            ASSERT_TRUE(pid.starts_with("pid ")) << pid;
            // The user script answers "pid N"; the number after the four-character prefix is the
            // owner's process id.
            owners.push_back(std::stoi(pid.substr(4)));
        }
        for (const pid_t pid : owners) {
            ASSERT_EQ(kill(pid, SIGSTOP), 0);
            stopped.push_back(pid);
        }
    }();
    kestrio::testing::Run answer;
    if (!HasFatalFailure()) {
        answer = call();
        std::this_thread::sleep_for(1s);
    }
    for (const pid_t pid : stopped) {
        EXPECT_EQ(kill(pid, SIGCONT), 0);
    }
    return answer;
}

void DesktopSession::nothingLateAndTheNextPasteLands(std::string& expected) {
    // The two-second wait leaves time for anything delayed by the stop to reach the field.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(fieldText(expected), expected) << "nothing arrives late";
    ASSERT_EQ(user("type b"), "typed");
    expected += "b";
    EXPECT_EQ(fieldText(expected), expected);
    EXPECT_EQ(client("paste").output, "true\n");
    expected += clipboard;
    EXPECT_EQ(fieldText(expected), expected);
}

void DesktopSession::pasteAfterEachIdleClose(std::chrono::seconds bound) {
    ASSERT_EQ(user("type a"), "typed");
    ASSERT_EQ(fieldText("a"), "a");
    const std::string before = user("sessions");
    // The probe's arguments are "idle", "3" and "1500"; each of its lines must arrive within
    // `bound`, and the loop ends at the first timeout.
    Child probe(asUser({(tools() / "PortalWayProbe").string(), "idle", "3", "1500"}));
    std::vector<std::string> lines;
    while (auto line = probe.line(bound)) {
        lines.push_back(*line);
    }
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "trusted 1");
    EXPECT_TRUE(lines[1].starts_with("p50_us ")) << lines[1] << ": a paste failed";
    // The expected text is "a" followed by four copies of the clipboard text: the first paste plus
    // one after each of the three idle closes.
    const std::string expected = "a" + clipboard + clipboard + clipboard + clipboard;
    EXPECT_EQ(fieldText(expected), expected);
    EXPECT_EQ(user("dialogs"), "dialogs 0");
    // Four sessions restored from the token (the first paste's, then one after each close),
    // three of them closed for being idle (the last goes with the probe, closed or not).
    const auto [starts, closes] = sessionsSince(before);
    EXPECT_EQ(starts, 4);
    EXPECT_GE(closes, 3);
}

void DesktopSession::printCostOfAPaste() {
    const char* counts = std::getenv("DESKTOP_PASTE_COUNTS"); // "WARM IDLE"
    // Without the variable, the counts are 200 warm pastes and 10 after idle; a missing second
    // word leaves `idle` empty.
    std::istringstream in(counts ? counts : "200 10");
    std::string warm, idle;
    in >> warm >> idle;
    struct Way {
        std::string name;
        bool ei;
        std::vector<std::string> argv;
    };
    for (const auto& way : {Way{"warm, key calls", false, {"paste", warm}},
                            Way{"first after idle, key calls", false, {"idle", idle, "500"}},
                            Way{"warm, EIS", true, {"paste", warm}},
                            Way{"first after idle, EIS", true, {"idle", idle, "500"}}}) {
        const auto& [name, ei, argv] = way;
        auto command = asUser({"env"});
        // Only the EIS runs point the probe at the bundle's Frameworks folder.
        if (ei) {
            command.push_back("KESTRIO_FRAMEWORKS=" + (bundle() / "Contents/Frameworks").string());
        }
        command.push_back((tools() / "PortalWayProbe").string());
        command.insert(command.end(), argv.begin(), argv.end());
        Child probe(command);
        while (auto line = probe.line(120s)) {
            // Only the median lines and failed pastes are printed; the probe's other output is
            // read and dropped.
            if (line->starts_with("p50_us") || line->starts_with("paste false")) {
                std::printf("%s: %s\n", name.c_str(), line->c_str());
            }
        }
    }
}

} // namespace kestrio::testing
