// A helper for the transport's bus tests: serves the link with callbacks that note every call
// in a log file ("-" for none). Usage: TransportTestHelper LOG [PERFORM_DELAY_MS [LINGER_MS
// [turns]]]
// With LINGER_MS (a negative one is none), once the bus has gone the listener and the platform
// are let go at once and the process stays LINGER_MS longer, so that callbacks still running
// finish against a transport that has been torn down. With "turns", pastes are performed one at
// a time across all peers, as a way in types one chord at a time, and a paste whose caller has
// left by its turn is not performed ("wait" as it starts waiting, "left" instead of "perform").
#include "BusXPCPlatform.h"
#include "HelperCallerWait.h"
#include "HelperXPCListener.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

void note(const char* path, const std::string& line) {
    if (std::string(path) == "-") {
        return; // "-": keep no log
    }
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    const std::string text = line + " " + std::to_string(getpid()) + "\n";
    (void)!write(fd, text.data(), text.size());
    close(fd);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    const char* log = argv[1];
    const int delay = argc > 2 ? std::atoi(argv[2]) : 0;
    const int linger = argc > 3 ? std::atoi(argv[3]) : -1;
    const bool turns = argc > 4 && std::string(argv[4]) == "turns";
    static std::mutex turn;
    using namespace kestrio;
    auto platform = std::make_shared<BusXPCPlatform>();
    auto listener = std::make_shared<HelperXPCListener>("group.com.example.Kestrio", "ABCDE12345",
                                                        "com.example.Kestrio", platform);
    listener->start({[log] {
                         note(log, "announce");
                         return HelperAnnouncement{
                             1, "9.8.7", {HelperCapability::paste}, {HelperCapability::paste}};
                     },
                     [log, delay, turns](HelperCapability, HelperDeadline) {
                         std::unique_lock held(turn, std::defer_lock);
                         if (turns) {
                             note(log, "wait");
                             held.lock();
                             if (!HelperCallerWait::stillWaits()) {
                                 note(log, "left");
                                 return false;
                             }
                         }
                         note(log, "perform");
                         std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                         note(log, "performed");
                         return true;
                     }});
    const int status = platform->runMainLoop();
    if (linger < 0) {
        // As the helper ends: once the callbacks still under way are done, or after a second.
        platform->waitForHandlers(std::chrono::steady_clock::now() + std::chrono::seconds(1));
        _exit(status);
    }
    note(log, "ended");
    listener.reset();
    platform.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(linger));
    return 0;
}
