#include "RunningAgent.h"

#include "BusDriver.h"
#include "Linux/PollDeadline.h"
#include "SessionBus.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <string_view>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace kestrio {

namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
    int value = -1;
    ~Fd() {
        if (value >= 0) {
            close(value);
        }
    }
};

std::string resolved(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr),
                                                           &std::free);
    return real ? std::string(real.get()) : path;
}

std::string executableOf(pid_t pid) {
    char buffer[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

// A file of /proc/PID, up to 1 MiB; empty when it cannot be read.
std::string procFile(pid_t pid, const char* name) {
    Fd fd{open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC)};
    std::string text;
    char buffer[4096];
    while (fd.value >= 0 && text.size() < (1u << 20)) {
        const ssize_t got = read(fd.value, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// Whether `entries`, NUL-separated, holds `entry` whole.
bool holds(const std::string& entries, const std::string& entry) {
    std::size_t start = 0;
    while (start < entries.size()) {
        const std::size_t end = std::min(entries.find('\0', start), entries.size());
        if (entries.compare(start, end - start, entry) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// How long a helper killed after it did not end when asked is waited for.
constexpr std::chrono::milliseconds killWait{500};

// Whether the process behind `pidfd` has ended, waiting for it until `until`.
bool hasEnded(int pidfd, Clock::time_point until) {
    pollfd fd{pidfd, POLLIN, 0};
    while (true) {
        const int ready = poll(&fd, 1, pollTimeoutUntil(until));
        if (ready >= 0 || errno != EINTR) {
            return ready > 0;
        }
    }
}

// The credentials the bus driver gives for the owner of `name`; none when the name has none.
std::optional<BusDriver::Credentials> ownerOf(sd_bus* bus, const std::string& name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::optional<BusDriver::Credentials> owner;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetConnectionCredentials", &error, &reply, "s",
                           name.c_str()) >= 0) {
        owner = BusDriver::readCredentials(reply);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return owner;
}

} // namespace

std::optional<std::string> RunningAgent::bundleOfJob(const std::string& executableLink,
                                                     const std::string& arguments,
                                                     const std::string& environment,
                                                     const std::string& label) {
    // The first argument is the program's own name; the label counts only among the others.
    const std::size_t first = arguments.find('\0');
    const std::string rest = first == std::string::npos ? "" : arguments.substr(first + 1);
    if (label.empty() ||
        !(holds(rest, "--job-label=" + label) || holds(environment, "XPC_SERVICE_NAME=" + label))) {
        return std::nullopt;
    }
    // Once an update replaced or removed the file, the link reads "PATH (deleted)": still a
    // path inside its bundle.
    constexpr std::string_view inside = "/Contents/MacOS/";
    const auto at = executableLink.rfind(inside);
    if (at == std::string::npos || at == 0 || executableLink.size() == at + inside.size()) {
        return std::nullopt;
    }
    return executableLink.substr(0, at);
}

RunningAgent::Result RunningAgent::end(const std::string& busName, const Job& job,
                                       std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    const auto bus = SessionBus::open(deadline);
    if (!bus) {
        return {};
    }

    // The bus attests the owner's user and process; nothing the owner says of itself counts.
    const auto owner = ownerOf(bus->get(), busName);
    if (!owner) {
        return {};
    }
    if (!owner->user || !owner->process || *owner->user != geteuid()) {
        return {Ending::stranger, {}};
    }
    const pid_t pid = *owner->process;

    // Held by its process descriptor before it is looked at, so the process checked is the one
    // signalled even if its number were to be reused meanwhile.
    Fd pidfd{static_cast<int>(syscall(SYS_pidfd_open, pid, 0))};
    if (pidfd.value < 0) {
        return {};
    }
    // Recognised by its label rather than by its executable's file, which an update in place
    // may have replaced while it runs, or by its bundle: whichever copy the bus started, the
    // name it holds is the one this registration is for.
    const auto bundle = bundleOfJob(executableOf(pid), procFile(pid, "cmdline"),
                                    procFile(pid, "environ"), job.label);
    if (!bundle) {
        return {Ending::stranger, {}};
    }
    const bool ownCopy = *bundle == resolved(job.bundlePath);
    if (job.anotherCopyOnly && ownCopy) {
        return {};
    }
    if (hasEnded(pidfd.value, Clock::now())) {
        return {};
    }
    if (syscall(SYS_pidfd_send_signal, pidfd.value, SIGTERM, nullptr, 0) != 0) {
        return {};
    }
    Ending ending = hasEnded(pidfd.value, until) ? Ending::ended : Ending::lingering;
    if (ending == Ending::lingering &&
        syscall(SYS_pidfd_send_signal, pidfd.value, SIGKILL, nullptr, 0) == 0) {
        // A helper that does not end when asked (stopped, or stuck) would keep the name, and
        // every call would reach it rather than the copy registered now: it is made to.
        ending = hasEnded(pidfd.value, Clock::now() + killWait) ? Ending::ended : Ending::lingering;
    }
    return {ending, ownCopy ? std::string() : *bundle};
}

} // namespace kestrio
