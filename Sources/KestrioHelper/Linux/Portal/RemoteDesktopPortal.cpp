#include "RemoteDesktopPortal.h"

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <random>
#include <type_traits>

namespace kestrio {

namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* remoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* requestInterface = "org.freedesktop.portal.Request";
constexpr const char* sessionInterface = "org.freedesktop.portal.Session";
constexpr std::uint32_t keyboardDevice = 1;
constexpr std::uint32_t persistUntilRevoked = 2;

using Message = std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)>;
Message own(sd_bus_message* message) {
    return Message(message, &sd_bus_message_unref);
}

std::uint64_t microseconds(std::chrono::milliseconds duration) {
    return static_cast<std::uint64_t>(duration.count()) * 1000;
}

// The milliseconds left until `deadline`, at least 0.
int millisecondsUntil(RemoteDesktopPortal::Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - RemoteDesktopPortal::Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60'000));
}

bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return fd >= 0 && poll(&entry, 1, 0) > 0;
}

// Appends one "{sv}" entry whose value is of the basic type `type`.
template <class T> int appendEntry(sd_bus_message* message, const char* key, char type, T value) {
    const char contents[2] = {type, 0};
    int r = sd_bus_message_open_container(message, 'e', "sv");
    if (r >= 0) {
        r = sd_bus_message_append_basic(message, 's', key);
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(message, 'v', contents);
    }
    if (r >= 0) {
        if constexpr (std::is_pointer_v<T>) {
            r = sd_bus_message_append_basic(message, type, value);
        } else {
            r = sd_bus_message_append_basic(message, type, &value);
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(message);
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(message);
    }
    return r;
}

} // namespace

// What a Request's Response signal carried.
struct RemoteDesktopPortal::Response {
    std::uint32_t code = 2;
    std::optional<std::string> sessionHandle;
    std::optional<std::string> restoreToken;
    std::optional<std::uint32_t> devices;
};

namespace {

struct Awaited {
    bool received = false;
    std::uint32_t code = 2;
    std::optional<std::string> sessionHandle;
    std::optional<std::string> restoreToken;
    std::optional<std::uint32_t> devices;
};

// Reads a Response signal: the code, then the results the keyboard session needs. A result of
// an unexpected type is skipped.
int onResponse(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto& awaited = *static_cast<Awaited*>(userdata);
    if (awaited.received) {
        return 0;
    }
    std::uint32_t code = 2;
    if (sd_bus_message_read_basic(message, 'u', &code) < 0 ||
        sd_bus_message_enter_container(message, 'a', "{sv}") < 0) {
        awaited.received = true;
        awaited.code = 2;
        return 0;
    }
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char* key = nullptr;
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_read_basic(message, 's', &key) < 0 ||
            sd_bus_message_peek_type(message, &type, &contents) < 0 || contents == nullptr) {
            break;
        }
        const std::string name = key;
        const std::string inner = contents;
        bool read = false;
        if (sd_bus_message_enter_container(message, 'v', contents) >= 0) {
            if (name == "session_handle" && (inner == "o" || inner == "s")) {
                const char* text = nullptr;
                if (sd_bus_message_read_basic(message, inner[0], &text) >= 0 && text) {
                    awaited.sessionHandle = text;
                    read = true;
                }
            } else if (name == "restore_token" && inner == "s") {
                const char* text = nullptr;
                if (sd_bus_message_read_basic(message, 's', &text) >= 0 && text && *text) {
                    awaited.restoreToken = text;
                    read = true;
                }
            } else if (name == "devices" && inner == "u") {
                std::uint32_t devices = 0;
                if (sd_bus_message_read_basic(message, 'u', &devices) >= 0) {
                    awaited.devices = devices;
                    read = true;
                }
            }
            if (!read) {
                sd_bus_message_skip(message, contents);
            }
            sd_bus_message_exit_container(message);
        }
        sd_bus_message_exit_container(message);
    }
    awaited.received = true;
    awaited.code = code;
    return 0;
}

} // namespace

std::unique_ptr<RemoteDesktopPortal>
RemoteDesktopPortal::connect(std::chrono::milliseconds callTimeout, int stopFd,
                             std::function<void()> lost) {
    std::string address;
    if (const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS"); session && *session) {
        address = session;
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        address = std::string("unix:path=") + runtime + "/bus";
    } else {
        return nullptr;
    }
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) {
        return nullptr;
    }
    // Owned from here on: the destructor closes the connection on every way out.
    std::unique_ptr<RemoteDesktopPortal> portal(
        new RemoteDesktopPortal(bus, callTimeout, stopFd, std::move(lost)));
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_set_method_call_timeout(bus, microseconds(callTimeout)) < 0 ||
        sd_bus_start(bus) < 0) {
        return nullptr;
    }
    // sd-bus would wait for the bus's hello without a bound; this waits for it here, bounded.
    if (!portal->waitUntil([bus] { return sd_bus_is_ready(bus) > 0; },
                           Clock::now() + callTimeout)) {
        return nullptr;
    }
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus, &unique) < 0 || unique == nullptr || unique[0] != ':') {
        return nullptr;
    }
    for (const char* c = unique + 1; *c != 0; ++c) {
        portal->sender_ += *c == '.' ? '_' : *c;
    }
    const std::string ownerMatch = std::string("type='signal',sender='org.freedesktop.DBus',"
                                               "interface='org.freedesktop.DBus',member='"
                                               "NameOwnerChanged',arg0='") +
                                   portalName + "'";
    if (sd_bus_add_match(bus, &portal->ownerSlot_, ownerMatch.c_str(), &onOwnerChanged,
                         portal.get()) < 0) {
        return nullptr;
    }
    return portal;
}

RemoteDesktopPortal::RemoteDesktopPortal(sd_bus* bus, std::chrono::milliseconds callTimeout,
                                         int stopFd, std::function<void()> lost)
    : bus_(bus), callTimeout_(callTimeout), stopFd_(stopFd), lost_(std::move(lost)) {}

RemoteDesktopPortal::~RemoteDesktopPortal() {
    closeSession();
    sd_bus_slot_unref(closedSlot_);
    sd_bus_slot_unref(ownerSlot_);
    // Closing without a flush: a connection that cannot take its last messages now is dropped.
    sd_bus_close(bus_);
    sd_bus_unref(bus_);
}

std::string RemoteDesktopPortal::nextToken() {
    static thread_local std::mt19937 random{std::random_device{}()};
    return "kestrio" + std::to_string(random() % 100000) + "_" + std::to_string(++counter_);
}

bool RemoteDesktopPortal::waitUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    while (true) {
        if (!process()) {
            return done();
        }
        if (done()) {
            return true;
        }
        if (readable(stopFd_) || Clock::now() >= deadline) {
            return false;
        }
        int wait = millisecondsUntil(deadline);
        if (const int bus = timeoutMs(); bus >= 0 && bus < wait) {
            wait = bus;
        }
        pollfd fds[2] = {{fd(), events(), 0}, {stopFd_, POLLIN, 0}};
        if (poll(fds, stopFd_ >= 0 ? 2 : 1, wait) < 0 && errno != EINTR) {
            return false;
        }
    }
}

bool RemoteDesktopPortal::process() {
    if (broken_) {
        return false;
    }
    while (true) {
        const int r = sd_bus_process(bus_, nullptr);
        if (r < 0) {
            broken_ = true;
            endSession();
            return false;
        }
        if (r == 0) {
            return true;
        }
    }
}

int RemoteDesktopPortal::fd() const {
    return sd_bus_get_fd(bus_);
}

short RemoteDesktopPortal::events() const {
    const int events = sd_bus_get_events(bus_);
    return events < 0 ? POLLIN : static_cast<short>(events);
}

int RemoteDesktopPortal::timeoutMs() const {
    std::uint64_t until = 0;
    if (sd_bus_get_timeout(bus_, &until) < 0 || until == UINT64_MAX) {
        return -1;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                                static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    return until <= nowUs
               ? 0
               : static_cast<int>(std::min<std::uint64_t>((until - nowUs + 999) / 1000, 60'000));
}

std::optional<std::uint32_t> RemoteDesktopPortal::version() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::uint32_t value = 0;
    const int r = sd_bus_get_property_trivial(bus_, portalName, portalPath, remoteDesktop,
                                              "version", &error, 'u', &value);
    sd_bus_error_free(&error);
    if (r < 0) {
        if (r == -ECONNRESET || r == -ENOTCONN) {
            broken_ = true;
        }
        return std::nullopt;
    }
    return value;
}

std::optional<RemoteDesktopPortal::Response>
RemoteDesktopPortal::request(const std::string& member,
                             const std::function<int(sd_bus_message*)>& arguments,
                             const std::string& handleToken, Clock::time_point deadline) {
    // The Request object's path is known before the call: the match is in place before the
    // portal can answer.
    const std::string expected =
        std::string(portalPath) + "/request/" + sender_ + "/" + handleToken;
    Awaited awaited;
    sd_bus_slot* slot = nullptr;
    const auto matchFor = [](const std::string& path) {
        return std::string("type='signal',sender='") + portalName + "',path='" + path +
               "',interface='" + requestInterface + "',member='Response'";
    };
    if (sd_bus_add_match(bus_, &slot, matchFor(expected).c_str(), &onResponse, &awaited) < 0) {
        return std::nullopt;
    }
    sd_bus_slot* otherSlot = nullptr;
    const auto finish = [&] {
        sd_bus_slot_unref(slot);
        sd_bus_slot_unref(otherSlot);
    };

    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_, &raw, portalName, portalPath, remoteDesktop,
                                       member.c_str()) < 0) {
        finish();
        return std::nullopt;
    }
    auto call = own(raw);
    sd_bus_message* rawReply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r =
        arguments(call.get()) < 0
            ? -EINVAL
            : sd_bus_call(bus_, call.get(), microseconds(callTimeout_), &error, &rawReply);
    sd_bus_error_free(&error);
    auto reply = own(rawReply);
    const char* handle = nullptr;
    if (r < 0 || sd_bus_message_read_basic(reply.get(), 'o', &handle) < 0 || handle == nullptr) {
        if (r == -ECONNRESET || r == -ENOTCONN) {
            broken_ = true;
        }
        finish();
        return std::nullopt;
    }
    // Portals older than the documented pattern choose the path themselves.
    const std::string path = handle;
    if (path != expected) {
        sd_bus_add_match(bus_, &otherSlot, matchFor(path).c_str(), &onResponse, &awaited);
    }
    if (!waitUntil([&awaited] { return awaited.received; }, deadline)) {
        if (!broken_) {
            sd_bus_call_method_async(bus_, nullptr, portalName, path.c_str(), requestInterface,
                                     "Close", nullptr, nullptr, "");
        }
        finish();
        return std::nullopt;
    }
    finish();
    return Response{awaited.code, awaited.sessionHandle, awaited.restoreToken, awaited.devices};
}

bool RemoteDesktopPortal::watchSession(const std::string& path) {
    sd_bus_slot_unref(closedSlot_);
    closedSlot_ = nullptr;
    const std::string match = std::string("type='signal',sender='") + portalName + "',path='" +
                              path + "',interface='" + sessionInterface + "',member='Closed'";
    return sd_bus_add_match(bus_, &closedSlot_, match.c_str(), &onClosed, this) >= 0;
}

RemoteDesktopPortal::StartResult
RemoteDesktopPortal::start(const std::optional<std::string>& restoreToken,
                           Clock::time_point deadline) {
    closeSession();
    const auto interfaceVersion = version();
    if (!interfaceVersion) {
        return Unavailable{};
    }
    if (*interfaceVersion < persistentVersion) {
        return Unsupported{};
    }
    // The quick steps are bounded by the call deadline, the dialog by the caller's.
    const auto quick = std::min(deadline, Clock::now() + 2 * callTimeout_);

    const std::string sessionToken = nextToken();
    const std::string expectedSession =
        std::string(portalPath) + "/session/" + sender_ + "/" + sessionToken;
    if (!watchSession(expectedSession)) {
        return Unavailable{};
    }
    std::string handleToken = nextToken();
    const auto created = request(
        "CreateSession",
        [&](sd_bus_message* m) {
            int r = sd_bus_message_open_container(m, 'a', "{sv}");
            if (r >= 0) {
                r = appendEntry(m, "handle_token", 's', handleToken.c_str());
            }
            if (r >= 0) {
                r = appendEntry(m, "session_handle_token", 's', sessionToken.c_str());
            }
            return r >= 0 ? sd_bus_message_close_container(m) : r;
        },
        handleToken, quick);
    if (!created) {
        return Unavailable{};
    }
    if (created->code != 0) {
        return Refused{created->code};
    }
    const std::string session = created->sessionHandle.value_or(expectedSession);
    if (session != expectedSession && !watchSession(session)) {
        return Unavailable{};
    }
    session_ = session;

    handleToken = nextToken();
    const auto selected = request(
        "SelectDevices",
        [&](sd_bus_message* m) {
            int r = sd_bus_message_append_basic(m, 'o', session.c_str());
            if (r >= 0) {
                r = sd_bus_message_open_container(m, 'a', "{sv}");
            }
            if (r >= 0) {
                r = appendEntry(m, "handle_token", 's', handleToken.c_str());
            }
            if (r >= 0) {
                r = appendEntry(m, "types", 'u', keyboardDevice);
            }
            if (r >= 0) {
                r = appendEntry(m, "persist_mode", 'u', persistUntilRevoked);
            }
            if (r >= 0 && restoreToken) {
                r = appendEntry(m, "restore_token", 's', restoreToken->c_str());
            }
            return r >= 0 ? sd_bus_message_close_container(m) : r;
        },
        handleToken, quick);
    if (!selected || selected->code != 0) {
        closeSession();
        return selected ? StartResult{Refused{selected->code}} : StartResult{Unavailable{}};
    }

    handleToken = nextToken();
    const auto started = request(
        "Start",
        [&](sd_bus_message* m) {
            int r = sd_bus_message_append_basic(m, 'o', session.c_str());
            if (r >= 0) {
                r = sd_bus_message_append_basic(m, 's', "");
            }
            if (r >= 0) {
                r = sd_bus_message_open_container(m, 'a', "{sv}");
            }
            if (r >= 0) {
                r = appendEntry(m, "handle_token", 's', handleToken.c_str());
            }
            return r >= 0 ? sd_bus_message_close_container(m) : r;
        },
        handleToken, deadline);
    if (!started) {
        closeSession();
        return Unavailable{};
    }
    if (started->code != 0) {
        closeSession();
        return Refused{started->code};
    }
    if (!started->devices || (*started->devices & keyboardDevice) == 0 || session_.empty()) {
        // Granted without the keyboard, or closed while the dialog was up.
        closeSession();
        return Refused{2};
    }
    return Started{started->restoreToken};
}

bool RemoteDesktopPortal::notifyKeysym(std::int32_t keysym, bool pressed) {
    if (session_.empty() || broken_) {
        return false;
    }
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_, &raw, portalName, portalPath, remoteDesktop,
                                       "NotifyKeyboardKeysym") < 0) {
        return false;
    }
    auto call = own(raw);
    const std::uint32_t state = pressed ? 1 : 0;
    if (sd_bus_message_append(call.get(), "oa{sv}iu", session_.c_str(), 0, keysym, state) < 0) {
        return false;
    }
    return sd_bus_call_async(bus_, nullptr, call.get(), &onNotified, this,
                             microseconds(callTimeout_)) >= 0;
}

void RemoteDesktopPortal::closeSession() {
    if (session_.empty()) {
        return;
    }
    if (!broken_) {
        sd_bus_call_method_async(bus_, nullptr, portalName, session_.c_str(), sessionInterface,
                                 "Close", nullptr, nullptr, "");
    }
    session_.clear();
    sd_bus_slot_unref(closedSlot_);
    closedSlot_ = nullptr;
}

void RemoteDesktopPortal::endSession() {
    if (session_.empty()) {
        return;
    }
    session_.clear();
    sd_bus_slot_unref(closedSlot_);
    closedSlot_ = nullptr;
    if (lost_) {
        lost_();
    }
}

int RemoteDesktopPortal::onClosed(sd_bus_message*, void* userdata, sd_bus_error*) {
    static_cast<RemoteDesktopPortal*>(userdata)->endSession();
    return 0;
}

int RemoteDesktopPortal::onOwnerChanged(sd_bus_message*, void* userdata, sd_bus_error*) {
    // A new owner is a new portal that knows nothing of the session, and none is no portal.
    static_cast<RemoteDesktopPortal*>(userdata)->endSession();
    return 0;
}

int RemoteDesktopPortal::onNotified(sd_bus_message* message, void* userdata, sd_bus_error*) {
    if (sd_bus_message_is_method_error(message, nullptr)) {
        static_cast<RemoteDesktopPortal*>(userdata)->endSession();
    }
    return 0;
}

} // namespace kestrio
