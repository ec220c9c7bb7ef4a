// kestrio-helper-client: Kestrio's side of the link from the command line.
//   kestrio-helper-client hello   prints the helper's announcement as its wire text; exit 0,
//                                 or nothing and exit 1 when there is none
//   kestrio-helper-client paste   prints true and exits 0 when the paste was accepted, else
//                                 prints false and exits 1
//   kestrio-helper-client -       reads hello and paste from standard input, one a line, over one
//                                 connection, and answers each on a line of its own
// Whenever there is no announcement or the paste was not accepted, one line on standard error
// says why, as far as the session bus and the helper tell.
#include "BusNames.h"
#include "BusXPCPlatform.h"
#include "HelperDeclineNote.h"
#include "HelperReachability.h"
#include "HelperXPCClient.h"
#include "HelperXPCName.h"
#include "KestrioHelperSettings.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* usage =
    "usage: kestrio-helper-client hello|paste|-\n"
    "  hello   print the helper's announcement (one line); exit 1 when there is none\n"
    "  paste   ask the helper to paste; print true (exit 0) or false (exit 1)\n"
    "  -       read hello and paste from standard input, one a line, over one connection kept\n"
    "          open; answer each on a line of its own as above (an empty line for no\n"
    "          announcement); exit 1 when any of them failed\n"
    "The helper is reached on the session bus (DBUS_SESSION_BUS_ADDRESS) and started by it when\n"
    "registered; only a helper running as the same user is answered. When a command fails, one\n"
    "line on standard error says why.\n";

void say(const std::string& why) {
    std::fprintf(stderr, "kestrio-helper-client: %s\n", why.c_str());
}

std::string busName() {
    using namespace kestrio;
    return BusNames::busName(HelperXPCName::service(settings::appGroup));
}

// Says why no answer came, when the bus shows why.
void explainNoAnswer(Clock::duration took) {
    using namespace kestrio;
    if (const auto why =
            HelperReachability::whyNoAnswer(busName(), took >= HelperXPCClient::replyTimeout)) {
        say(*why);
    }
}

// Says why a paste was not accepted: the helper's own announcement, asked for afterwards, tells
// whether it may type on this session at all.
void explainDeclined(kestrio::HelperXPCClient& client, Clock::duration took) {
    using namespace kestrio;
    if (took >= HelperXPCClient::replyTimeout) {
        explainNoAnswer(took);
        return;
    }
    const auto start = Clock::now();
    const auto announcement = client.announcement();
    if (!announcement) {
        const auto why = HelperReachability::whyNoAnswer(
            busName(), Clock::now() - start >= HelperXPCClient::replyTimeout);
        say(why.value_or("the helper did not answer"));
        return;
    }
    if (!announcement->isUsable(HelperCapability::paste)) {
        say("the helper may not type on this session: it has no way in (no permission granted, "
            "or no display or compositor it can reach); open the helper to set it up");
        return;
    }
    say("the helper may type on this session, but the keystroke did not go out: the desktop (its "
        "display or compositor) did not take it in time");
}

// Runs one command; true when it succeeded. With `keepInStep`, a missing announcement still
// answers with a line, so that a reader of standard output stays in step.
bool command(kestrio::HelperXPCClient& client, const std::string& name, bool keepInStep) {
    using namespace kestrio;
    const auto start = Clock::now();
    if (name == "hello") {
        const auto announcement = client.announcement();
        if (!announcement) {
            explainNoAnswer(Clock::now() - start);
            if (keepInStep) {
                std::fputs("\n", stdout);
            }
            return false;
        }
        const auto bytes = HelperWireFormat::encode(HelperMessage::announce(*announcement));
        std::fwrite(bytes.data(), 1, bytes.size(), stdout); // one line, ended by the terminator
        return true;
    }
    const auto performed = client.performExplained(HelperCapability::paste);
    if (performed.declined == HelperDeclineNote::noPasteChord) {
        say("the application that has the keyboard focus has no paste chord (in xterm, say, no "
            "key pastes the clipboard): nothing was typed; give it one in "
            "kestrio-helper/paste-chords under $XDG_CONFIG_HOME (~/.config unless it is set)");
    } else if (performed.declined == HelperDeclineNote::noPasteKeys) {
        say("the keyboard layout has no keys for the focused application's paste chord (no \"v\" "
            "in any of its groups, or no Control key): nothing was typed");
    } else if (!performed.accepted) {
        explainDeclined(client, Clock::now() - start);
    }
    std::puts(performed.accepted ? "true" : "false");
    return performed.accepted;
}

} // namespace

int main(int argc, char** argv) {
    using namespace kestrio;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    const std::string mode = argc == 2 ? argv[1] : "";
    if (mode != "hello" && mode != "paste" && mode != "-") {
        std::fputs(usage, stderr);
        return 2;
    }
    auto client = std::make_shared<HelperXPCClient>(settings::appGroup, settings::teamIdentifier,
                                                    settings::identifierPrefix,
                                                    std::make_shared<BusXPCPlatform>());
    if (mode != "-") {
        return command(*client, mode, false) ? 0 : 1;
    }
    // One connection for every command, kept open between them as Kestrio keeps its own.
    bool allSucceeded = true;
    for (std::string line; std::getline(std::cin, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        if (line == "hello" || line == "paste") {
            allSucceeded = command(*client, line, true) && allSucceeded;
        } else {
            say("unknown command \"" + line + "\" (hello or paste)");
            std::fputs("\n", stdout);
            allSucceeded = false;
        }
        std::fflush(stdout);
    }
    return allSucceeded ? 0 : 1;
}
