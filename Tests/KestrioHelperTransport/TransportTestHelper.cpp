// A helper for the transport's bus tests: serves the link with callbacks that note every call
// in a log file ("-" for none). Usage: TransportTestHelper LOG [PERFORM_DELAY_MS [LINGER_MS]]
// With LINGER_MS, once the bus has gone the listener and the platform are let go at once and
// the process stays LINGER_MS longer, so that callbacks still running finish against a
// transport that has been torn down.
#include "BusXPCPlatform.h"
#include "HelperXPCListener.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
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
    using namespace kestrio;
    auto platform = std::make_shared<BusXPCPlatform>();
    auto listener = std::make_shared<HelperXPCListener>("group.com.example.Kestrio", "ABCDE12345",
                                                        "com.example.Kestrio", platform);
    listener->start({[log] {
                         note(log, "announce");
                         return HelperAnnouncement{
                             1, "9.8.7", {HelperCapability::paste}, {HelperCapability::paste}};
                     },
                     [log, delay](HelperCapability, HelperDeadline) {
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
