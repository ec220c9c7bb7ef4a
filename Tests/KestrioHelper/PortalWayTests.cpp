#include "Linux/LinuxHelperSystem.h"
#include "Linux/Portal/PortalGrantStore.h"
#include "Linux/Portal/PortalKeyEvents.h"
#include "PasteKeystroke.h"
#include "PortalChord.h"
#include "Support/Child.h"
#include "Support/FileLines.h"
#include "Support/PrivateBus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace kestrio {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::PrivateBus;
using testing::TemporaryFolder;
namespace fs = std::filesystem;

unsigned modeOf(const fs::path& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// ---------------------------------------------------------------------------------------------
// The grant on disk.

TEST(PortalGrantStore, FolderFromTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> environment;
        std::string folder;
    };
    const std::vector<Case> cases = {
        {{{"XDG_STATE_HOME", "/s"}, {"HOME", "/home/a"}}, "/s/kestrio-helper"},
        {{{"XDG_STATE_HOME", "relative"}, {"HOME", "/home/a"}},
         "/home/a/.local/state/kestrio-helper"},
        {{{"XDG_STATE_HOME", ""}, {"HOME", "/home/a/"}}, "/home/a/.local/state/kestrio-helper"},
        {{{"HOME", "/home/a"}}, "/home/a/.local/state/kestrio-helper"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PortalGrantStore::defaultDirectory(c.environment), c.folder);
    }
    // Without a usable HOME the password database names the home.
    const auto fallback = PortalGrantStore::defaultDirectory({{"HOME", "nowhere"}});
    EXPECT_EQ(fallback.front(), '/');
    EXPECT_TRUE(fallback.ends_with("/.local/state/kestrio-helper"));
}

TEST(PortalGrantStore, PrivateFilesReplacedWhole) {
    TemporaryFolder folder;
    const auto directory = folder.path() / "state" / "kestrio-helper";
    PortalGrantStore store(directory.string());
    EXPECT_EQ(store.load(), std::nullopt);

    ASSERT_TRUE(store.save("first"));
    EXPECT_EQ(store.load(), "first");
    EXPECT_EQ(modeOf(directory), 0700u);
    EXPECT_EQ(modeOf(store.tokenPath()), 0600u);

    // Another process's reader keeps the file it opened: the new token is a new file.
    std::ifstream held(store.tokenPath());
    ASSERT_TRUE(store.save("second"));
    std::string old;
    std::getline(held, old);
    EXPECT_EQ(old, "first");
    EXPECT_EQ(store.load(), "second");
    EXPECT_EQ(modeOf(store.tokenPath()), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1)
        << "no temporary file left behind";

    // Only the token that was turned down goes; a newer one stays.
    store.discard("first");
    EXPECT_EQ(store.load(), "second");
    store.discard("second");
    EXPECT_EQ(store.load(), std::nullopt);

    // What cannot be a token is neither saved nor read as one.
    EXPECT_FALSE(store.save(""));
    EXPECT_FALSE(store.save("two\nlines"));
    std::ofstream(store.tokenPath()) << "";
    EXPECT_EQ(store.load(), std::nullopt);
}

TEST(PortalGrantStore, OnlyAPrivateRegularFileOfTokenTextIsAGrant) {
    TemporaryFolder folder;
    const auto directory = folder.path() / "kestrio-helper";
    PortalGrantStore store(directory.string());
    ASSERT_TRUE(store.save("placeholder"));
    const fs::path elsewhere = folder.path() / "elsewhere";
    std::ofstream(elsewhere) << "token-of-another-file\n";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        // Opened without O_NONBLOCK, a FIFO would hold the reader until someone writes.
        {"a FIFO", [](const fs::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"a symlink to a token file",
         [&](const fs::path& path) { fs::create_symlink(elsewhere, path); }},
        {"a file of another user",
         [](const fs::path& path) {
             std::ofstream(path) << "token-of-nobody\n";
             ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         }},
        {"bytes that are not UTF-8",
         [](const fs::path& path) {
             std::ofstream(path) << "tok\xff\xfe"
                                 << "en\n";
         }},
        {"a control character", [](const fs::path& path) { std::ofstream(path) << "a\x1b[2Jb\n"; }},
        {"a folder", [](const fs::path& path) { fs::create_directory(path); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = store.tokenPath();
        fs::remove(path);
        c.make(path);
        EXPECT_EQ(store.load(), std::nullopt);
        if (!fs::is_directory(fs::symlink_status(path))) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "taken away";
        }
        fs::remove(path);
    }
    EXPECT_FALSE(store.save("tok\xff")) << "what cannot be a token is not saved either";
    EXPECT_EQ(std::ifstream(elsewhere).get(), 't') << "a symlink's target is left alone";

    // A token folder that is a symlink is not written through (nor its mode changed).
    const auto linked = folder.path() / "linked";
    fs::create_directory(folder.path() / "target");
    fs::permissions(folder.path() / "target", fs::perms(0755));
    fs::create_directory_symlink(folder.path() / "target", linked);
    EXPECT_FALSE(PortalGrantStore(linked.string()).save("token"));
    EXPECT_EQ(modeOf(folder.path() / "target"), 0755u);
    EXPECT_TRUE(fs::is_empty(folder.path() / "target"));
}

// ---------------------------------------------------------------------------------------------
// The way in against a portal on a private bus.

class PortalWay : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = std::make_unique<PrivateBus>(folder_.path());
        setenv("XDG_STATE_HOME", (folder_.path() / "state").c_str(), 1);
    }
    void TearDown() override {
        portal_.reset();
        bus_.reset();
        unsetenv("XDG_STATE_HOME");
    }

    fs::path logPath() const { return folder_.path() / "portal.log"; }
    std::string stateDirectory() const {
        return (folder_.path() / "state/kestrio-helper").string();
    }
    PortalGrantStore store() const { return PortalGrantStore(stateDirectory()); }

    void startPortal(std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {SCRIPTED_PORTAL, "--log", logPath().string(), "--tokens",
                                         (folder_.path() / "portal-tokens").string()};
        argv.insert(argv.end(), options.begin(), options.end());
        portal_ = std::make_unique<Child>(argv);
        ASSERT_EQ(portal_->line(5s), "ready");
    }
    void closeSessions() { kill(portal_->pid(), SIGUSR1); }

    std::vector<std::string> log() const { return testing::fileLines(logPath()); }
    std::size_t count(const std::string& prefix) const {
        const auto lines = log();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const auto& line) { return line.starts_with(prefix); });
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> lines;
        for (const auto& line : log()) {
            if (line.starts_with("NotifyKeyboardKeysym")) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    // The restore token the portal handed out last.
    std::string lastIssued() const {
        std::string token;
        for (const auto& line : log()) {
            if (const auto at = line.find("restore_token=");
                line.starts_with("Start response=0") && at != std::string::npos) {
                token = line.substr(at + 14);
            }
        }
        return token;
    }

    // Setup's Allow…, then Check Permission, in a process of its own.
    std::vector<std::string> probe(const std::string& command, const std::string& argument) {
        Child child({PORTAL_WAY_PROBE, command, argument});
        std::vector<std::string> lines;
        while (auto line = child.line(10s)) {
            if (!line->starts_with("p50_us")) {
                lines.push_back(*line);
            }
        }
        return lines;
    }

    static PortalKeyEvents::Timing quick() {
        PortalKeyEvents::Timing timing;
        timing.call = 1000ms;
        timing.restoreWait = 1500ms;
        timing.dialog = 10s;
        return timing;
    }

    static bool eventually(const std::function<bool()>& condition,
                           std::chrono::milliseconds bound = 3s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    static bool paste(PortalKeyEvents& way) {
        LinuxHelperSystem system(&way);
        return PasteKeystroke::send(way, system);
    }

    TemporaryFolder folder_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<Child> portal_;
};

TEST_F(PortalWay, GrantInSetupThenPasteInAFreshAgentWithoutDialog) {
    startPortal();
    EXPECT_EQ(probe("grant", "5000"), (std::vector<std::string>{"trusted 0", "trusted 1"}));
    EXPECT_EQ(count("Dialog"), 1u);
    EXPECT_EQ(log().at(1), "SelectDevices types=1 persist_mode=2 restore_token=-");
    const std::string granted = lastIssued();
    ASSERT_FALSE(granted.empty());
    EXPECT_EQ(store().load(), granted);
    EXPECT_EQ(modeOf(store().tokenPath()), 0600u);
    EXPECT_EQ(modeOf(stateDirectory()), 0700u);

    // The agent is trusted on hello from the stored grant alone; its first paste restores.
    EXPECT_EQ(probe("paste", "2"),
              (std::vector<std::string>{"trusted 1", "paste true", "paste true", "trusted 1"}));
    EXPECT_EQ(count("Dialog"), 1u) << "no second dialog";
    EXPECT_EQ(count("SelectDevices types=1 persist_mode=2 restore_token=" + granted), 1u);
    EXPECT_EQ(count("Restored " + granted), 1u);
    ASSERT_TRUE(eventually([&] { return keys().size() == 2 * portalChord.size(); }));
    std::vector<std::string> twice = portalChord;
    twice.insert(twice.end(), portalChord.begin(), portalChord.end());
    EXPECT_EQ(keys(), twice);
    EXPECT_NE(lastIssued(), granted);
    EXPECT_EQ(store().load(), lastIssued()) << "the used token is replaced by the new one";
}

TEST_F(PortalWay, HelloNeverRestoresAndNoGrantIsAskedWithoutAToken) {
    startPortal();
    PortalKeyEvents way(stateDirectory(), quick());
    EXPECT_FALSE(way.isTrusted());
    EXPECT_FALSE(paste(way));
    EXPECT_TRUE(log().empty()) << "nothing asked of the portal without a stored grant";

    store().save("stored-elsewhere");
    EXPECT_TRUE(way.isTrusted()) << "a stored grant not refused since";
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(log().empty()) << "a trust query does not restore";
}

TEST_F(PortalWay, EachStartReplacesTheTokenAndAClosedSessionIsRestored) {
    startPortal();
    ASSERT_EQ(probe("grant", "5000").back(), "trusted 1");
    PortalKeyEvents way(stateDirectory(), quick());
    ASSERT_TRUE(store().load());
    std::vector<std::string> used = {*store().load()};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(paste(way));
        EXPECT_EQ(count("Restored " + used.back()), 1u);
        EXPECT_EQ(store().load(), lastIssued());
        EXPECT_EQ(std::count(used.begin(), used.end(), lastIssued()), 0) << "a new token";
        used.push_back(lastIssued());
        EXPECT_TRUE(eventually([&] { return keys().size() == (round + 1) * portalChord.size(); }));

        // The desktop ends the session: untrusted until the next paste restores it.
        closeSessions();
        EXPECT_TRUE(eventually([&] { return !way.isTrusted(); }));
    }
    EXPECT_TRUE(eventually([&] { return keys().size() == 3 * portalChord.size(); }));
    EXPECT_EQ(count("Dialog"), 1u);
}

TEST_F(PortalWay, RefusalsLeaveItUntrusted) {
    struct Case {
        std::string name;
        std::vector<std::string> portal;
        bool grantInSetup; // else a token the portal does not know is stored
    };
    const std::vector<Case> cases = {
        {"restore refused", {"--unknown-token", "refuse"}, false},
        {"dialog on restore dismissed", {"--dialog", "refuse"}, false},
        {"grant refused", {"--dialog", "refuse"}, true},
        {"grant cancelled", {"--dialog", "cancel"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_.path() / "state");
        fs::remove(logPath());
        startPortal(c.portal);
        PortalKeyEvents way(stateDirectory(), quick());
        if (c.grantInSetup) {
            way.requestTrust();
            ASSERT_TRUE(eventually([&] { return count("Start response=") == 1; }));
        } else {
            ASSERT_TRUE(store().save("revoked-token"));
            EXPECT_TRUE(way.isTrusted());
            EXPECT_FALSE(paste(way));
        }
        EXPECT_FALSE(way.isTrusted());
        EXPECT_EQ(store().load(), std::nullopt);
        EXPECT_TRUE(keys().empty());

        // Nothing more is asked: without a grant a paste does not bring up a dialog.
        const auto asked = count("CreateSession");
        EXPECT_FALSE(paste(way));
        EXPECT_EQ(count("CreateSession"), asked);
        portal_.reset();
    }
}

TEST_F(PortalWay, PortalGoneMidSessionThenBack) {
    startPortal();
    ASSERT_EQ(probe("grant", "5000").back(), "trusted 1");
    PortalKeyEvents way(stateDirectory(), quick());
    ASSERT_TRUE(paste(way));
    ASSERT_TRUE(eventually([&] { return keys().size() == portalChord.size(); }));
    const auto token = store().load();
    ASSERT_TRUE(token);

    portal_.reset(); // killed: its name leaves the bus
    EXPECT_TRUE(eventually([&] { return !way.isTrusted(); }));
    EXPECT_FALSE(paste(way));
    EXPECT_FALSE(way.isTrusted());
    EXPECT_EQ(store().load(), token) << "the grant is kept for when the portal is back";

    startPortal();
    EXPECT_FALSE(way.isTrusted()) << "untrusted until a restore succeeds";
    EXPECT_TRUE(paste(way));
    EXPECT_TRUE(way.isTrusted());
    EXPECT_EQ(count("Restored " + *token), 1u);
    EXPECT_TRUE(eventually([&] { return keys().size() == 2 * portalChord.size(); }));
    EXPECT_EQ(count("Dialog"), 1u);
}

TEST_F(PortalWay, InterfaceVersionOneCannotKeepAGrant) {
    startPortal({"--version", "1"});
    PortalKeyEvents way(stateDirectory(), quick());
    way.requestTrust();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count("CreateSession"), 0u) << "no dialog for a grant that cannot be kept";
    EXPECT_FALSE(way.isTrusted());
    EXPECT_EQ(store().load(), std::nullopt);

    // A grant from an earlier portal is not restored by this one.
    ASSERT_TRUE(store().save("from-an-earlier-portal"));
    EXPECT_FALSE(paste(way));
    EXPECT_FALSE(way.isTrusted());
    EXPECT_TRUE(keys().empty());
}

TEST_F(PortalWay, APasteWaitsForASlowDialogOnlyWithinItsBound) {
    // The desktop shows its dialog again for the stored token, and the user takes a while.
    startPortal({"--dialog-delay-ms", "2500"});
    ASSERT_TRUE(store().save("shown-again"));
    PortalKeyEvents way(stateDirectory(), quick());
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(paste(way)) << "nothing was posted";
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_FALSE(way.isTrusted()) << "in doubt while the dialog is up";

    // The answer still counts when it comes; the keystroke that gave up is not sent late.
    EXPECT_TRUE(eventually([&] { return count("Start response=0") == 1 && way.isTrusted(); }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(keys().empty());
    EXPECT_TRUE(paste(way));
    EXPECT_TRUE(eventually([&] { return keys().size() == portalChord.size(); }));
    EXPECT_EQ(keys(), portalChord);
}

TEST_F(PortalWay, AStoppedPortalCostsEachPasteABoundedWait) {
    startPortal();
    ASSERT_EQ(probe("grant", "5000").back(), "trusted 1");
    PortalKeyEvents way(stateDirectory(), quick());
    ASSERT_TRUE(paste(way));

    kill(portal_->pid(), SIGSTOP);
    for (int i = 0; i < 3; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        paste(way);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, quick().restoreWait + 500ms);
    }
    // The keystrokes go unanswered: the session is given up.
    EXPECT_TRUE(eventually([&] { return !way.isTrusted(); }));
    EXPECT_FALSE(paste(way));

    kill(portal_->pid(), SIGCONT);
    EXPECT_TRUE(eventually([&] { return paste(way); }, 5s));
    EXPECT_TRUE(way.isTrusted());
}

TEST_F(PortalWay, TrustQueriedFromManyThreadsWhilePasting) {
    startPortal();
    ASSERT_EQ(probe("grant", "5000").back(), "trusted 1");
    PortalKeyEvents way(stateDirectory(), quick());
    std::atomic<bool> done = false;
    std::atomic<int> answers = 0;
    std::vector<std::thread> askers;
    for (int i = 0; i < 4; ++i) {
        askers.emplace_back([&] {
            while (!done) {
                way.isTrusted();
                ++answers;
            }
        });
    }
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(paste(way));
    }
    EXPECT_TRUE(eventually([&] { return keys().size() == 10 * portalChord.size(); }));
    closeSessions();
    EXPECT_TRUE(eventually([&] { return !way.isTrusted(); }));
    EXPECT_TRUE(paste(way));
    done = true;
    for (auto& asker : askers) {
        asker.join();
    }
    EXPECT_GT(answers.load(), 0);
    EXPECT_TRUE(eventually([&] { return keys().size() == 11 * portalChord.size(); }));
}

} // namespace
} // namespace kestrio
