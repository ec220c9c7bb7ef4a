#pragma once

// A real desktop session for the helper's tests of the portal way in: the desktop's compositor
// headless, its own RemoteDesktop portal (the front end and the desktop's backend, started by a
// private session bus), the helper's bundle in a temporary home's ~/Applications, and a user
// (a script of the desktop's: gnome_user.py, kde_user.py) who keeps a keyboard on the seat,
// types, and answers the portal's dialog through the accessibility bus. The whole session is one
// unprivileged user's, as a desktop is: under root every process of it (buses, compositor,
// portals, setup, helper, client, applications) runs as `nobody`, from copies in a folder of
// that user's. Where the desktop is not installed the test is skipped, or fails where the
// desktop is required.

#include "Support/Child.h"
#include "Support/HeadlessCompositor.h"
#include "Support/PrivateBus.h"
#include "Support/SavedEnvironment.h"
#include "Support/VirtualDisplay.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrio::testing {

// What sets one desktop apart from another, for a session of it.
struct Desktop {
    // "GNOME desktop (mutter, …)": what must be installed, for the skip's message.
    std::string what;
    // The variable that makes the desktop's absence a failure.
    std::string requiredBy;
    // A shell command that succeeds where the desktop is installed.
    std::string installed;
    // The desktop's compositor, headless.
    HeadlessCompositor::Kind compositor;
    // The session's variables, as the desktop's session sets them.
    std::vector<std::pair<std::string, std::string>> environment;
    // The desktop's user (a script among `tools`, by its file name) and how long it may take to
    // say it is ready.
    std::string user;
    std::chrono::seconds userStarts;
    // What the user runs beyond the client, the toolkit field, the probe and the user's common
    // module: copied where the user can read them.
    std::vector<std::filesystem::path> tools;
    // Services of the system's bus the desktop asks (each a command, run as the test's user,
    // that says "ready"); no system bus when there are none.
    std::vector<std::vector<std::string>> systemServices;
    // Whether the clipboard is held by a process of its own (wl-copy, as a clipboard manager
    // holds it) rather than by the application that is pasted into.
    bool clipboardHolder;

    bool operator==(const Desktop&) const = default;
};

class DesktopSession : public ::testing::Test {
protected:
    // Not ASCII, and in no layout's reach: it can only have come from the clipboard.
    static inline const std::string clipboard = "Grüße ✓ 日本語 ½";

    virtual Desktop desktop() const = 0;
    // The layouts of the session's keyboard, the first one active.
    virtual std::string layouts() const { return "us"; }

    void SetUp() override;
    void TearDown() override;

    std::filesystem::path home() const { return folder_.path() / "home"; }
    std::filesystem::path tools() const { return folder_.path() / "tools"; }
    std::filesystem::path bundle() const { return home() / "Applications/KestrioHelper.app"; }

    // `argv` run as the desktop's user.
    static std::vector<std::string> asUser(std::vector<std::string> argv = {});
    // `argv` as one shell word each.
    static std::string shellLine(const std::vector<std::string>& argv);
    // The command-line client, as the desktop's user runs it.
    kestrio::testing::Run client(const std::string& command) const;
    // Whether the helper types on the desktop's EIS keyboard (built with libei).
    bool withEi() const;
    // The grant setup stores (not read through the store here: the store takes away a token
    // file of another user's).
    std::filesystem::path tokenFile() const;

    // One command to the user; the user's answer.
    std::string user(const std::string& command,
                     std::chrono::milliseconds bound = std::chrono::seconds(30));
    // The portal's remote-desktop sessions started and closed since the user answered
    // `before` to "sessions" (-1, -1 when the answers are not what the user says).
    std::pair<int, int> sessionsSince(const std::string& before);

    // The pipe that answers setup's terminal dialogs one step at a time.
    std::filesystem::path answers() const { return folder_.path() / "answers"; }
    // Setup mode of the bundle in ~/Applications, its dialogs on the terminal (no toolkit
    // plugin), answered through `answers()` and shown in `err` + ".out"; its diagnostic lines
    // go to `err`.
    Child startSetup(const std::filesystem::path& err);
    // Setup run to its end as a user runs it the first time, the desktop's dialog answered with
    // `how` ("allow", or "allow-forgetting" with its "remember" box unticked).
    void grantThroughSetup(const std::string& how = "allow");
    // What the desktop's tests check once setup has ended, given what its dialogs showed.
    virtual void setupEnded(const std::string& shown) { static_cast<void>(shown); }

    // A field of `toolkit` ("gtk3", "qt6"), focused; where the application holds the
    // clipboard, this one holds it. With `accessible`, the field tells the accessibility bus of
    // itself, as applications do by default.
    void openField(const std::string& toolkit = "gtk3", bool accessible = false);
    // The field's text once it is `expected`, or the last it had when it did not get there.
    std::string fieldText(const std::string& expected);
    // A paste into the open field after each of `typed` (what the user types, and what that
    // makes there), `expected` its text before and after; how many put the clipboard's text
    // there once. A key held or left over would show there.
    int pasteBetween(const std::vector<std::pair<std::string, std::string>>& typed,
                     std::string& expected);
    // `count` pastes into the open field, each after a letter the user types (a, b, …), each
    // putting the clipboard's text there once; and nothing more arrives in the second after.
    void pasteBetweenLetters(int count);
    // The field opened, setup's grant, and a paste after the letter "a", `expected` the field's
    // text then.
    void grantAndPasteOnce(std::string& expected);
    // What `call` answered while the processes that own `names` on the session's bus (and the
    // compositor, with `compositor`) were stopped, as processes the system pages out or debugs
    // are; they resume a second after it returned.
    kestrio::testing::Run whileStopped(const std::vector<std::string>& names, bool compositor,
                                       const std::function<kestrio::testing::Run()>& call);
    // After what the desktop was given while stopped: nothing arrives late in the field (its
    // text `expected`), the user's next letter is that letter (no key left held), and the next
    // paste lands once.
    void nothingLateAndTheNextPasteLands(std::string& expected);
    // After a letter typed into the open field, the portal way in as the agent has it, its
    // session closed after 1.5 s without a paste: a first paste, then three more, each after an
    // idle close, each restoring the grant silently; the probe's lines are awaited for `bound`.
    void pasteAfterEachIdleClose(std::chrono::seconds bound);

    // Not a test: what a paste costs through the real desktop, for
    // Benchmarks/desktop-portal-paste.sh (the agent's way in, in a process of its own: warm
    // pastes, then pastes after an idle close, through key calls and on the desktop's EIS
    // keyboard).
    void printCostOfAPaste();

    TemporaryFolder folder_;
    std::optional<SavedEnvironment> saved_;
    std::unique_ptr<PrivateBus> systemBus_, bus_;
    std::unique_ptr<HeadlessCompositor> compositor_;
    std::vector<std::unique_ptr<Child>> systemServices_;
    std::unique_ptr<Child> user_, clipboard_, field_;
    std::string last_;

private:
    bool clipboardHolder_ = false;
};

} // namespace kestrio::testing
