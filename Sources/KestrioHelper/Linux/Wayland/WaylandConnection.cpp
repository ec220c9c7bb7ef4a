#include "WaylandConnection.h"

#include "Linux/WakeFd.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <wayland-client.h>

namespace kestrio {

namespace {

// Agent mode writes nothing: the library's own messages about a broken connection are dropped.
void quiet(const char*, va_list) {}

// The connection whose events this thread reads and dispatches.
thread_local WaylandConnection* readingFor = nullptr;

// A round trip's number travels as its callback's listener data.
void* tripData(std::uint64_t trip) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(trip));
}

} // namespace

WaylandConnection::Address WaylandConnection::address() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (name == nullptr || *name == '\0') {
        return Unset{};
    }
    if (*name == '/') {
        return Socket{name};
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') {
        return Unresolvable{};
    }
    return Socket{std::string(runtime) + "/" + name};
}

WaylandConnection::Made WaylandConnection::connect(const Socket& socket,
                                                   Clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket.path.size() >= sizeof(address.sun_path)) {
        return Absent{};
    }
    std::memcpy(address.sun_path, socket.path.c_str(), socket.path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return Absent{};
    }
    // A listener whose backlog is full (a compositor that does not accept) refuses a
    // non-blocking connect at once: it is asked again until the deadline.
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN || Clock::now() >= deadline) {
            const bool silent = errno == EAGAIN;
            close(fd);
            return silent ? Made{Silent{}} : Made{Absent{}};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        close(fd);
        return Absent{};
    }
    wl_log_set_handler_client(quiet);
    // libwayland reads and writes without blocking whatever the socket's mode.
    wl_display* display = wl_display_connect_to_fd(fd);
    if (display == nullptr) {
        close(wake);
        return Absent{};
    }
    return std::shared_ptr<WaylandConnection>(new WaylandConnection(display, wake));
}

WaylandConnection::WaylandConnection(wl_display* display, int wake)
    : display_(display), wake_(wake) {}

WaylandConnection::~WaylandConnection() {
    wl_display_disconnect(display_); // closes the socket; never waits
    close(wake_);
}

bool WaylandConnection::startReading(std::shared_ptr<void> owner) {
    try {
        std::thread([this, owner = std::move(owner)]() mutable {
            read();
            owner.reset(); // the connection may close here, on its own thread
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void WaylandConnection::stop() {
    wakefd::notify(wake_);
}

void WaylandConnection::read() {
    readingFor = this;
    pollfd fds[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {wake_, POLLIN, 0}};
    while (true) {
        bool ok = true;
        while (ok && wl_display_prepare_read(display_) != 0) {
            ok = wl_display_dispatch_pending(display_) >= 0;
        }
        if (!ok) {
            break;
        }
        {
            // What the listeners asked for; what the socket cannot take goes with the next.
            std::lock_guard lock(requests_);
            wl_display_flush(display_);
        }
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            wl_display_cancel_read(display_);
            break;
        }
        if (fds[1].revents != 0) {
            wl_display_cancel_read(display_);
            readingFor = nullptr;
            return;
        }
        if (fds[0].revents != 0) {
            if (wl_display_read_events(display_) < 0) {
                break;
            }
        } else {
            wl_display_cancel_read(display_);
        }
        if (wl_display_dispatch_pending(display_) < 0) {
            break;
        }
    }
    // Broken: whoever waits learns it now.
    {
        std::lock_guard lock(mutex_);
        dead_ = true;
    }
    answered_.notify_all();
    // Waits for `stop` only so that the owner's listeners are not let go of on a caller's
    // thread while it still uses them; the stop comes when the owner drops the connection.
    pollfd wake{wake_, POLLIN, 0};
    while (poll(&wake, 1, -1) < 0 && errno == EINTR) {
    }
    readingFor = nullptr;
}

// What the reading thread reports to callers.
struct ConnectionEvents {
    static void syncDone(void* data, wl_callback*, std::uint32_t) {
        WaylandConnection* connection = readingFor;
        if (connection == nullptr) {
            return;
        }
        const auto trip = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
        {
            std::lock_guard lock(connection->mutex_);
            connection->waiting_.erase(trip);
        }
        connection->answered_.notify_all();
    }
};

namespace {
const wl_callback_listener syncListener{ConnectionEvents::syncDone};
} // namespace

WaylandConnection::Trip WaylandConnection::roundTrip(Clock::time_point deadline) {
    std::uint64_t trip = 0;
    {
        std::lock_guard lock(mutex_);
        if (dead_) {
            return Trip::broken;
        }
        trip = nextTrip_++;
        waiting_.insert(trip);
    }
    wl_callback* callback = nullptr;
    {
        std::lock_guard lock(requests_);
        callback = wl_display_sync(display_);
        if (callback != nullptr) {
            wl_callback_add_listener(callback, &syncListener, tripData(trip));
        }
    }
    Trip result = Trip::answered;
    if (callback == nullptr) {
        result = Trip::broken;
    } else if (!flush(deadline)) {
        result = broken() ? Trip::broken : Trip::late;
    } else {
        std::unique_lock lock(mutex_);
        if (!answered_.wait_until(lock, deadline,
                                  [&] { return !waiting_.contains(trip) || dead_; })) {
            result = Trip::late;
        } else if (waiting_.contains(trip)) {
            result = Trip::broken;
        }
    }
    {
        std::lock_guard lock(mutex_);
        waiting_.erase(trip);
    }
    if (callback != nullptr) {
        wl_callback_destroy(callback);
    }
    return result;
}

bool WaylandConnection::flush(Clock::time_point deadline) {
    while (true) {
        if (wl_display_flush(display_) >= 0) {
            return true;
        }
        if (errno != EAGAIN) {
            return false;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd fd{wl_display_get_fd(display_), POLLOUT, 0};
        poll(&fd, 1, static_cast<int>(left.count()));
    }
}

bool WaylandConnection::broken() const {
    {
        std::lock_guard lock(mutex_);
        if (dead_) {
            return true;
        }
    }
    if (wl_display_get_error(display_) != 0) {
        return true;
    }
    // The compositor's end closed (it went away) before the reading thread saw it.
    pollfd fd{wl_display_get_fd(display_), POLLRDHUP, 0};
    return poll(&fd, 1, 0) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

} // namespace kestrio
