/*
 * Loads Qt dialogs from a plugin only after three gates. The environment must name a visible
 * display, the plugin and both of its entry points must load, and the toolkit must start in a
 * forked trial child within 5 seconds. Only then does load wrap the plugin's run function in a
 * QtAlerts. runModal turns a HelperAlert into C arguments for that function. The library handle is
 * never closed, so the function pointer stays valid.
 */
#include "QtAlerts.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kestrio {

namespace {

// Whether the toolkit really starts here. It ends the process when no platform plugin can
// start (none installed for QT_QPA_PLATFORM, a display or compositor that does not answer), so
// it is first started in a child of its own, which is given `deadline` to report.
bool toolkitStarts(int (*start)(), std::chrono::milliseconds deadline) {
    // A failed fork counts as the toolkit not starting.
    const pid_t child = fork();
    if (child < 0) {
        return false;
    }
    // In the child, stdio goes to /dev/null, so the toolkit's messages never reach the terminal.
    // Core dumps are turned off, so a crashing plugin leaves no core file. The exit status is 0
    // only when start returned 1.
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        _exit(start() == 1 ? 0 : 1);
    }
    bool ended = false;
    int status = 0;
    // A pidfd becomes readable when the child ends, so poll waits for the end or the deadline. The
    // exit status is collected later by the waitpid below.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd >= 0) {
        pollfd fd{pidfd, POLLIN, 0};
        int ready = 0;
        do {
            ready = poll(&fd, 1, static_cast<int>(deadline.count()));
        } while (ready < 0 && errno == EINTR);
        ended = ready > 0;
        close(pidfd);
    } else {
        // No process descriptors here: look every 10 ms.
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!ended && std::chrono::steady_clock::now() < until) {
            // WNOHANG reaps the child here when it has ended. That is why the reaped case returns
            // at once: a second waitpid would fail.
            ended = waitpid(child, &status, WNOHANG) == child;
            if (!ended) {
                usleep(10000);
            }
        }
        if (ended) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
    }
    // A child still running at the deadline is killed and counts as a failure.
    if (!ended) {
        kill(child, SIGKILL);
    }
    // The child is always reaped, retrying on EINTR, so no zombie remains.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

bool QtAlerts::windowsWouldBeSeen(const char* platform, const char* waylandDisplay,
                                  const char* display) {
    const auto set = [](const char* value) { return value != nullptr && *value != '\0'; };
    // With no platform asked for, a named Wayland or X display decides on its own.
    if (!set(platform)) {
        return set(waylandDisplay) || set(display);
    }
    const std::string_view names = platform;
    // Using <= also checks an empty entry after a trailing ";". For example, "XCB:opt;Offscreen"
    // gives "xcb", then "offscreen", which returns false.
    for (std::size_t start = 0; start <= names.size();) {
        const std::size_t end = std::min(names.find(';', start), names.size());
        const std::string_view entry = names.substr(start, end - start);
        // The toolkit finds its platform plugins by name without regard to case.
        std::string name(entry.substr(0, entry.find(':')));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name == "offscreen" || name == "minimal") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

std::unique_ptr<QtAlerts> QtAlerts::load(const std::string& bundlePath) {
    if (!windowsWouldBeSeen(std::getenv("QT_QPA_PLATFORM"), std::getenv("WAYLAND_DISPLAY"),
                            std::getenv("DISPLAY"))) {
        return nullptr;
    }
    const std::string plugin = bundlePath + "/Contents/Frameworks/libKestrioHelperQtAlerts.so";
    // RTLD_NOW resolves every symbol at load, so an unresolvable plugin fails here rather than
    // mid-alert.
    void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return nullptr;
    }
    auto start = reinterpret_cast<int (*)()>(dlsym(handle, "kestrio_start_alerts"));
    auto run = reinterpret_cast<RunAlert>(dlsym(handle, "kestrio_run_alert"));
    if (start == nullptr || run == nullptr || !toolkitStarts(start, std::chrono::seconds(5))) {
        return nullptr;
    }
    return std::unique_ptr<QtAlerts>(new QtAlerts(run)); // the plugin stays loaded for the run
}

long QtAlerts::runModal(const HelperAlert& alert) {
    // These pointers borrow from alert.buttons and stay valid only for this call; button order is
    // kept for the plugin.
    std::vector<const char*> buttons;
    for (const auto& button : alert.buttons) {
        buttons.push_back(button.c_str());
    }
    return run_(alert.title.c_str(), alert.body.c_str(), static_cast<int>(alert.style),
                buttons.data(), static_cast<int>(buttons.size()),
                static_cast<int>(alert.returnButton));
}

} // namespace kestrio
