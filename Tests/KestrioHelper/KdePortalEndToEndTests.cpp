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
#include "DesktopSession.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <thread>

namespace kestrio {
namespace {

using namespace std::chrono_literals;
using testing::Desktop;
using testing::HeadlessCompositor;
namespace fs = std::filesystem;

class KdePortalEndToEnd : public testing::DesktopSession {
protected:
    // The clipboard is held by wl-copy, as the user's clipboard manager holds it; the keyboard's
    // layouts are KWin's own.
    Desktop desktop() const override {
        return {.what = "KDE Plasma desktop (kwin_wayland, xdg-desktop-portal-kde, the workspace, "
                        "libei, the accessibility bindings)",
                .requiredBy = "KESTRIO_REQUIRE_KDE",
                .installed =
                    "command -v kwin_wayland >/dev/null && command -v kbuildsycoca6 >/dev/null && "
                    "command -v wl-copy >/dev/null && test -x /usr/libexec/xdg-desktop-portal && "
                    "test -x /usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde && "
                    "test -f /etc/xdg/menus/plasma-applications.menu && "
                    "/usr/bin/python3 -c \"import gi, ctypes; gi.require_version('Atspi', "
                    "'2.0'); ctypes.CDLL('libei.so.1')\"",
                .compositor = HeadlessCompositor::Kind::kwin,
                .environment = {{"XDG_CURRENT_DESKTOP", "KDE"},
                                {"XDG_SESSION_TYPE", "wayland"},
                                {"XDG_MENU_PREFIX", "plasma-"},
                                {"KDE_FULL_SESSION", "true"},
                                {"KDE_SESSION_VERSION", "6"},
                                {"QT_QPA_PLATFORM", "wayland"},
                                {"GDK_BACKEND", "wayland"},
                                // Qt's widgets and Quick items speak to the accessibility bus
                                // only when a screen reader or this asks them to.
                                {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
                                {"XKB_DEFAULT_LAYOUT", layouts()}},
                .user = "kde_user.py",
                .userStarts = 30s,
                .tools = {KDE_USER},
                .systemServices = {},
                .clipboardHolder = true};
    }
};

TEST_F(KdePortalEndToEnd, SetupGrantsThroughTheDesktopsDialogAndPastesLandInGtkAndQt) {
    openField("gtk3");
    grantThroughSetup();
    ASSERT_FALSE(HasFatalFailure());

    // The helper the bus starts from that registration restores the grant without a word to the
    // user, and each paste puts the clipboard's text in the field once.
    const std::string setupSessions = user("sessions");
    EXPECT_EQ(client("hello").output, testing::authorizedHello);
    pasteBetweenLetters(20);
    ASSERT_FALSE(HasFatalFailure());

    openField("qt6");
    pasteBetweenLetters(20);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(user("dialogs"), "dialogs 0") << "the helper restored its grant silently";
    EXPECT_EQ(sessionsSince(setupSessions), std::make_pair(1, 0))
        << "one session, restored once, for all the pastes";
    // Where the helper was built with libei, every chord went to KWin's EIS server directly, on
    // one connection the portal handed out; else each key was a call to the portal.
    EXPECT_EQ(user("calls"), withEi() ? "eis 1 keys 0" : "eis 0 keys 160");
}

TEST_F(KdePortalEndToEnd, AStoppedDesktopGetsAFalseAndNothingArrivesLate) {
    std::string expected;
    grantAndPasteOnce(expected);
    ASSERT_FALSE(HasFatalFailure());

    // KWin and the portal's KDE backend stop (as processes the system pages out or debugs do).
    // The portal's front end still answers key calls, having passed them on: the paste is false
    // all the same, and nothing of it is typed when they resume.
    const fs::path said = folder_.path() / "client-err";
    const auto answer = whileStopped({"org.freedesktop.impl.portal.desktop.kde"}, true, [&] {
        return testing::run(
            shellLine(asUser({"sh", "-c", "exec \"$0\" paste 2>\"$1\"",
                              (tools() / "kestrio-helper-client").string(), said.string()})));
    });
    ASSERT_FALSE(HasFatalFailure());
    // The grant still counts (no desktop refused it), and the client says what happened.
    EXPECT_EQ(answer.output, "false\n");
    std::ifstream saidFile(said);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saidFile), {}),
              "kestrio-helper-client: the helper may type on this session, but the keystroke did "
              "not go out: the desktop (its display or compositor) did not take it in time\n");
    EXPECT_EQ(client("hello").output, testing::authorizedHello);
    // Nothing arrives late, and the next paste lands once.
    nothingLateAndTheNextPasteLands(expected);
}

TEST_F(KdePortalEndToEnd, AfterEachIdleCloseTheGrantIsRestoredSilentlyAndThePasteLands) {
    openField();
    grantThroughSetup();
    ASSERT_FALSE(HasFatalFailure());

    // The portal way in as the agent has it, its session closed after 1.5 s without a paste: a
    // first paste, then three more, each after an idle close, each restoring the grant (KDE
    // hands out a new token at every restore).
    const std::string notifiedBefore = user("notifications");
    pasteAfterEachIdleClose(30s);
    ASSERT_FALSE(HasFatalFailure());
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
    printCostOfAPaste();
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
    EXPECT_EQ(pasteBetween({{";", "ж"}, {"z", "я"}, {"a", "ф"}}, expected), 3);
}

} // namespace
} // namespace kestrio
