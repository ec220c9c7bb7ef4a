#include "RunningAgent.h"

#include "BusDriver.h"
#include "SessionBus.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <poll.h>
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

int milliseconds(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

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

// Whether the process behind `pidfd` has ended, waiting for it until `until`.
bool hasEnded(int pidfd, Clock::time_point until) {
    pollfd fd{pidfd, POLLIN, 0};
    while (true) {
        const int ready = poll(&fd, 1, milliseconds(until));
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

RunningAgent::Ending RunningAgent::end(const std::string& busName, const std::string& executable,
                                       std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    const auto bus = SessionBus::open(deadline);
    if (!bus) {
        return Ending::notRunning;
    }

    // The bus attests the owner's user and process; nothing the owner says of itself counts.
    const auto owner = ownerOf(bus->get(), busName);
    if (!owner) {
        return Ending::notRunning;
    }
    if (!owner->user || !owner->process || *owner->user != geteuid()) {
        return Ending::stranger;
    }
    const pid_t pid = *owner->process;

    // Held by its process descriptor before it is looked at, so the process checked is the one
    // signalled even if its number were to be reused meanwhile.
    Fd pidfd{static_cast<int>(syscall(SYS_pidfd_open, pid, 0))};
    if (pidfd.value < 0) {
        return Ending::notRunning;
    }
    if (executableOf(pid) != resolved(executable)) {
        return Ending::stranger;
    }
    if (hasEnded(pidfd.value, Clock::now())) {
        return Ending::notRunning;
    }
    if (syscall(SYS_pidfd_send_signal, pidfd.value, SIGTERM, nullptr, 0) != 0) {
        return Ending::notRunning;
    }
    return hasEnded(pidfd.value, until) ? Ending::ended : Ending::lingering;
}

} // namespace kestrio
