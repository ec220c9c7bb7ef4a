#include "BusNames.h"
#include "HelperXPCName.h"
#include "KestrioHelperSettings.h"
#include "Support/PrivateBus.h"
#include "Support/VirtualDisplay.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

namespace kestrio {
namespace {

namespace fs = std::filesystem;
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
    EXPECT_TRUE(help.output.starts_with("usage: kestrio-helper-client hello|paste\n"))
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

TEST(ClientTool, AHelperThatAnswersFalseIsNotExplainedOneThatIsStoppedIs) {
    unsetenv("DISPLAY"); // no display: the helper answers, and declines the paste
    TemporaryFolder folder;
    PrivateBus bus(folder.path());
    bus.activate(busName, std::string("/usr/bin/env XPC_SERVICE_NAME=") +
                              settings::helperBundleIdentifier + " " + KESTRIO_BUNDLE +
                              "/Contents/MacOS/KestrioHelper");
    const auto declined = errorsOf("paste");
    EXPECT_EQ(declined.status, 1);
    EXPECT_EQ(declined.output, "");
    EXPECT_EQ(errorsOf("hello").output, "");

    const auto running = helpers();
    ASSERT_EQ(running.size(), 1u);
    kill(running[0], SIGSTOP);
    const auto stopped = errorsOf("hello");
    kill(running[0], SIGCONT);
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(stopped.output, prefix + "the helper did not answer in time\n");
}

} // namespace
} // namespace kestrio
