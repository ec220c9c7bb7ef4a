#include "ActivatedHelper.h"
#include "BusNames.h"
#include "HelperXPCName.h"
#include "KestrioHelperSettings.h"
#include "Support/Child.h"
#include "Support/FileLines.h"
#include "Support/PrivateBus.h"
#include "Support/VirtualDisplay.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

namespace kestrio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::PrivateBus;
using testing::TemporaryFolder;

const std::string client = KESTRIO_CLIENT;
const std::string busName = BusNames::busName(HelperXPCName::service(settings::appGroup));
const std::string prefix = "kestrio-helper-client: ";

// What the client writes to standard error alone, and its status.
testing::Run errorsOf(const std::string& arguments) {
    return testing::run(client + " " + arguments + " 2>&1 >/dev/null");
}

// The helper processes started from the built bundle.
std::vector<pid_t> helpers() {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        const auto exe = fs::read_symlink(entry.path() / "exe", error);
        if (!error && exe == fs::path(KESTRIO_BUNDLE) / "Contents/MacOS/KestrioHelper") {
            found.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return found;
}

TEST(ClientTool, HelpPrintsTheUsage) {
    const auto help = testing::run(client + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.output.starts_with("usage: kestrio-helper-client hello|paste|-\n"))
        << help.output;
    const auto wrong = errorsOf("bye");
    EXPECT_EQ(wrong.status, 2);
    EXPECT_TRUE(wrong.output.starts_with("usage: ")) << wrong.output;
}

TEST(ClientTool, WithNoSessionBusItSaysSo) {
    TemporaryFolder folder;
    const std::string noBus =
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder.path() / "none").string() + " ";
    for (const char* command : {"hello", "paste"}) {
        const auto run = testing::run(noBus + client + " " + command + " 2>&1 >/dev/null");
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.output.starts_with(prefix + "no session bus at unix:path=")) << run.output;
        EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
    }
    // What it prints on standard output is unchanged.
    EXPECT_EQ(testing::run(noBus + client + " paste 2>/dev/null").output, "false\n");
    EXPECT_EQ(testing::run(noBus + client + " hello 2>/dev/null").output, "");
    // Nothing in the environment says where a session bus would be.
    const auto nowhere = testing::run("env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR " +
                                      client + " paste 2>&1 >/dev/null");
    EXPECT_EQ(nowhere.output, prefix + "no session bus: neither DBUS_SESSION_BUS_ADDRESS nor "
                                       "XDG_RUNTIME_DIR is set, as they are in a desktop login\n");
}

TEST(ClientTool, WithNoHelperRegisteredItNamesTheBusName) {
    TemporaryFolder folder;
    PrivateBus bus(folder.path());
    for (const char* command : {"hello", "paste"}) {
        const auto run = errorsOf(command);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, prefix + "no helper is registered for " + busName +
                                  " on the session bus (open the helper once to set it up)\n");
    }
}

TEST(ClientTool, ADeclinedPasteAndAStoppedHelperAreExplained) {
    unsetenv("DISPLAY"); // no display: the helper answers, and declines the paste
    TemporaryFolder folder;
    PrivateBus bus(folder.path());
    bus.activate(busName, testing::activationExec());
    const auto declined = errorsOf("paste");
    EXPECT_EQ(declined.status, 1);
    EXPECT_EQ(declined.output,
              prefix + "the helper may not type on this session: it has no way in (no permission "
                       "granted, or no display or compositor it can reach); open the helper to "
                       "set it up\n");
    EXPECT_EQ(errorsOf("hello").output, "");

    const auto running = helpers();
    ASSERT_EQ(running.size(), 1u);
    kill(running[0], SIGSTOP);
    const auto stopped = errorsOf("hello");
    kill(running[0], SIGCONT);
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(stopped.output, prefix + "the helper did not answer in time\n");
}

TEST(ClientTool, FromStandardInputEachCommandIsAnsweredOnALineOfItsOwn) {
    unsetenv("DISPLAY");
    TemporaryFolder folder;
    PrivateBus bus(folder.path());
    bus.activate(busName, testing::activationExec());
    const auto run = testing::run("printf 'hello\\npaste\\n\\nbye\\nhello\\n' | " + client +
                                  " - 2>" + (folder.path() / "errors").string());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, testing::unauthorizedHello + "false\n\n" + testing::unauthorizedHello);
    const auto errors = testing::fileLines(folder.path() / "errors");
    ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
    EXPECT_TRUE(errors[0].starts_with(prefix + "the helper may not type")) << errors[0];
    EXPECT_EQ(errors[1], prefix + "unknown command \"bye\" (hello or paste)");
    // One connection served them all: one helper, one peer.
    EXPECT_EQ(helpers().size(), 1u);
}

// Key presses among the lines a key window printed.
long pressesIn(const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.starts_with("press"); });
}

TEST(ClientTool, AWarmClientsPasteDuringAStoppedBusNeverArrivesLate) {
    std::signal(SIGPIPE, SIG_IGN);
    testing::VirtualDisplay display;
    setenv("DISPLAY", display.name().c_str(), 1);
    TemporaryFolder folder;
    PrivateBus bus(folder.path());
    bus.activate(busName, testing::activationExec());
    Child window({KEY_WINDOW});
    ASSERT_EQ(window.line(5s), "ready");

    // A client kept open, as Kestrio keeps its connection, pastes once.
    Child warm({client, "-"}, /*withInput=*/true);
    ASSERT_TRUE(warm.write("paste\n"));
    ASSERT_EQ(warm.line(10s), "true");
    const auto first = window.lines(500ms);
    EXPECT_EQ(pressesIn(first), 2) << ::testing::PrintToString(first); // Control, V

    // The bus stops: the paste and a retry are written, both given up on.
    ASSERT_EQ(kill(bus.pid(), SIGSTOP), 0);
    ASSERT_TRUE(warm.write("paste\npaste\n"));
    EXPECT_EQ(warm.line(10s), "false");
    EXPECT_EQ(warm.line(10s), "false");
    ASSERT_EQ(kill(bus.pid(), SIGCONT), 0);

    // When the bus resumes, the helper receives both calls; neither types anything.
    const auto late = window.lines(3000ms);
    EXPECT_EQ(pressesIn(late), 0) << ::testing::PrintToString(late);

    // The next paste works, once.
    ASSERT_TRUE(warm.write("paste\n"));
    EXPECT_EQ(warm.line(10s), "true");
    const auto next = window.lines(500ms);
    EXPECT_EQ(pressesIn(next), 2) << ::testing::PrintToString(next);
    unsetenv("DISPLAY");
}

} // namespace
} // namespace kestrio
