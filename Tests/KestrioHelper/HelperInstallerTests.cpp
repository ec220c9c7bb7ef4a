/*
 * Runs setup mode and helper removal against SetupWorld, one fake that stands in for every service
 * setup can reach: the application, alerts, workspace, places, login items, the Trash, standard
 * error and the update feed. Each test scripts the buttons pressed, in order, and can change the
 * fake's state while a dialog is up. It then runs HelperInstaller::drive or
 * HelperRegistration::remove and checks the exit status, the outcome lines on standard error, the
 * ordered actions the fake logged and the alerts shown. Registration lives in statusValue, which
 * register and unregister change, so each later step sees what the earlier ones did.
 */
#include "HelperInstaller.h"
#include "HelperRegistration.h"
#include "Support/FakeSystem.h"
#include "Support/InstallPrinters.h"

#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <utility>

namespace kestrio {
namespace {

using namespace std::chrono_literals;
using Outcome = HelperSetupOutcome;
using ServiceStatus = HelperLoginItems::ServiceStatus;
// Button answers count up from this value: first is the leftmost button, first + 1 the second,
// first + 2 the third, in the order of an alert's buttons list; 0 stands for an alert closed
// without a button.
constexpr long first = HelperAlert::firstButtonReturn;

// Everything setup mode can touch, as one scriptable fake that logs what it was asked to do.
class SetupWorld : public HelperApplication,
                   public HelperAlerts,
                   public HelperWorkspace,
                   public HelperPlaces,
                   public HelperLoginItems,
                   public HelperTrash,
                   public HelperStandardError,
                   public HelperFeeds {
public:
    // One scripted answer to one dialog. The optional meanwhile runs after the alert is recorded
    // and before the answer is returned, so a test can, for example, grant trust as if the user
    // did it while the dialog was open.
    struct Press {
        long response;
        // Defaults to empty so a plain {first} is enough for most presses.
        std::function<void(SetupWorld&)> meanwhile = nullptr;
    };

    // Holds trust, bundle path, version, languages and home; tests set these directly and read
    // back its counters, such as trustRequests and trustsForgotten.
    fake::System system;
    // Consumed front first, one per runModal call; a dialog with no press left fails the test.
    std::deque<Press> presses;
    std::vector<HelperAlert> alerts;
    // Ordered log of every side effect. Tests compare the whole vector, so any added or reordered
    // action changes their expectations.
    std::vector<std::string> actions;
    std::string standardError;
    // Starts unregistered, which makes drive take the first-run path.
    ServiceStatus statusValue = ServiceStatus::notRegistered;
    std::optional<std::string> registerError;
    // What unregistering returns when there is no record. The first-setup test shows drive goes on
    // to register after this error.
    std::optional<std::string> unregisterError = "No such file or directory";
    std::optional<std::string> trashError;
    std::optional<std::string> trashCheckError;
    // Unregistering fails even with a record (else only without one).
    bool unregisterFails = false;
    // Defaults to the installer's own settings page so Allow… opens it; nullopt means there is no
    // page to open, and only the system's trust request is made.
    std::optional<std::string> settingsURL = HelperInstaller::accessibilitySettingsURL;
    std::string applications = "/Applications";
    // Symbolic links: a path that starts with a key leads to its value instead.
    std::map<std::string, std::string> links;
    // Lets a test make a successful registration lead somewhere other than enabled, e.g. to
    // requiresApproval.
    ServiceStatus statusAfterRegister = ServiceStatus::enabled;
    // The feed's answer, or none for a fetch that never ends.
    std::optional<HelperUpdateFeed::Response> feedResponse;
    // Counts update feeds started; tests use it to show the feed is consulted only for an already
    // running helper.
    int feedsStarted = 0;
    HelperTextPlatform platform = HelperTextPlatform::macOS();
    // The copy whose helper the next register or unregister ends, and the copy it ended.
    std::optional<std::string> otherCopyRunning;
    // Set by register or unregister when they end another copy's helper; cleared by
    // takeOtherCopyEnded.
    std::optional<std::string> otherCopyEnded;

    // Binds this one object to every service interface. The last entry is a callback, so the
    // platform is read when asked for, not when services() is called.
    HelperSetupServices services() {
        return {system,
                *this,
                *this,
                *this,
                *this,
                *this,
                *this,
                *this,
                *this,
                "com.example.KestrioHelper.plist",
                "https://example.com/helper",
                [this] { return platform; }};
    }

    void becomeAccessoryAndActivate() override { actions.push_back("activate"); }
    // Records the alert before looking at presses, so even an unexpected dialog shows up in
    // alerts. Returning 0 then behaves like a dialog closed without a button.
    long runModal(const HelperAlert& alert) override {
        alerts.push_back(alert);
        if (presses.empty()) {
            ADD_FAILURE() << "an unexpected dialog: " << alert.title;
            return 0;
        }
        Press press = presses.front();
        presses.pop_front();
        // Runs before the answer goes back, so drive sees the changed state when it acts on the
        // press.
        if (press.meanwhile) {
            press.meanwhile(*this);
        }
        return press.response;
    }
    void openURL(const std::string& url) override { actions.push_back("open " + url); }
    void revealFolder(const std::string& path) override { actions.push_back("reveal " + path); }
    std::optional<std::string> permissionSettingsURL() override { return settingsURL; }
    std::string applicationsFolder() override { return applications; }
    // Matches a link only as a whole leading path component: with links {"/home", "/var/home"},
    // "/home/a/Applications" becomes "/var/home/a/Applications", while "/homes/x" is left
    // unchanged. The first matching key in map order wins.
    std::string resolvedPath(const std::string& path) override {
        for (const auto& [link, target] : links) {
            if (path == link || path.starts_with(link + "/")) {
                return target + path.substr(link.size());
            }
        }
        return path;
    }
    ServiceStatus status(const std::string&) override { return statusValue; }
    // Only a successful registration ends another copy's helper and moves the status on; a failure
    // leaves statusValue as it was.
    std::optional<std::string> registerAgent(const std::string&) override {
        actions.push_back("register");
        if (!registerError && otherCopyRunning) {
            otherCopyEnded = std::exchange(otherCopyRunning, std::nullopt);
        }
        if (!registerError) {
            statusValue = statusAfterRegister;
        }
        return registerError;
    }
    // Checks run in order: a forced failure first (even with a record), then the no-record error;
    // only otherwise is the record cleared and another copy's helper ended.
    std::optional<std::string> unregisterAgent(const std::string&) override {
        actions.push_back("unregister");
        if (unregisterFails) {
            return "Operation not permitted";
        }
        if (statusValue == ServiceStatus::notRegistered) {
            return unregisterError;
        }
        statusValue = ServiceStatus::notRegistered;
        if (otherCopyRunning) {
            otherCopyEnded = std::exchange(otherCopyRunning, std::nullopt);
        }
        return std::nullopt;
    }
    void openSystemSettingsLoginItems() override { actions.push_back("login items"); }
    // Exchanging with nullopt clears the value, so an ended copy is reported once only, however
    // often drive asks.
    std::optional<std::string> takeOtherCopyEnded() override {
        return std::exchange(otherCopyEnded, std::nullopt);
    }
    // The check made before anything changes. An error here means the bundle keeps its
    // registration, and nothing is unregistered or moved.
    std::optional<std::string> checkItem(const std::string& path) override {
        actions.push_back("check " + path);
        return trashCheckError;
    }
    std::optional<std::string> trashItem(const std::string& path) override {
        actions.push_back("trash " + path);
        return trashError;
    }
    void write(const std::string& text) override { standardError += text; }
    // Copies the response when the feed starts. With no response, done is never called, which
    // stands for a fetch that never ends, so drive must stop waiting on its own.
    std::shared_ptr<HelperUpdateFeed> startFeed() override {
        ++feedsStarted;
        auto response = feedResponse;
        auto feed = std::make_shared<HelperUpdateFeed>(
            [response](const std::string&, std::function<void(HelperUpdateFeed::Response)> done) {
                if (response) {
                    done(*response);
                }
            });
        feed->start();
        return feed;
    }

    // Builds the expected standard error text, e.g. lines({"running"}) gives "helper setup:
    // running\n".
    std::string lines(std::initializer_list<const char*> outcomes) {
        std::string text;
        for (const char* outcome : outcomes) {
            text += std::string("helper setup: ") + outcome + "\n";
        }
        return text;
    }
    std::vector<std::string> titles() const {
        std::vector<std::string> result;
        for (const auto& alert : alerts) {
            result.push_back(alert.title);
        }
        return result;
    }
};

// A feed answer made of the text's bytes and an HTTP status, 200 unless given.
HelperUpdateFeed::Response manifest(const std::string& text, long status = 200) {
    return {std::vector<std::uint8_t>(text.begin(), text.end()), status};
}

// Trust is granted only during the fourth dialog, so the permission check runs twice while still
// pending. Allow… asks the system once and opens the settings page. The registration is remade
// (unregister, then register) even on a first run, and no update feed is started.
TEST(HelperInstaller, FirstSetupWaitsForThePermissionThenIsInstalled) {
    SetupWorld setup;
    setup.system.trusted = false;
    setup.presses = {{first}, // Set Up
                     {first}, // Allow…
                     {first}, // Check Permission: not yet
                     {first, [](SetupWorld& s) { s.system.trusted = true; }},
                     {first}}; // Done
    auto services = setup.services();
    EXPECT_EQ(HelperInstaller::drive(services), 0);
    EXPECT_EQ(setup.standardError,
              setup.lines({"needsSetupConsent", "needsPermission(firstRun: true)",
                           "permissionPending(firstRun: true)", "permissionPending(firstRun: true)",
                           "installed"}));
    EXPECT_EQ(setup.actions,
              (std::vector<std::string>{"activate", "unregister", "register",
                                        std::string("open ") +
                                            HelperInstaller::accessibilitySettingsURL}));
    EXPECT_EQ(setup.system.trustRequests, 1);
    EXPECT_EQ(setup.feedsStarted, 0);
    EXPECT_EQ(setup.alerts[0].buttons, (std::vector<std::string>{"Set Up", "Quit"}));
    EXPECT_EQ(setup.alerts.back().buttons, std::vector<std::string>{"Done"});
}

// /tmp is not an applications folder: even with an enabled record, nothing is unregistered or
// registered, the applications folder is revealed, and drive exits with 1.
TEST(HelperInstaller, OutsideTheApplicationsFoldersNothingIsRegistered) {
    SetupWorld setup;
    setup.system.bundle = "/tmp/KestrioHelper.app";
    setup.statusValue = ServiceStatus::enabled;
    setup.presses = {{first}};
    auto services = setup.services();
    EXPECT_EQ(HelperInstaller::drive(services), 1);
    EXPECT_EQ(setup.standardError,
              setup.lines({R"(wrongLocation(path: "/tmp/KestrioHelper.app"))"}));
    EXPECT_EQ(setup.actions, (std::vector<std::string>{"activate", "reveal /Applications"}));
    EXPECT_EQ(setup.alerts[0].style, HelperAlert::Style::warning);
    EXPECT_EQ(setup.feedsStarted, 0);
}

// A record that needs approval is left untouched. Remove Helper… is the third button there, and
// Cancel on the confirmation returns to the same approval dialog, which is why needsApproval is
// written twice.
TEST(HelperInstaller, ARecordWaitingForApprovalIsLeftAloneAndRemovalCanBeDeclined) {
    SetupWorld setup;
    setup.statusValue = ServiceStatus::requiresApproval;
    setup.presses = {{first + 2},  // Remove Helper…
                     {first + 1},  // Cancel
                     {first + 1}}; // Later
    auto services = setup.services();
    EXPECT_EQ(HelperInstaller::drive(services), 0);
    EXPECT_EQ(setup.standardError, setup.lines({"needsApproval", "needsApproval"}));
    EXPECT_EQ(setup.actions, std::vector<std::string>{"activate"});
    ASSERT_EQ(setup.alerts.size(), 3u);
    EXPECT_EQ(setup.alerts[0].buttons,
              (std::vector<std::string>{"Open Login Items", "Later", "Remove Helper\u2026"}));
    // The full confirmation alert expected for the macOS platform, compared field by field.
    const HelperAlert confirmation{
        "Remove Kestrio Helper?",
        "Automatic pasting will stop working. Entries you choose will be "
        "copied to the clipboard, and you will paste them with Command-V.",
        HelperAlert::Style::warning,
        {"Remove", "Cancel"},
        1};
    EXPECT_EQ(setup.alerts[1], confirmation);
    EXPECT_EQ(setup.alerts[2].title, setup.alerts[0].title);
}

// A running helper starts the feed once; a newer version read in time becomes a second dialog,
// whose first button opens the helper page.
TEST(HelperInstaller, RunningOffersANewerVersionReadInTime) {
    SetupWorld setup;
    setup.statusValue = ServiceStatus::enabled;
    setup.feedResponse = manifest(R"({"version":"1.3.0"})");
    setup.presses = {{first}, {first}};
    auto services = setup.services();
    EXPECT_EQ(HelperInstaller::drive(services), 0);
    EXPECT_EQ(setup.standardError,
              setup.lines({"running", R"(updateAvailable(installed: "1.2.3", latest: "1.3.0"))"}));
    EXPECT_EQ(setup.actions, (std::vector<std::string>{"activate", "unregister", "register",
                                                       "open https://example.com/helper"}));
    EXPECT_EQ(setup.feedsStarted, 1);
}

// Covers no answer at all, an error status, a version that does not parse as x.y.z, and the same
// version as installed; none leads to an update dialog, and the two-second bound shows the wait
// for the feed is short.
TEST(HelperInstaller, AFeedThatDoesNotAnswerCostsAtMostItsShortWait) {
    for (const auto& response : {std::optional<HelperUpdateFeed::Response>{},
                                 std::optional{manifest(R"({"version":"1.3.0"})", 404)},
                                 std::optional{manifest(R"({"version":"1.3"})")},
                                 std::optional{manifest(R"({"version":"1.2.3"})")}}) {
        SetupWorld setup;
        setup.statusValue = ServiceStatus::enabled;
        setup.feedResponse = response;
        setup.presses = {{first}};
        auto services = setup.services();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(HelperInstaller::drive(services), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_EQ(setup.standardError, setup.lines({"running"}));
    }
}

// From the running dialog, Remove Helper… is the second button. Removal checks, unregisters and
// trashes; the final dialog's first button opens the settings page.
TEST(HelperInstaller, RemovalEndsInTheTrashOrReportsWhyNot) {
    SetupWorld removed;
    removed.statusValue = ServiceStatus::enabled;
    removed.presses = {{first + 1}, {first}, {first}};
    auto services = removed.services();
    EXPECT_EQ(HelperInstaller::drive(services), 0);
    EXPECT_EQ(removed.standardError, removed.lines({"running", "removed"}));
    EXPECT_EQ(removed.actions,
              (std::vector<std::string>{
                  "activate", "unregister", "register", "check /Applications/KestrioHelper.app",
                  "unregister", "trash /Applications/KestrioHelper.app",
                  std::string("open ") + HelperInstaller::accessibilitySettingsURL}));

    // Here the move to the Trash fails after the check, so the registration is put back and drive
    // exits with 1.
    SetupWorld failed;
    failed.statusValue = ServiceStatus::enabled;
    failed.trashError = "Invalid cross-device link";
    failed.presses = {{first + 1}, {first}, {first + 1}};
    auto failedServices = failed.services();
    EXPECT_EQ(HelperInstaller::drive(failedServices), 1);
    EXPECT_EQ(failed.standardError,
              failed.lines({"running", R"(removalFailed(reason: "Invalid cross-device link"))"}));
    // 26 characters are the 25 of the reason plus the newline, so the reason leads the alert body
    // on a line of its own.
    EXPECT_EQ(failed.alerts.back().body.substr(0, 26), "Invalid cross-device link\n");
    EXPECT_EQ(failed.statusValue, ServiceStatus::enabled); // registered again
}

// A registration error ends in a failed outcome with only a Quit button and exit status 1; a
// dismissed consent dialog quits with 0 without registering anything.
TEST(HelperInstaller, FailuresAndDismissalsEndWithTheirStatus) {
    SetupWorld refused;
    refused.registerError = "Permission denied";
    refused.presses = {{first}, {first}};
    auto services = refused.services();
    EXPECT_EQ(HelperInstaller::drive(services), 1);
    EXPECT_EQ(refused.standardError,
              refused.lines({"needsSetupConsent", R"(failed(reason: "Permission denied"))"}));
    EXPECT_EQ(refused.alerts.back().buttons, std::vector<std::string>{"Quit"});

    // An alert closed without a button counts as the secondary one.
    SetupWorld dismissed;
    dismissed.presses = {{0}};
    auto dismissedServices = dismissed.services();
    EXPECT_EQ(HelperInstaller::drive(dismissedServices), 0);
    EXPECT_EQ(dismissed.actions, std::vector<std::string>{"activate"});
}

// The bundle moves while the consent dialog is up, so the location is checked again before
// registering and nothing is registered. The path is shown with the home folder as ~, and dialogs
// follow the first preferred language.
TEST(HelperInstaller, RegisteringRechecksTheLocationAndDialogsFollowTheLanguage) {
    SetupWorld moved;
    moved.system.languages = {"ja-JP", "en-US"};
    moved.presses = {
        {first, [](SetupWorld& s) { s.system.bundle = "/home/alice/Downloads/K.app"; }},
        {first + 1}};
    auto services = moved.services();
    EXPECT_EQ(HelperInstaller::drive(services), 1);
    EXPECT_EQ(moved.standardError,
              moved.lines({"needsSetupConsent", R"(wrongLocation(path: "~/Downloads/K.app"))"}));
    EXPECT_EQ(moved.actions, std::vector<std::string>{"activate"});
    EXPECT_EQ(moved.titles(), (std::vector<std::string>{
                                  "Kestrio Helper を設定します",
                                  "Kestrio Helper を「アプリケーション」へ移動してください"}));
}

// A record that is enabled before but needs approval after registering is reported as
// needsApproval. A notFound status counts as not registered, so registering gives installed rather
// than running.
TEST(HelperInstaller, AnApprovalAskedForAfterRegisteringOrAMissingRecordAreReported) {
    // The system asks for approval only once the registration is made.
    SetupWorld waiting;
    waiting.statusValue = ServiceStatus::enabled;
    waiting.statusAfterRegister = ServiceStatus::requiresApproval;
    waiting.presses = {{first + 1}};
    auto services = waiting.services();
    EXPECT_EQ(HelperInstaller::drive(services), 0);
    EXPECT_EQ(waiting.standardError, waiting.lines({"needsApproval"}));
    EXPECT_EQ(waiting.actions, (std::vector<std::string>{"activate", "unregister", "register"}));

    // A system that knows no such agent has a record of sorts, but nothing was registered
    // before: registering now is a first installation, not a helper already running.
    SetupWorld unknown;
    unknown.statusValue = ServiceStatus::notFound;
    unknown.presses = {{first}};
    auto unknownServices = unknown.services();
    EXPECT_EQ(HelperInstaller::drive(unknownServices), 0);
    EXPECT_EQ(unknown.standardError, unknown.lines({"installed"}));
}

// Closing the confirmation without a button acts like Cancel: back to the running dialog, with
// nothing checked or trashed.
TEST(HelperInstaller, ADismissedRemovalConfirmationRemovesNothing) {
    SetupWorld setup;
    setup.statusValue = ServiceStatus::enabled;
    setup.presses = {{first + 1}, // Remove Helper…
                     {0},         // the confirmation closed without a button
                     {first}};    // Done
    auto services = setup.services();
    EXPECT_EQ(HelperInstaller::drive(services), 0);
    EXPECT_EQ(setup.standardError, setup.lines({"running", "running"}));
    EXPECT_EQ(setup.actions, (std::vector<std::string>{"activate", "unregister", "register"}));
}

// Problem outcomes get the warning style; the others get informational. text() names the outcome
// when a case fails.
TEST(HelperInstaller, AlertStyleByOutcome) {
    using Style = HelperAlert::Style;
    const std::pair<Outcome, Style> cases[] = {
        {Outcome::wrongLocation("/tmp/K.app"), Style::warning},
        {Outcome::failed("x"), Style::warning},
        {Outcome::removalFailed("x"), Style::warning},
        {Outcome::needsApproval(), Style::warning},
        {Outcome::needsPermission(true), Style::informational},
        {Outcome::permissionPending(false), Style::informational},
        {Outcome::updateAvailable("1.0.0", "2.0.0"), Style::informational},
        {Outcome::needsSetupConsent(), Style::informational},
        {Outcome::installed(), Style::informational},
        {Outcome::running(), Style::informational},
        {Outcome::removed(), Style::informational},
    };
    for (const auto& [outcome, style] : cases) {
        EXPECT_EQ(HelperInstaller::alertStyle(outcome), style) << outcome.text();
    }
    // And the style reaches the alert shown.
    SetupWorld approval;
    approval.statusValue = ServiceStatus::requiresApproval;
    approval.presses = {{first + 1}};
    auto services = approval.services();
    HelperInstaller::drive(services);
    ASSERT_EQ(approval.alerts.size(), 1u);
    EXPECT_EQ(approval.alerts[0].style, Style::warning);
}

// remove always checks first, then unregisters, and trashes only once unregistering succeeded;
// each failure stops the sequence at that point.
TEST(HelperRegistration, RemovalTrashesOnlyAfterTheRegistrationIsGone) {
    SetupWorld refused;
    refused.statusValue = ServiceStatus::enabled;
    refused.unregisterFails = true;
    EXPECT_EQ(HelperRegistration::remove(refused, refused, "p.plist", "/Applications/K.app"),
              Outcome::removalFailed("Operation not permitted"));
    EXPECT_EQ(refused.actions,
              (std::vector<std::string>{"check /Applications/K.app", "unregister"}));

    SetupWorld removed;
    removed.statusValue = ServiceStatus::enabled;
    EXPECT_EQ(HelperRegistration::remove(removed, removed, "p.plist", "/Applications/K.app"),
              Outcome::removed());
    EXPECT_EQ(removed.actions, (std::vector<std::string>{"check /Applications/K.app", "unregister",
                                                         "trash /Applications/K.app"}));

    // A bundle the Trash cannot take keeps its registration: nothing is changed.
    SetupWorld untrashable;
    untrashable.statusValue = ServiceStatus::enabled;
    untrashable.trashCheckError = "Permission denied";
    EXPECT_EQ(
        HelperRegistration::remove(untrashable, untrashable, "p.plist", "/Applications/K.app"),
        Outcome::removalFailed("Permission denied"));
    EXPECT_EQ(untrashable.actions, std::vector<std::string>{"check /Applications/K.app"});
    EXPECT_EQ(untrashable.statusValue, ServiceStatus::enabled);

    // A move that fails after the check puts the registration back.
    SetupWorld unmoved;
    unmoved.statusValue = ServiceStatus::enabled;
    unmoved.trashError = "No space left on device";
    EXPECT_EQ(HelperRegistration::remove(unmoved, unmoved, "p.plist", "/Applications/K.app"),
              Outcome::removalFailed("No space left on device"));
    EXPECT_EQ(unmoved.actions, (std::vector<std::string>{"check /Applications/K.app", "unregister",
                                                         "trash /Applications/K.app", "register"}));
    EXPECT_EQ(unmoved.statusValue, ServiceStatus::enabled);
    // Where even that fails, the helper is left unregistered, and the outcome is the one that
    // says so, not one that says nothing changed.
    unmoved.registerError = "Read-only file system";
    // unmoved is enabled again after the previous call put the registration back. Now registering
    // back fails too, so both reasons are joined with "; " and the record stays gone.
    EXPECT_EQ(HelperRegistration::remove(unmoved, unmoved, "p.plist", "/Applications/K.app"),
              Outcome::failed("No space left on device; Read-only file system"));
    EXPECT_EQ(unmoved.statusValue, ServiceStatus::notRegistered);
}

// Without a settings page, Allow… only asks the system (one trust request) and opens nothing; the
// third press closes the pending dialog.
TEST(HelperInstaller, PlacesComeFromThePlatform) {
    // No settings page to open: "Allow…" only asks the system, which shows its own dialog.
    SetupWorld setup;
    setup.system.trusted = false;
    setup.settingsURL = std::nullopt;
    setup.presses = {{first}, {first}, {first + 1}};
    auto services = setup.services();
    EXPECT_EQ(HelperInstaller::drive(services), 0);
    EXPECT_EQ(setup.actions, (std::vector<std::string>{"activate", "unregister", "register"}));
    EXPECT_EQ(setup.system.trustRequests, 1);

    // The Applications folder shown is the one the platform names.
    SetupWorld elsewhere;
    elsewhere.system.bundle = "/tmp/K.app";
    elsewhere.applications = "/home/alice/Applications";
    elsewhere.presses = {{first}};
    auto elsewhereServices = elsewhere.services();
    EXPECT_EQ(HelperInstaller::drive(elsewhereServices), 1);
    EXPECT_EQ(elsewhere.actions,
              (std::vector<std::string>{"activate", "reveal /home/alice/Applications"}));
}

// On Linux with a desktop grant, an enabled but untrusted helper starts at needsPermission with
// firstRun false. A successful removal forgets the helper's grant, and the final dialog has only
// Done.
TEST(HelperInstaller, OnLinuxTheDialogsAreLinuxsAndEveryButtonDoesWhatItSays) {
    SetupWorld setup;
    setup.platform = HelperTextPlatform::onLinux(HelperSessionAccess::desktopGrant);
    setup.settingsURL = std::nullopt;
    setup.system.trusted = false;
    setup.statusValue = ServiceStatus::enabled;
    setup.presses = {{first},     // Allow…: the desktop's dialog
                     {first + 2}, // Remove Helper…
                     {first},     // Remove
                     {first}};    // Done
    auto services = setup.services();
    EXPECT_EQ(HelperInstaller::drive(services), 0);
    EXPECT_EQ(setup.standardError, setup.lines({"needsPermission(firstRun: false)",
                                                "permissionPending(firstRun: false)", "removed"}));
    EXPECT_EQ(setup.system.trustRequests, 1);
    ASSERT_EQ(setup.alerts.size(), 4u);
    EXPECT_NE(setup.alerts[0].body.find("\"Remote Desktop\""), std::string::npos);
    EXPECT_EQ(setup.alerts[1].buttons,
              (std::vector<std::string>{"Check Permission", "Close", "Remove Helper\u2026"}));
    EXPECT_NE(setup.alerts[2].body.find("Control+V"), std::string::npos); // the confirmation
    // After removal there is nothing to open: one button, and the helper's own grant is gone.
    EXPECT_EQ(setup.alerts[3].buttons, std::vector<std::string>{"Done"});
    EXPECT_EQ(setup.system.trustsForgotten, 1);
    EXPECT_EQ(setup.actions,
              (std::vector<std::string>{"activate", "unregister", "register",
                                        "check /Applications/KestrioHelper.app", "unregister",
                                        "trash /Applications/KestrioHelper.app"}));

    // A removal that fails keeps the grant.
    SetupWorld failed;
    failed.platform = HelperTextPlatform::onLinux(HelperSessionAccess::x11);
    failed.statusValue = ServiceStatus::enabled;
    failed.trashCheckError = "Permission denied";
    failed.presses = {{first + 1}, {first}, {first}};
    auto failedServices = failed.services();
    EXPECT_EQ(HelperInstaller::drive(failedServices), 1);
    EXPECT_EQ(failed.alerts.back().buttons, std::vector<std::string>{"Quit"});
    EXPECT_EQ(failed.system.trustsForgotten, 0);
}

// For each access kind, trust returns during the first dialog. The second dialog must then lead
// with Check Again and must not say typing is still unavailable.
TEST(HelperInstaller, OnLinuxCheckAgainLeadsToNoClaimItDidNotCheck) {
    // Where there is nothing to allow, the first dialog's Check Again leads to the one whose
    // Check Again checks. What that one says must hold also when typing came back meanwhile.
    for (const auto access : {HelperSessionAccess::x11, HelperSessionAccess::virtualKeyboard,
                              HelperSessionAccess::unknown}) {
        SetupWorld setup;
        setup.platform = HelperTextPlatform::onLinux(access);
        setup.settingsURL = std::nullopt;
        setup.system.trusted = false;
        setup.statusValue = ServiceStatus::enabled;
        setup.presses = {{first, [](SetupWorld& s) { s.system.trusted = true; }}, {first}, {first}};
        auto services = setup.services();
        EXPECT_EQ(HelperInstaller::drive(services), 0);
        EXPECT_EQ(setup.standardError,
                  setup.lines({"needsPermission(firstRun: false)",
                               "permissionPending(firstRun: false)", "running"}));
        ASSERT_GE(setup.alerts.size(), 2u);
        const std::string shown = setup.alerts[1].title + "\n" + setup.alerts[1].body;
        EXPECT_EQ(shown.find("still"), std::string::npos) << shown;
        EXPECT_EQ(setup.alerts[1].buttons.front(), "Check Again");
    }
}

// The other copy is running before drive starts, so the re-registration done for a running helper
// ends it. The line names its full path, while the dialog shows it under ~.
TEST(HelperInstaller, AHelperOfAnotherCopyEndedIsSaidInTheDialogAndTheLine) {
    // Registering ends the helper that another copy started.
    SetupWorld update;
    update.platform = HelperTextPlatform::onLinux(HelperSessionAccess::virtualKeyboard);
    update.statusValue = ServiceStatus::enabled;
    update.system.home = "/home/alice";
    update.system.bundle = "/home/alice/Applications/New/KestrioHelper.app";
    update.otherCopyRunning = "/home/alice/Applications/KestrioHelper.app";
    update.presses = {{first}};
    auto services = update.services();
    EXPECT_EQ(HelperInstaller::drive(services), 0);
    EXPECT_EQ(update.standardError, "helper setup: running: ended the helper of another copy, "
                                    "\"/home/alice/Applications/KestrioHelper.app\"\n");
    ASSERT_EQ(update.alerts.size(), 1u);
    EXPECT_TRUE(update.alerts[0].body.ends_with(
        "\n\nThe helper that was running from another copy, ~/Applications/KestrioHelper.app, "
        "has been ended."))
        << update.alerts[0].body;

    // So does removing, in the language of the dialogs; said once only.
    SetupWorld removal;
    removal.platform = HelperTextPlatform::onLinux(HelperSessionAccess::x11);
    removal.system.languages = {"ja"};
    removal.statusValue = ServiceStatus::enabled;
    removal.presses = {
        {first + 1, [](SetupWorld& s) { s.otherCopyRunning = "/opt/K.app"; }}, {first}, {first}};
    auto removalServices = removal.services();
    EXPECT_EQ(HelperInstaller::drive(removalServices), 0);
    EXPECT_EQ(
        removal.standardError,
        removal.lines({"running", "removed: ended the helper of another copy, \"/opt/K.app\""}));
    EXPECT_TRUE(removal.alerts.back().body.ends_with(
        "\n\n別のコピー（/opt/K.app）から動いていたヘルパーを終了しました。"));
    EXPECT_EQ(removal.alerts[0].body.find("別のコピー"), std::string::npos);
}

// The process sees the resolved bundle path, while home is given through a link; resolving home
// still places the bundle in an applications folder, so setup asks for consent instead of
// reporting a wrong location.
TEST(HelperInstaller, AHomeReachedThroughALinkIsAnApplicationsFolder) {
    SetupWorld setup;
    setup.system.home = "/home/alice";
    setup.system.bundle = "/var/home/alice/Applications/K.app"; // resolved, as the process sees it
    setup.links = {{"/home", "/var/home"}};
    setup.presses = {{first + 1}};
    auto services = setup.services();
    EXPECT_EQ(HelperInstaller::drive(services), 0);
    EXPECT_EQ(setup.standardError, setup.lines({"needsSetupConsent"}));
}

} // namespace
} // namespace kestrio
