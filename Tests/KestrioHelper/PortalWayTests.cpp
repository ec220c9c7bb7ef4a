#include "HelperDeclineNote.h"
#include "Linux/InputWayModules.h"
#include "Linux/LinuxHelperSystem.h"
#include "Linux/Portal/PortalGrantStore.h"
#include "Linux/Portal/PortalKeyEvents.h"
#include "Linux/SessionInput.h"
#include "PasteKeystroke.h"
#include "PortalChord.h"
#include "Support/Child.h"
#include "Support/FileLines.h"
#include "Support/PrivateBus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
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
        {"a file others may write",
         [](const fs::path& path) {
             std::ofstream(path) << "planted-token\n";
             ASSERT_EQ(chmod(path.c_str(), 0666), 0);
         }},
        {"a file the group may read",
         [](const fs::path& path) {
             std::ofstream(path) << "shared-token\n";
             ASSERT_EQ(chmod(path.c_str(), 0640), 0);
         }},
        {"a folder", [](const fs::path& path) { fs::create_directory(path); }},
        {"a folder with something in it",
         [](const fs::path& path) {
             fs::create_directory(path);
             std::ofstream(path / "inside") << "x";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = store.tokenPath();
        fs::remove(path);
        c.make(path);
        EXPECT_EQ(store.load(), std::nullopt);
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "taken away";
        fs::remove_all(path);

        // Found by a save instead, it is taken away as well, and the save works.
        c.make(path);
        EXPECT_TRUE(store.save("saved-over"));
        EXPECT_EQ(store.load(), "saved-over");
        EXPECT_EQ(modeOf(path), 0600u);
        fs::remove(path);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 0)
        << "nothing left behind";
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
    void closeSessions() {
        closedBefore_ = count("Closed ");
        kill(portal_->pid(), SIGUSR1);
    }
    // Whether the session the portal closed is gone for the way in too: the portal said so, and
    // the way in had a moment to hear it (a restore comes only at the next paste).
    bool sessionEnded() {
        const bool said = eventually([&] { return count("Closed ") > closedBefore_; });
        std::this_thread::sleep_for(300ms);
        return said;
    }
    std::size_t closedBefore_ = 0;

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
                token = line.substr(at + 14, line.find(' ', at) - at - 14);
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
        timing.chord = 500ms;
        timing.dialog = 10s;
        timing.idle = 10min;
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

    // A paste as the agent makes it: the keystroke through the session's way in, whose answer
    // is true only when the way in was trusted and the chord went out.
    // With `focus`, that application has the keyboard focus, as the desktop would tell.
    static bool paste(PortalKeyEvents& way, HelperDeadline deadline = std::nullopt,
                      std::optional<FocusedApplication> focus = std::nullopt) {
        struct Borrowed final : HelperInputWay {
            Borrowed(PortalKeyEvents& way, std::optional<FocusedApplication> focus)
                : way(way), focus(std::move(focus)) {}
            Source createSource(int state) override { return way.createSource(state); }
            Event createKeyboardEvent(const Source& source, std::uint16_t key, bool down) override {
                return way.createKeyboardEvent(source, key, down);
            }
            void setFlags(const Event& event, std::uint64_t flags) override {
                way.setFlags(event, flags);
            }
            void post(int tap, const Event& event) override { way.post(tap, event); }
            void postNoLaterThan(const Source& source,
                                 std::chrono::steady_clock::time_point until) override {
                way.postNoLaterThan(source, until);
            }
            bool isTrusted() override { return way.isTrusted(); }
            void requestTrust() override { way.requestTrust(); }
            bool delivered(const Source& source) override { return way.delivered(source); }
            std::optional<FocusedApplication> focusedApplication() override { return focus; }
            void usePasteChord(const Source& source, PasteChord chord) override {
                way.usePasteChord(source, chord);
            }
            PortalKeyEvents& way;
            std::optional<FocusedApplication> focus;
        };
        SessionInput input({[] { return CompositorProbe{compositor::Answering{}}; },
                            [&way, focus](std::shared_ptr<const PasteKeySource>) {
                                return std::make_unique<Borrowed>(way, focus);
                            },
                            {}});
        LinuxHelperSystem system(&input);
        return PasteKeystroke::send(input, system, deadline);
    }

    // How often each key was pressed and released, by a key call or by the close of the
    // session that held it: every press must have its release.
    std::map<std::string, std::pair<int, int>> pressesAndReleases() const {
        std::map<std::string, std::pair<int, int>> counts;
        const std::string byClose = "ReleasedByClose ";
        for (const auto& line : log()) {
            if (line.starts_with(byClose)) {
                counts[line.substr(byClose.size())].second += 1;
            } else if (line.starts_with("NotifyKeyboardKeysym")) {
                const auto key = line.substr(0, line.rfind(' '));
                (line.ends_with(" 1") ? counts[key].first : counts[key].second) += 1;
            }
        }
        return counts;
    }

    // Stops the portal and waits until it is stopped: a call sent after this is not read before
    // it is continued.
    void stopPortal() {
        kill(portal_->pid(), SIGSTOP);
        const auto stat = "/proc/" + std::to_string(portal_->pid()) + "/stat";
        ASSERT_TRUE(eventually([&] {
            std::string text;
            std::getline(std::ifstream(stat), text);
            const auto end = text.rfind(')');
            return end != std::string::npos && text.substr(end + 1, 3) == " T ";
        }));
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

    // Something that is not a token file at its path neither blocks nor counts.
    fs::create_directories(stateDirectory());
    ASSERT_EQ(mkfifo(store().tokenPath().c_str(), 0600), 0);
    EXPECT_FALSE(way.isTrusted());
    EXPECT_FALSE(paste(way));
    EXPECT_FALSE(fs::exists(fs::symlink_status(store().tokenPath())));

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

        // The desktop ends the session: the grant still counts, and the next paste restores it.
        closeSessions();
        ASSERT_TRUE(sessionEnded());
        EXPECT_TRUE(way.isTrusted());
    }
    EXPECT_TRUE(eventually([&] { return keys().size() == 3 * portalChord.size(); }));
    EXPECT_EQ(count("Dialog"), 1u);
}

TEST_F(PortalWay, RefusalsLeaveItUntrustedAndOnlyTheUsersOrTheTokensOwnDropTheGrant) {
    struct Case {
        std::string name;
        std::vector<std::string> portal;
        bool grantInSetup; // else `stored` is stored
        std::string stored;
        bool tokenKept;
        std::string why;
    };
    const std::vector<Case> cases = {
        // Code 2 is the desktop's own failure, not the user's no: the grant stays for later.
        {"restore ended by the desktop",
         {"--unknown-token", "refuse"},
         false,
         "revoked-token",
         true,
         "response 2"},
        {"dialog on restore dismissed",
         {"--dialog", "refuse"},
         false,
         "revoked-token",
         false,
         "declined"},
        {"token the portal rejects", {}, false, "not a token!", false, "no longer accepts"},
        {"grant refused", {"--dialog", "refuse"}, true, "", false, "declined"},
        {"grant cancelled", {"--dialog", "cancel"}, true, "", false, "response 2"},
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
            ASSERT_TRUE(store().save(c.stored));
            EXPECT_TRUE(way.isTrusted());
            EXPECT_FALSE(paste(way));
        }
        EXPECT_FALSE(way.isTrusted());
        EXPECT_EQ(store().load(), c.tokenKept ? std::optional(c.stored) : std::nullopt);
        ASSERT_TRUE(way.whyUntrusted());
        EXPECT_NE(way.whyUntrusted()->find(c.why), std::string::npos) << *way.whyUntrusted();
        EXPECT_TRUE(keys().empty());

        // Without a grant nothing more is asked; a kept one is tried again by the next paste.
        const auto asked = count("CreateSession");
        EXPECT_FALSE(paste(way));
        EXPECT_EQ(count("CreateSession"), asked + (c.tokenKept ? 1 : 0));
        EXPECT_TRUE(keys().empty());
        portal_.reset();
    }
}

TEST_F(PortalWay, ConcurrentPastesTypeWholeChordsOneAfterAnother) {
    startPortal({"--key-jitter-us", "20000"});
    ASSERT_EQ(probe("grant", "5000").back(), "trusted 1");
    PortalKeyEvents way(stateDirectory(), quick());
    ASSERT_TRUE(paste(way));
    std::atomic<int> pasted = 1;
    std::vector<std::thread> pasters;
    for (int i = 0; i < 6; ++i) {
        pasters.emplace_back([&] {
            for (int j = 0; j < 2; ++j) {
                pasted += paste(way) ? 1 : 0;
            }
        });
    }
    for (auto& paster : pasters) {
        paster.join();
    }
    std::this_thread::sleep_for(300ms);
    // A press of a key already down is ignored by the desktop: chords that interleave paste
    // fewer times than they say. Each chord whole, one after the other, as many as said true.
    const auto typed = keys();
    std::vector<std::string> expected;
    for (int i = 0; i < pasted; ++i) {
        expected.insert(expected.end(), portalChord.begin(), portalChord.end());
    }
    EXPECT_EQ(typed, expected) << pasted;
    EXPECT_GT(pasted, 1);
}

TEST_F(PortalWay, OneRestoreAtATimeAndNoneForAPasteThatHasGivenUp) {
    // The desktop asks again for the stored grant, and nobody answers its dialog.
    startPortal({"--dialog-delay-ms", "60000"});
    ASSERT_TRUE(store().save("shown-again"));
    auto timing = quick();
    timing.restoreWait = 400ms;
    timing.dialog = 1500ms;
    PortalKeyEvents way(stateDirectory(), timing);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(paste(way));
    }
    // The one restore gives up on its dialog at 1.5 s; none queued behind it starts then.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(count("CreateSession"), 1u) << ::testing::PrintToString(log());
    EXPECT_EQ(count("Dialog"), 1u);
    EXPECT_TRUE(keys().empty());
    // A later paste starts the next one.
    EXPECT_FALSE(paste(way));
    EXPECT_TRUE(eventually([&] { return count("CreateSession") == 2; }));
}

TEST_F(PortalWay, ARestoreThatReachesThePortalThreadAfterItsPasteGaveUpIsNotBegun) {
    // Setup's grant holds the portal thread while its dialog is up; the user then says no.
    startPortal({"--dialog", "refuse", "--dialog-delay-ms", "1500"});
    ASSERT_TRUE(store().save("stored-before"));
    auto timing = quick();
    timing.restoreWait = 400ms;
    PortalKeyEvents way(stateDirectory(), timing);
    way.requestTrust();
    ASSERT_TRUE(eventually([&] { return count("Dialog") == 1; }));
    EXPECT_FALSE(paste(way));
    // The grant's answer reaches the portal thread at 1.5 s; what it queued meanwhile then runs.
    ASSERT_TRUE(eventually([&] { return way.whyUntrusted().has_value(); }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count("CreateSession"), 1u) << "no restore, no second dialog, after the paste "
                                             "gave up\n"
                                          << ::testing::PrintToString(log());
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
    EXPECT_FALSE(paste(way));
    EXPECT_TRUE(way.isTrusted()) << "no desktop refused the grant";
    EXPECT_EQ(store().load(), token) << "the grant is kept for when the portal is back";

    startPortal();
    EXPECT_TRUE(paste(way));
    EXPECT_TRUE(way.isTrusted());
    EXPECT_EQ(count("Restored " + *token), 1u);
    EXPECT_TRUE(eventually([&] { return keys().size() == 2 * portalChord.size(); }));
    EXPECT_EQ(count("Dialog"), 1u);
}

TEST_F(PortalWay, APortalGoneWhileItsDialogIsUpIsNotWaitedFor) {
    startPortal({"--dialog-delay-ms", "60000"});
    PortalKeyEvents way(stateDirectory(), quick());
    way.requestTrust();
    ASSERT_TRUE(eventually([&] { return count("Start response=0") == 1; }));

    // The portal goes while the user looks at its dialog: its answer will never come. Allow…
    // again asks the portal that took its place.
    portal_.reset();
    startPortal();
    way.requestTrust();
    EXPECT_TRUE(eventually([&] { return way.isTrusted(); }))
        << "still waiting for the dialog of a portal that is gone";
    EXPECT_EQ(count("Start response=0"), 2u);
    EXPECT_EQ(store().load(), lastIssued());
}

TEST_F(PortalWay, InterfaceVersionOneCannotKeepAGrant) {
    startPortal({"--version", "1"});
    {
        // A token stored by another desktop is not taken for a grant, not even by the first
        // trust query, and nothing is asked.
        ASSERT_TRUE(store().save("from-another-desktop"));
        PortalKeyEvents way(stateDirectory(), quick());
        EXPECT_FALSE(way.isTrusted());
        EXPECT_FALSE(paste(way));
        EXPECT_EQ(count("CreateSession"), 0u);
        fs::remove(store().tokenPath());
    }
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
    EXPECT_TRUE(way.isTrusted()) << "no desktop refused the grant while its dialog is up";

    // The answer still counts when it comes; the keystroke that gave up is not sent late.
    EXPECT_TRUE(eventually([&] { return count("Start response=0") == 1 && way.isTrusted(); }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(keys().empty());
    EXPECT_TRUE(paste(way));
    EXPECT_TRUE(eventually([&] { return keys().size() == portalChord.size(); }));
    EXPECT_EQ(keys(), portalChord);
}

TEST_F(PortalWay, AStoppedPortalGetsNothingLateAndKeepsNothingHeld) {
    startPortal();
    ASSERT_EQ(probe("grant", "5000").back(), "trusted 1");
    PortalKeyEvents way(stateDirectory(), quick());
    int pasted = 0;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(paste(way));
        ++pasted;
    }

    stopPortal();
    for (int i = 0; i < 3; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_FALSE(paste(way)) << "a chord that got no answer did not go out";
        EXPECT_LT(std::chrono::steady_clock::now() - begin, quick().restoreWait + 1s);
    }
    EXPECT_TRUE(way.isTrusted()) << "chords that were not taken in time withdraw no grant";

    kill(portal_->pid(), SIGCONT);
    EXPECT_TRUE(eventually(
        [&] {
            const bool ok = paste(way);
            pasted += ok ? 1 : 0;
            return ok;
        },
        10s));
    EXPECT_TRUE(way.isTrusted());
    std::this_thread::sleep_for(500ms);

    // What the portal took when it was back: Control of the unanswered chord (released, its
    // session closed), no v but those of the pastes that answered true.
    const auto counts = pressesAndReleases();
    EXPECT_EQ(counts.at("NotifyKeyboardKeysym 0x76"), std::make_pair(pasted, pasted));
    for (const auto& [key, count] : counts) {
        EXPECT_EQ(count.first, count.second) << key;
    }
    kill(portal_->pid(), SIGUSR2);
    EXPECT_TRUE(eventually([&] { return count("Held ") == 1; }));
    EXPECT_EQ(count("Held 0"), 1u) << "no key held on a session left open";
    EXPECT_EQ(count("CreateSession"), count("Close ") + 1)
        << "every session but the live one closed\n"
        << ::testing::PrintToString(log());
}

TEST_F(PortalWay, NoKeyIsPressedOnceItsCallerHasStoppedWaiting) {
    startPortal();
    ASSERT_EQ(probe("grant", "5000").back(), "trusted 1");
    PortalKeyEvents way(stateDirectory(), quick());
    ASSERT_TRUE(paste(way));

    // A chord whose caller gives up before its keys reach the portal thread.
    using K = HelperKeyEvents;
    auto source = way.createSource(K::hidSystemState);
    auto down = way.createKeyboardEvent(source, K::vKey, true);
    auto up = way.createKeyboardEvent(source, K::vKey, false);
    way.setFlags(down, K::commandFlag);
    way.setFlags(up, K::commandFlag);
    way.postNoLaterThan(source, std::chrono::steady_clock::now() - 1ms);
    way.post(K::hidEventTap, down);
    way.post(K::hidEventTap, up);
    EXPECT_FALSE(way.delivered(source));
    EXPECT_TRUE(paste(way)) << "the session serves the next paste";
    std::this_thread::sleep_for(300ms);

    const auto counts = pressesAndReleases();
    EXPECT_EQ(counts.at("NotifyKeyboardKeysym 0x76"), std::make_pair(2, 2))
        << "only the two pastes typed v\n"
        << ::testing::PrintToString(log());
    for (const auto& [key, count] : counts) {
        EXPECT_EQ(count.first, count.second) << key;
    }
}

// The keys of the user's keymap as the compositor's seat would tell them.
struct FixedKeys final : PasteKeySource {
    explicit FixedKeys(std::optional<PasteKeys> keys) : given(keys) {}
    std::optional<PasteKeys> keys() const override { return given; }
    std::optional<PasteKeys> given;
};

// The paste keystroke with the chord the agent chose for the focused application.
bool pasteWith(PortalKeyEvents& way, PasteChord chord) {
    using K = HelperKeyEvents;
    auto source = way.createSource(K::hidSystemState);
    way.usePasteChord(source, chord);
    auto down = way.createKeyboardEvent(source, K::vKey, true);
    auto up = way.createKeyboardEvent(source, K::vKey, false);
    way.setFlags(down, K::commandFlag);
    way.setFlags(up, K::commandFlag);
    way.post(K::hidEventTap, down);
    way.post(K::hidEventTap, up);
    return way.isTrusted() && way.delivered(source);
}

std::vector<std::string> keyCalls(const std::vector<std::string>& log) {
    std::vector<std::string> calls;
    std::copy_if(log.begin(), log.end(), std::back_inserter(calls),
                 [](const std::string& line) { return line.starts_with("NotifyKeyboard"); });
    return calls;
}

TEST_F(PortalWay, EveryChordGoesOutAsTheKeysOfTheUsersKeymapEachCallAwaited) {
    // Key calls reach the portal's handler in no fixed order unless each waits for the last.
    startPortal({"--key-jitter-us", "5000"});
    ASSERT_EQ(probe("grant", "5000").back(), "trusted 1");
    // Control and Shift on the right, "v" where dvorak has it, Insert on the keypad's key.
    const PasteKeys keymap{97, 52, 54, 110};
    PasteKeys noShift = keymap;
    noShift.shift = 0;
    PasteKeys noInsert = keymap;
    noInsert.insert = 0;
    const auto code = [](int key, bool down) {
        char line[64];
        std::snprintf(line, sizeof line, "NotifyKeyboardKeycode 0x%x %d", key, down ? 1 : 0);
        return std::string(line);
    };
    const auto sym = [](int key, bool down) {
        char line[64];
        std::snprintf(line, sizeof line, "NotifyKeyboardKeysym 0x%x %d", key, down ? 1 : 0);
        return std::string(line);
    };
    struct Case {
        std::string name;
        std::optional<PasteKeys> keys;
        PasteChord chord;
        bool pasted;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"Control+V",
         keymap,
         PasteChord::controlV,
         true,
         {code(97, 1), code(52, 1), code(52, 0), code(97, 0)}},
        {"Control+Shift+V",
         keymap,
         PasteChord::controlShiftV,
         true,
         {code(97, 1), code(54, 1), code(52, 1), code(52, 0), code(54, 0), code(97, 0)}},
        {"Shift+Insert",
         keymap,
         PasteChord::shiftInsert,
         true,
         {code(54, 1), code(110, 1), code(110, 0), code(54, 0)}},
        {"Control+Shift+V without a keymap",
         std::nullopt,
         PasteChord::controlShiftV,
         true,
         {sym(0xffe3, 1), sym(0xffe1, 1), sym(0x76, 1), sym(0x76, 0), sym(0xffe1, 0),
          sym(0xffe3, 0)}},
        {"Shift+Insert without a keymap",
         std::nullopt,
         PasteChord::shiftInsert,
         true,
         {sym(0xffe1, 1), sym(0xff63, 1), sym(0xff63, 0), sym(0xffe1, 0)}},
        {"Control+V in a keymap without Shift",
         noShift,
         PasteChord::controlV,
         true,
         {code(97, 1), code(52, 1), code(52, 0), code(97, 0)}},
        {"Control+Shift+V in a keymap without Shift",
         noShift,
         PasteChord::controlShiftV,
         false,
         {}},
        {"Shift+Insert in a keymap without Shift", noShift, PasteChord::shiftInsert, false, {}},
        {"Shift+Insert in a keymap without Insert", noInsert, PasteChord::shiftInsert, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PortalKeyEvents way(stateDirectory(), quick(), std::make_shared<FixedKeys>(c.keys));
        const auto before = keyCalls(log()).size();
        for (int paste = 0; paste < 3; ++paste) {
            EXPECT_EQ(pasteWith(way, c.chord), c.pasted);
        }
        std::vector<std::string> thrice;
        for (int paste = 0; paste < 3; ++paste) {
            thrice.insert(thrice.end(), c.calls.begin(), c.calls.end());
        }
        eventually([&] { return keyCalls(log()).size() >= before + thrice.size(); }, 1s);
        std::this_thread::sleep_for(50ms);
        const auto calls = keyCalls(log());
        EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
                  thrice);
    }
}

TEST_F(PortalWay, AChordThatGetsNoAnswerIsGivenUpAndLeavesNothingHeld) {
    startPortal();
    ASSERT_EQ(probe("grant", "5000").back(), "trusted 1");
    PortalKeyEvents way(stateDirectory(), quick(),
                        std::make_shared<FixedKeys>(PasteKeys{29, 47, 42, 110}));
    ASSERT_TRUE(pasteWith(way, PasteChord::controlShiftV));
    ASSERT_TRUE(pasteWith(way, PasteChord::shiftInsert));

    stopPortal();
    EXPECT_FALSE(pasteWith(way, PasteChord::controlShiftV));
    kill(portal_->pid(), SIGCONT);
    EXPECT_TRUE(eventually([&] { return pasteWith(way, PasteChord::shiftInsert); }, 10s));
    std::this_thread::sleep_for(500ms);

    // The chord that got no answer pressed Control alone (released when given up); every
    // press has its release, by a key call or by the close of its session.
    std::map<std::string, std::pair<int, int>> counts;
    for (const auto& line : log()) {
        const std::string byClose = "ReleasedByClose ";
        if (line.starts_with(byClose)) {
            counts[line.substr(byClose.size())].second += 1;
        } else if (line.starts_with("NotifyKeyboard")) {
            (line.ends_with(" 1") ? counts[line.substr(0, line.rfind(' '))].first
                                  : counts[line.substr(0, line.rfind(' '))].second) += 1;
        }
    }
    EXPECT_EQ(counts["NotifyKeyboardKeycode 0x2f"], std::make_pair(1, 1)) << "one v";
    EXPECT_EQ(counts["NotifyKeyboardKeycode 0x2a"], std::make_pair(3, 3)) << "Shift: three";
    EXPECT_EQ(counts["NotifyKeyboardKeycode 0x6e"], std::make_pair(2, 2)) << "two Inserts";
    for (const auto& [key, count] : counts) {
        EXPECT_EQ(count.first, count.second) << key;
    }
    kill(portal_->pid(), SIGUSR2);
    EXPECT_TRUE(eventually([&] { return count("Held ") == 1; }));
    EXPECT_EQ(count("Held 0"), 1u) << ::testing::PrintToString(log());
}

TEST_F(PortalWay, AChordTheUsersKeymapHasNoKeysForIsNotTypedAndSaysWhy) {
    startPortal();
    ASSERT_EQ(probe("grant", "5000").back(), "trusted 1");
    // The user's keymap has Control and "v" but neither Shift nor Insert.
    PortalKeyEvents way(stateDirectory(), quick(),
                        std::make_shared<FixedKeys>(PasteKeys{29, 47, 0, 0}));
    const struct {
        const char* what;
        FocusedApplication focus;
        bool pasted;
    } cases[] = {
        {"a terminal: Control+Shift+V", {{"kitty"}}, false},
        {"Emacs: Shift+Insert", {{"emacs"}}, false},
        {"a field: Control+V", {{"gedit"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = count("NotifyKeyboard");
        HelperDeclineNote::take();
        EXPECT_EQ(paste(way, std::nullopt, c.focus), c.pasted);
        const auto why = HelperDeclineNote::take();
        EXPECT_EQ(why, c.pasted ? std::nullopt
                                : std::optional<std::string>(HelperDeclineNote::noPasteKeys));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(count("NotifyKeyboard") - before, c.pasted ? 4u : 0u);
    }
}

TEST_F(PortalWay, StartsThatKeepNoKeyboardGrantLeaveItUntrustedAndSaySo) {
    struct Case {
        std::string name;
        std::vector<std::string> portal;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"remember unticked", {"--token", "none"}, "Remember This Selection"},
        {"no keyboard", {"--devices", "0"}, "without the keyboard"},
        {"interface version 1", {"--version", "1"}, "cannot keep a grant"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_.path() / "state");
        fs::remove(logPath());
        startPortal(c.portal);
        PortalKeyEvents way(stateDirectory(), quick());
        EXPECT_EQ(way.whyUntrusted(), std::nullopt) << "nothing to say before asking";
        way.requestTrust();
        ASSERT_TRUE(eventually([&] { return way.whyUntrusted().has_value(); }));
        EXPECT_NE(way.whyUntrusted()->find(c.why), std::string::npos) << *way.whyUntrusted();
        EXPECT_FALSE(way.isTrusted());
        EXPECT_EQ(store().load(), std::nullopt);
        EXPECT_EQ(count("CreateSession"), count("Close ")) << "no session left open";
        EXPECT_FALSE(paste(way));
        EXPECT_TRUE(keys().empty());
        portal_.reset();
    }
}

TEST_F(PortalWay, DesktopsThatHandBackTheSameTokenOrChooseTheirOwnObjectPaths) {
    for (const auto& options :
         std::vector<std::vector<std::string>>{{"--token", "same"}, {"--request-path", "own"}}) {
        SCOPED_TRACE(options.at(1));
        fs::remove_all(folder_.path() / "state");
        fs::remove(logPath());
        fs::remove(folder_.path() / "portal-tokens");
        startPortal(options);
        ASSERT_EQ(probe("grant", "5000").back(), "trusted 1") << ::testing::PrintToString(log());
        const auto granted = store().load();
        ASSERT_TRUE(granted);
        PortalKeyEvents way(stateDirectory(), quick());
        for (int round = 1; round <= 3; ++round) {
            EXPECT_TRUE(paste(way));
            EXPECT_EQ(count("Restored "), static_cast<std::size_t>(round));
            EXPECT_EQ(store().load(), lastIssued());
            closeSessions();
            ASSERT_TRUE(sessionEnded());
        }
        if (options.at(1) == "same") {
            EXPECT_EQ(store().load(), granted);
        }
        EXPECT_EQ(keys().size(), 3 * portalChord.size());
        EXPECT_EQ(count("Dialog"), 1u);
        portal_.reset();
    }
}

// Sends a Response (to `path`) or a Closed (`code` none) signal to `destination` from this
// test process: a peer of the bus that is not the portal.
void forge(const std::string& destination, const std::string& path,
           std::optional<std::uint32_t> code) {
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_open_user(&bus), 0);
    sd_bus_message* signal = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(bus, &signal, path.c_str(),
                                        code ? "org.freedesktop.portal.Request"
                                             : "org.freedesktop.portal.Session",
                                        code ? "Response" : "Closed"),
              0);
    sd_bus_message_set_destination(signal, destination.c_str());
    if (code) {
        sd_bus_message_append(signal, "u", *code);
    }
    sd_bus_message_append(signal, "a{sv}", 0);
    EXPECT_GE(sd_bus_send(bus, signal, nullptr), 0);
    sd_bus_message_unref(signal);
    sd_bus_flush_close_unref(bus);
}

// From one peer of the bus that is not the bus itself, to `destination`: "the portal's name has
// a new owner, me", then the session's Closed as that new owner.
void forgeTakeover(const std::string& destination, const std::string& session) {
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_open_user(&bus), 0);
    const char* me = nullptr;
    ASSERT_GE(sd_bus_get_unique_name(bus, &me), 0);
    sd_bus_message* owner = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(bus, &owner, "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "NameOwnerChanged"),
              0);
    sd_bus_message_set_destination(owner, destination.c_str());
    sd_bus_message_append(owner, "sss", "org.freedesktop.portal.Desktop", "", me);
    EXPECT_GE(sd_bus_send(bus, owner, nullptr), 0);
    sd_bus_message_unref(owner);
    sd_bus_message* closed = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(bus, &closed, session.c_str(),
                                        "org.freedesktop.portal.Session", "Closed"),
              0);
    sd_bus_message_set_destination(closed, destination.c_str());
    sd_bus_message_append(closed, "a{sv}", 0);
    EXPECT_GE(sd_bus_send(bus, closed, nullptr), 0);
    sd_bus_message_unref(closed);
    sd_bus_flush_close_unref(bus);
}

TEST_F(PortalWay, OnlyThePortalSpeaksForThePortal) {
    startPortal({"--dialog-delay-ms", "1200"});
    PortalKeyEvents way(stateDirectory(), quick());
    way.requestTrust();
    ASSERT_TRUE(eventually([&] { return count("Start response=0") == 1; }));
    // While the user looks at the dialog, another peer answers for the portal: "cancelled".
    std::string line = log().back();
    const auto field = [&line](const std::string& name) {
        const auto at = line.find(name + "=") + name.size() + 1;
        return line.substr(at, line.find(' ', at) - at);
    };
    const std::string caller = field("caller");
    forge(caller, field("request"), 2);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(way.whyUntrusted(), std::nullopt) << "the forged refusal did not count";

    ASSERT_TRUE(eventually([&] { return way.isTrusted(); }));
    ASSERT_TRUE(store().load());
    EXPECT_TRUE(paste(way));

    // A forged Closed does not end the session either.
    line = log().front();
    forge(caller, field("session"), std::nullopt);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(way.isTrusted());
    EXPECT_TRUE(paste(way));
    EXPECT_EQ(count("CreateSession"), 1u) << "the session was never lost";
    EXPECT_EQ(keys().size(), 2 * portalChord.size());

    // Nor does a forged change of the portal's owner: only the bus speaks for the bus, and the
    // forger's Closed does not count either.
    forgeTakeover(caller, field("session"));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(way.isTrusted());
    EXPECT_TRUE(paste(way));
    EXPECT_EQ(count("CreateSession"), 1u) << "the session was never lost";
    EXPECT_EQ(keys().size(), 3 * portalChord.size());
}

TEST_F(PortalWay, AnIdleSessionIsClosedAndRestoredAtTheNextPaste) {
    startPortal();
    ASSERT_EQ(probe("grant", "5000").back(), "trusted 1");
    auto timing = quick();
    timing.idle = 300ms;
    PortalKeyEvents way(stateDirectory(), timing);
    // Setup's session is closed as setup ends, a moment after it has gone.
    ASSERT_TRUE(eventually([&] { return count("Close ") == count("CreateSession"); }));
    const auto closedBefore = count("Close ");
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(paste(way));
        EXPECT_EQ(count("Restored "), static_cast<std::size_t>(round));
        EXPECT_EQ(count("Close "), closedBefore + round - 1);
        // Pastes keep it open; then, idle, it is closed, and the grant still counts.
        std::this_thread::sleep_for(150ms);
        EXPECT_TRUE(paste(way));
        EXPECT_TRUE(eventually([&] { return count("Close ") == closedBefore + round; }));
        EXPECT_TRUE(way.isTrusted());
        EXPECT_EQ(store().load(), lastIssued());
    }
    EXPECT_EQ(keys().size(), 4 * portalChord.size());
    EXPECT_EQ(count("Dialog"), 1u);
}

// The processor time this process has used so far.
std::chrono::microseconds processorTime() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

TEST_F(PortalWay, ASessionNoTokenCanBringBackIsKeptAndWaitsQuietlyWhenIdle) {
    // A desktop that restores the grant but keeps it no longer (it hands out no new token).
    std::ofstream(folder_.path() / "portal-tokens") << "kept-elsewhere\n";
    ASSERT_TRUE(store().save("kept-elsewhere"));
    startPortal({"--token", "none"});
    auto timing = quick();
    timing.idle = 100ms;
    PortalKeyEvents way(stateDirectory(), timing);
    ASSERT_TRUE(paste(way));
    EXPECT_EQ(count("Restored kept-elsewhere"), 1u);
    EXPECT_EQ(store().load(), std::nullopt);

    // Past its idle time the session stays (nothing could restore it), and nothing spins.
    std::this_thread::sleep_for(300ms);
    const auto before = processorTime();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(processorTime() - before, 100ms) << "the portal thread spins while idle";
    EXPECT_EQ(count("Close "), 0u);
    EXPECT_TRUE(paste(way));
    EXPECT_EQ(count("CreateSession"), 1u);
}

TEST_F(PortalWay, AllowWaitsForAPortalTheBusIsStillStarting) {
    // The bus starts the portal on the first call; this one takes 3 s to take its name.
    bus_->activate("org.freedesktop.portal.Desktop",
                   "/bin/sh -c 'sleep 3; exec " + std::string(SCRIPTED_PORTAL) + " --log " +
                       logPath().string() + " --tokens " +
                       (folder_.path() / "portal-tokens").string() + "'");
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(probe("grant", "9000"), (std::vector<std::string>{"trusted 0", "trusted 1"}));
    EXPECT_GT(std::chrono::steady_clock::now() - begin, 3s);
    EXPECT_TRUE(store().load());
}

// The keys of a compositor that answers the way in's round trips as scripted, in order (the last
// answer again once the script is spent).
class ScriptedCompositorKeys final : public PasteKeySource {
public:
    explicit ScriptedCompositorKeys(std::deque<std::optional<bool>> answers)
        : answers_(std::move(answers)) {}
    std::optional<PasteKeys> keys() const override { return PasteKeys{29, 47}; }
    std::optional<bool>
    compositorAnswers(std::chrono::steady_clock::time_point until) const override {
        std::lock_guard lock(mutex_);
        asked.push_back(until);
        const auto answer = answers_.front();
        if (answers_.size() > 1) {
            answers_.pop_front();
        }
        return answer;
    }

    // The time each question had to be answered by, in order.
    mutable std::vector<std::chrono::steady_clock::time_point> asked;

private:
    mutable std::mutex mutex_;
    mutable std::deque<std::optional<bool>> answers_;
};

TEST_F(PortalWay, APasteIsTrueOnlyWhenTheCompositorAnswersBeforeAndAfterTheChord) {
    startPortal();
    ASSERT_EQ(probe("grant", "5000").back(), "trusted 1");
    struct Case {
        const char* what;
        std::deque<std::optional<bool>> answers; // before the chord, after it
        bool pasted;
        std::size_t keyCalls;
    };
    const Case cases[] = {
        {"answers before and after", {true, true}, true, 4},
        {"stopped before the chord: nothing is sent", {false}, false, 0},
        {"stopped once the portal took the chord", {true, false}, false, 4},
        {"no compositor to ask", {std::nullopt}, true, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = count("NotifyKeyboardKeycode");
        const auto compositor = std::make_shared<ScriptedCompositorKeys>(c.answers);
        PortalKeyEvents way(stateDirectory(), quick(), compositor);
        EXPECT_EQ(paste(way), c.pasted);
        if (compositor->asked.size() == 2) {
            // The question after the chord has the chord's last 100 ms too, which no key is
            // pressed in: they are left for that answer.
            EXPECT_GE(compositor->asked[1] - compositor->asked[0], 90ms);
        }
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(count("NotifyKeyboardKeycode") - before, c.keyCalls);
    }
}

// The desktop's EIS keyboard as a chord meets it: it answers `answersIn` after each part of a
// chord is sent (or as its script says), and tells what it took and by when it was asked to
// answer.
struct AnsweringKeyboard final : EiKeyboard {
    struct Seen {
        std::mutex mutex;
        int taken = 0;
        std::vector<Clock::time_point> deadlines;
    };
    AnsweringKeyboard(std::chrono::milliseconds answersIn, std::shared_ptr<Seen> seen)
        : answersIn(answersIn), seen(std::move(seen)) {}
    std::optional<PasteKeys> keys() const override { return announced; }
    Typed type(const std::vector<KeyEvent>&, Clock::time_point deadline) override {
        {
            std::lock_guard lock(seen->mutex);
            seen->deadlines.push_back(deadline);
        }
        if (script != nullptr && !script->empty()) {
            answersIn = script->front();
            script->pop_front();
        }
        if (Clock::now() + answersIn > deadline) {
            std::this_thread::sleep_until(deadline);
            return Typed::unanswered;
        }
        std::this_thread::sleep_for(answersIn);
        std::lock_guard lock(seen->mutex);
        ++seen->taken;
        return Typed::taken;
    }
    bool process() override { return true; }
    int fd() const override { return -1; }
    std::chrono::milliseconds answersIn;
    std::shared_ptr<Seen> seen;
    // When given, how long each part of a chord in turn waits for its answer.
    std::deque<std::chrono::milliseconds>* script = nullptr;
    // The keys of the keymap the desktop announced for the keyboard (none: it announced none).
    std::optional<PasteKeys> announced = PasteKeys{29, 47, 42, 110};
};

TEST_F(PortalWay, OnTheDesktopsKeyboardNoAnswerIsAwaitedPastTheCallersDeadline) {
    // The chord goes out on the EIS keyboard the portal hands out, not as key calls; a desktop
    // that answers only after the caller has stopped waiting (here 200 ms, for a caller who
    // waits 200) makes no paste, and the chord's answer is awaited only while the caller waits.
    startPortal({"--eis", "1"});
    ASSERT_EQ(probe("grant", "5000").back(), "trusted 1");
    struct Case {
        const char* what;
        std::chrono::milliseconds answersIn, callerWaits;
        bool pasted;
    };
    const Case cases[] = {
        {"a desktop that answers at once", 5ms, 2s, true},
        {"a desktop that answers after its caller gave up", 200ms, 200ms, false},
        {"the same, for a caller without a deadline of its own", 200ms, 0ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto seen = std::make_shared<AnsweringKeyboard::Seen>();
        PortalKeyEvents way(stateDirectory(), quick(), nullptr,
                            [&](int fd, EiKeyboard::Clock::time_point, int) {
                                close(fd);
                                return std::make_unique<AnsweringKeyboard>(c.answersIn, seen);
                            });
        const auto begin = std::chrono::steady_clock::now();
        const HelperDeadline deadline =
            c.callerWaits > 0ms ? HelperDeadline(begin + c.callerWaits) : std::nullopt;
        EXPECT_EQ(paste(way, deadline), c.pasted);
        std::lock_guard lock(seen->mutex);
        ASSERT_FALSE(seen->deadlines.empty()) << "the chord went out as key calls";
        EXPECT_EQ(seen->taken, c.pasted ? 2 : 0);
        if (deadline) {
            for (const auto& asked : seen->deadlines) {
                EXPECT_LE(asked, *deadline) << "an answer awaited after the caller gave up";
            }
        }
    }
    EXPECT_EQ(count("NotifyKeyboard"), 0u);
}

TEST_F(PortalWay, AChordWhoseKeyUpTheDesktopDoesNotTakeGivesTheKeyboardAndTheSessionUp) {
    // The desktop answers for the chord's key-down, then not for its key-up (it stopped in
    // between): what the keyboard pressed may stay down until its device goes, so the keyboard
    // is disconnected and the session closed; the next paste restores both.
    startPortal({"--eis", "1"});
    ASSERT_EQ(probe("grant", "5000").back(), "trusted 1");
    auto seen = std::make_shared<AnsweringKeyboard::Seen>();
    std::deque<std::chrono::milliseconds> answers = {5ms, 10s, 5ms, 5ms};
    int opened = 0;
    PortalKeyEvents way(stateDirectory(), quick(), nullptr,
                        [&](int fd, EiKeyboard::Clock::time_point, int) {
                            close(fd);
                            ++opened;
                            auto keyboard = std::make_unique<AnsweringKeyboard>(0ms, seen);
                            keyboard->script = &answers;
                            return keyboard;
                        });
    const auto closedBefore = count("Close ");
    EXPECT_FALSE(paste(way));
    EXPECT_TRUE(eventually([&] { return count("Close ") == closedBefore + 1; }))
        << "the session that held the key-down is closed";
    EXPECT_TRUE(paste(way)) << "the next paste restores the session and the keyboard";
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(count("ConnectToEIS"), 2u);
    EXPECT_TRUE(way.isTrusted());
}

TEST_F(PortalWay, ADesktopWhoseEisKeyboardCannotBeOpenedIsTypedOnWithKeyCalls) {
    // The portal hands out an EIS connection, but no keyboard comes of it: the bundle's module
    // cannot be loaded (libei missing where it runs), or the desktop's EIS server does not
    // answer. The front end refuses key calls on a session once it has handed one out: the
    // session is replaced by one without, once, and every paste goes out as key calls from then
    // on, each typed once.
    const fs::path frameworks = folder_.path() / "Frameworks";
    fs::create_directories(frameworks);
    std::ofstream(frameworks / "libKestrioHelperEi.so") << "not a library\n";
    struct Case {
        const char* what;
        EiKeyboardOpener opener;
    };
    int opened = 0;
    const Case cases[] = {
        {"a module that cannot be loaded", InputWayModules::eiKeyboards(frameworks.string())},
        {"a server that offers no keyboard",
         [&](int fd, EiKeyboard::Clock::time_point, int) {
             close(fd);
             ++opened;
             return std::unique_ptr<EiKeyboard>();
         }},
    };
    startPortal({"--eis", "1"});
    ASSERT_EQ(probe("grant", "5000").back(), "trusted 1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto connects = count("ConnectToEIS");
        const auto starts = count("Start response=0");
        const auto before = pressesAndReleases();
        {
            PortalKeyEvents way(stateDirectory(), quick(), nullptr, c.opener);
            for (int i = 0; i < 3; ++i) {
                EXPECT_TRUE(paste(way)) << "paste " << i;
            }
            EXPECT_TRUE(way.isTrusted());
        }
        EXPECT_EQ(count("ConnectToEIS") - connects, 1u);
        EXPECT_EQ(count("Start response=0") - starts, 2u) << "the restore with EIS, one without";
        const auto after = pressesAndReleases();
        EXPECT_FALSE(after.empty());
        for (const auto& [key, counts] : after) {
            const auto was = before.count(key) != 0 ? before.at(key) : std::pair<int, int>{};
            EXPECT_EQ(counts.first - was.first, 3) << key;
            EXPECT_EQ(counts.second - was.second, 3) << key;
        }
    }
    EXPECT_EQ(opened, 1);
}

TEST_F(PortalWay, AfterAnIdleCloseTheDesktopsKeyboardIsAskedForAgain) {
    // The desktop's EIS server did not answer once (stopped for a moment): the chords go out as
    // key calls, until the session is closed for idleness; the next one types on the keyboard.
    startPortal({"--eis", "1"});
    ASSERT_EQ(probe("grant", "5000").back(), "trusted 1");
    auto timing = quick();
    timing.idle = 300ms;
    auto seen = std::make_shared<AnsweringKeyboard::Seen>();
    int opened = 0;
    PortalKeyEvents way(
        stateDirectory(), timing, nullptr, [&](int fd, EiKeyboard::Clock::time_point, int) {
            close(fd);
            return ++opened == 1 ? nullptr : std::make_unique<AnsweringKeyboard>(5ms, seen);
        });
    EXPECT_TRUE(paste(way));
    const auto keyCalls = count("NotifyKeyboard");
    EXPECT_GT(keyCalls, 0u) << "typed with key calls while the keyboard could not be had";
    const auto closed = count("Close ");
    EXPECT_TRUE(eventually([&] { return count("Close ") > closed; }));
    EXPECT_TRUE(paste(way));
    EXPECT_EQ(opened, 2);
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->taken, 2) << "the chord after the idle close went out on the keyboard";
    EXPECT_EQ(count("NotifyKeyboard"), keyCalls);
}

TEST_F(PortalWay, AChordTheEisKeyboardHasNoKeysForLeavesTheRestToKeyCalls) {
    // The desktop's EIS keyboard announces no keymap, and the seat's keys are keysyms: the chord
    // cannot be typed there, and the session takes no key calls once it has handed out the
    // connection. That paste is false with nothing typed; the session is replaced by one
    // without, and the next pastes go out as key calls.
    startPortal({"--eis", "1"});
    ASSERT_EQ(probe("grant", "5000").back(), "trusted 1");
    auto seen = std::make_shared<AnsweringKeyboard::Seen>();
    PortalKeyEvents way(stateDirectory(), quick(), nullptr,
                        [&](int fd, EiKeyboard::Clock::time_point, int) {
                            close(fd);
                            auto keyboard = std::make_unique<AnsweringKeyboard>(0ms, seen);
                            keyboard->announced = std::nullopt;
                            return keyboard;
                        });
    EXPECT_FALSE(paste(way));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count("NotifyKeyboard"), 0u);
    EXPECT_TRUE(paste(way));
    EXPECT_TRUE(paste(way));
    EXPECT_EQ(count("ConnectToEIS"), 1u);
    EXPECT_EQ(count("NotifyKeyboardKeysym"), 8u);
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->taken, 0);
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
    ASSERT_TRUE(sessionEnded());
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
