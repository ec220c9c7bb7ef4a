#include "RemoteDesktopPortal.h"

#include "BusDriver.h"
#include "Linux/PollDeadline.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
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

// The request in progress: its call's answer (the Request's path), then its Response.
struct RemoteDesktopPortal::Awaited {
    std::string expected;
    bool replied = false;
    bool failed = false;
    bool invalidArgument = false;
    std::string path;
    bool received = false;
    Response response;
};

namespace {

bool isFrom(sd_bus_message* message, const std::string& owner) {
    const char* sender = sd_bus_message_get_sender(message);
    return !owner.empty() && sender != nullptr && owner == sender;
}

// Every Request's Response, listened to from the start: a portal may choose another path than
// the documented one, known only once its call is answered, and the library does not hand a
// match a signal it read before the match was in place.
std::string responseMatch() {
    return std::string("type='signal',sender='") + portalName + "',path_namespace='" + portalPath +
           "/request',interface='" + requestInterface + "',member='Response'";
}

} // namespace

// Reads a Response signal from the portal: the code, then the results the keyboard session
// needs. A result of an unexpected type is skipped.
int RemoteDesktopPortal::onResponse(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* portal = static_cast<RemoteDesktopPortal*>(userdata);
    const char* path = sd_bus_message_get_path(message);
    if (portal->awaited_ == nullptr || path == nullptr || !isFrom(message, portal->owner_)) {
        return 0;
    }
    auto& awaited = *portal->awaited_;
    if (awaited.received || (path != awaited.expected && path != awaited.path)) {
        return 0;
    }
    Response& response = awaited.response;
    awaited.received = true;
    std::uint32_t code = 2;
    if (sd_bus_message_read_basic(message, 'u', &code) < 0 ||
        sd_bus_message_enter_container(message, 'a', "{sv}") < 0) {
        response.code = 2;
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
            // The front end hands the session's handle over as a string, although it is a path.
            if (name == "session_handle" && (inner == "o" || inner == "s")) {
                const char* text = nullptr;
                if (sd_bus_message_read_basic(message, inner[0], &text) >= 0 && text) {
                    response.sessionHandle = text;
                    read = true;
                }
            } else if (name == "restore_token" && inner == "s") {
                const char* text = nullptr;
                if (sd_bus_message_read_basic(message, 's', &text) >= 0 && text && *text) {
                    response.restoreToken = text;
                    read = true;
                }
            } else if (name == "devices" && inner == "u") {
                std::uint32_t devices = 0;
                if (sd_bus_message_read_basic(message, 'u', &devices) >= 0) {
                    response.devices = devices;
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
    response.code = code;
    return 0;
}

// The answer to a request's call: the Request object's path, which the portal may have chosen
// otherwise than documented.
int RemoteDesktopPortal::onRequestReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto& awaited = *static_cast<Awaited*>(userdata);
    awaited.replied = true;
    const char* handle = nullptr;
    if (sd_bus_message_is_method_error(message, "org.freedesktop.portal.Error.InvalidArgument")) {
        awaited.invalidArgument = true;
    }
    if (sd_bus_message_is_method_error(message, nullptr) ||
        sd_bus_message_read_basic(message, 'o', &handle) < 0 || handle == nullptr) {
        awaited.failed = true;
        return 0;
    }
    awaited.path = handle;
    return 0;
}

std::unique_ptr<RemoteDesktopPortal>
RemoteDesktopPortal::connect(std::chrono::milliseconds callTimeout, int stopFd,
                             std::function<void()> lost) {
    // A connection of its own, which takes descriptors: the portal hands out the EIS socket.
    const auto address = BusDriver::sessionBusAddress();
    if (!address) {
        return nullptr;
    }
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) {
        return nullptr;
    }
    // Owned from here on: the destructor closes the connection on every way out.
    std::unique_ptr<RemoteDesktopPortal> portal(
        new RemoteDesktopPortal(bus, callTimeout, stopFd, std::move(lost)));
    if (sd_bus_set_address(bus, address->c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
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
    if (sd_bus_add_match_async(bus, &portal->ownerSlot_, ownerMatch.c_str(), &onOwnerChanged,
                               nullptr, portal.get()) < 0 ||
        sd_bus_add_match_async(bus, &portal->responseSlot_, responseMatch().c_str(), &onResponse,
                               nullptr, portal.get()) < 0) {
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
    sd_bus_slot_unref(responseSlot_);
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
        int wait = pollTimeoutUntil(deadline);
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

void RemoteDesktopPortal::noteBroken(int error) {
    if (error == -ECONNRESET || error == -ENOTCONN || error == -EPIPE) {
        broken_ = true;
        endSession();
    }
}

// Sends `call` and waits until `deadline` for its answer, which is returned (an error too);
// none when there was none in time. `answered` tells a method return from anything else.
sd_bus_message* RemoteDesktopPortal::await(sd_bus_message* call, Clock::time_point deadline,
                                           bool* answered) {
    *answered = false;
    struct Pending {
        sd_bus_message* reply = nullptr;
    } pending;
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0 || broken_) {
        return nullptr;
    }
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_call_async(
        bus_, &slot, call,
        [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
            static_cast<Pending*>(userdata)->reply = sd_bus_message_ref(reply);
            return 0;
        },
        &pending, static_cast<std::uint64_t>(left.count()));
    if (r < 0) {
        noteBroken(r);
        return nullptr;
    }
    waitUntil([&pending] { return pending.reply != nullptr; }, deadline);
    sd_bus_slot_unref(slot);
    if (pending.reply == nullptr) {
        return nullptr;
    }
    if (sd_bus_message_is_method_error(pending.reply, SD_BUS_ERROR_NO_REPLY) ||
        sd_bus_message_is_method_error(pending.reply, SD_BUS_ERROR_TIMEOUT)) {
        // Said by the bus or the library on the portal's behalf: no answer from the portal.
        sd_bus_message_unref(pending.reply);
        return nullptr;
    }
    *answered = !sd_bus_message_is_method_error(pending.reply, nullptr);
    return pending.reply;
}

std::optional<std::uint32_t> RemoteDesktopPortal::version(Clock::time_point deadline) {
    if (version_) {
        return version_;
    }
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_, &raw, portalName, portalPath,
                                       "org.freedesktop.DBus.Properties", "Get") < 0) {
        return std::nullopt;
    }
    auto call = own(raw);
    if (sd_bus_message_append(call.get(), "ss", remoteDesktop, "version") < 0) {
        return std::nullopt;
    }
    bool answered = false;
    auto reply = own(await(call.get(), deadline, &answered));
    std::uint32_t value = 0;
    if (!answered || sd_bus_message_read(reply.get(), "v", "u", &value) < 0) {
        return std::nullopt;
    }
    // The peer the bus routed the portal's name to: its signals are the portal's.
    if (const char* sender = sd_bus_message_get_sender(reply.get()); sender && *sender == ':') {
        owner_ = sender;
    }
    version_ = value;
    return value;
}

std::optional<RemoteDesktopPortal::Response> RemoteDesktopPortal::request(
    const std::string& member, const std::function<int(sd_bus_message*)>& arguments,
    const std::string& handleToken, Clock::time_point deadline, bool* invalidArgument) {
    Awaited awaited;
    awaited.expected = std::string(portalPath) + "/request/" + sender_ + "/" + handleToken;
    awaited_ = &awaited;
    sd_bus_slot* callSlot = nullptr;
    const auto finish = [&] {
        sd_bus_slot_unref(callSlot);
        awaited_ = nullptr;
    };
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_, &raw, portalName, portalPath, remoteDesktop,
                                       member.c_str()) < 0) {
        finish();
        return std::nullopt;
    }
    auto call = own(raw);
    const auto quick = std::min(deadline, Clock::now() + callTimeout_);
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(quick - Clock::now());
    int r = arguments(call.get()) < 0 || left.count() <= 0 ? -EINVAL : 0;
    if (r == 0) {
        r = sd_bus_call_async(bus_, &callSlot, call.get(), &onRequestReply, &awaited,
                              static_cast<std::uint64_t>(left.count()));
    }
    if (r < 0) {
        noteBroken(r);
        finish();
        return std::nullopt;
    }
    // A portal that leaves the bus never answers: the wait ends when its name changes owner.
    const std::string owner = owner_;
    const bool replied = waitUntil([&] { return awaited.replied; }, quick);
    if (invalidArgument != nullptr) {
        *invalidArgument = awaited.invalidArgument;
    }
    if (!replied || awaited.failed ||
        !waitUntil([&] { return awaited.received || owner_ != owner; }, deadline) ||
        !awaited.received) {
        // Nobody waits for this request any more: the portal is told so.
        if (!awaited.path.empty() && owner_ == owner) {
            send(awaited.path.c_str(), requestInterface, "Close");
        }
        finish();
        return std::nullopt;
    }
    finish();
    return awaited.response;
}

bool RemoteDesktopPortal::watchSession(const std::string& path) {
    sd_bus_slot_unref(closedSlot_);
    closedSlot_ = nullptr;
    const std::string match = std::string("type='signal',sender='") + portalName + "',path='" +
                              path + "',interface='" + sessionInterface + "',member='Closed'";
    return sd_bus_add_match_async(bus_, &closedSlot_, match.c_str(), &onClosed, nullptr, this) >= 0;
}

// Sends a call that takes no arguments and whose answer nobody waits for.
bool RemoteDesktopPortal::send(const char* path, const char* interface, const char* member) {
    if (broken_) {
        return false;
    }
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_, &raw, portalName, path, interface, member) < 0) {
        return false;
    }
    auto call = own(raw);
    sd_bus_message_set_expect_reply(call.get(), 0);
    const int r = sd_bus_send(bus_, call.get(), nullptr);
    if (r < 0) {
        noteBroken(r);
    }
    return r >= 0;
}

RemoteDesktopPortal::StartResult
RemoteDesktopPortal::start(const std::optional<std::string>& restoreToken,
                           Clock::time_point reachBy, Clock::time_point deadline) {
    closeSession();
    const auto interfaceVersion = version(reachBy);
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
    // From here on the portal may hold a session for this start: every way out that does not
    // keep it closes it.
    session_ = expectedSession;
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
    if (!created || created->code != 0) {
        closeSession();
        return created ? StartResult{Refused{created->code}} : StartResult{Unavailable{}};
    }
    const std::string session = created->sessionHandle.value_or(expectedSession);
    if (session != expectedSession) {
        closeSession();
        if (!watchSession(session)) {
            return Unavailable{};
        }
        session_ = session;
    }

    handleToken = nextToken();
    bool invalid = false;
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
        handleToken, quick, &invalid);
    if (!selected && invalid && restoreToken) {
        closeSession();
        return TokenRejected{}; // the front end checks a restore token's form before all else
    }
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
    if (session_.empty()) {
        return Unavailable{}; // closed while the dialog was up
    }
    if (!started->devices || (*started->devices & keyboardDevice) == 0) {
        closeSession();
        return WithoutKeyboard{};
    }
    return Started{started->restoreToken};
}

RemoteDesktopPortal::KeyAnswer RemoteDesktopPortal::notifyKey(Key key, bool pressed,
                                                              Clock::time_point deadline) {
    if (session_.empty() || broken_) {
        return KeyAnswer::refused;
    }
    sd_bus_message* raw = nullptr;
    const char* member =
        key.kind == Key::Kind::keysym ? "NotifyKeyboardKeysym" : "NotifyKeyboardKeycode";
    if (sd_bus_message_new_method_call(bus_, &raw, portalName, portalPath, remoteDesktop, member) <
        0) {
        return KeyAnswer::refused;
    }
    auto call = own(raw);
    const std::uint32_t state = pressed ? 1 : 0;
    if (sd_bus_message_append(call.get(), "oa{sv}iu", session_.c_str(), 0, key.code, state) < 0) {
        return KeyAnswer::refused;
    }
    bool answered = false;
    auto reply = own(await(call.get(), deadline, &answered));
    if (answered) {
        return KeyAnswer::answered;
    }
    return reply ? KeyAnswer::refused : KeyAnswer::unanswered;
}

int RemoteDesktopPortal::connectToEis(Clock::time_point deadline) {
    if (session_.empty() || broken_) {
        return -1;
    }
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_, &raw, portalName, portalPath, remoteDesktop,
                                       "ConnectToEIS") < 0) {
        return -1;
    }
    auto call = own(raw);
    if (sd_bus_message_append(call.get(), "oa{sv}", session_.c_str(), 0) < 0) {
        return -1;
    }
    bool answered = false;
    auto reply = own(await(call.get(), deadline, &answered));
    int fd = -1;
    if (!answered || sd_bus_message_read(reply.get(), "h", &fd) < 0 || fd < 0) {
        return -1;
    }
    // The reply owns its descriptor.
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

void RemoteDesktopPortal::giveUp(const std::vector<Key>& held) {
    if (session_.empty()) {
        return;
    }
    // A desktop releases a virtual device's keys only when its session closes: each key this
    // session may hold is released, and the session closed, even when the portal is not
    // answering now (it takes them in order when it is back).
    for (auto key = held.rbegin(); key != held.rend() && !broken_; ++key) {
        sd_bus_message* raw = nullptr;
        const char* member =
            key->kind == Key::Kind::keysym ? "NotifyKeyboardKeysym" : "NotifyKeyboardKeycode";
        if (sd_bus_message_new_method_call(bus_, &raw, portalName, portalPath, remoteDesktop,
                                           member) < 0) {
            continue;
        }
        auto call = own(raw);
        sd_bus_message_set_expect_reply(call.get(), 0);
        if (sd_bus_message_append(call.get(), "oa{sv}iu", session_.c_str(), 0, key->code,
                                  std::uint32_t{0}) >= 0) {
            if (const int r = sd_bus_send(bus_, call.get(), nullptr); r < 0) {
                noteBroken(r);
            }
        }
    }
    send(session_.c_str(), sessionInterface, "Close");
    endSession();
}

void RemoteDesktopPortal::closeSession() {
    if (session_.empty()) {
        return;
    }
    send(session_.c_str(), sessionInterface, "Close");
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

int RemoteDesktopPortal::onClosed(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* portal = static_cast<RemoteDesktopPortal*>(userdata);
    if (isFrom(message, portal->owner_)) {
        portal->endSession();
    }
    return 0;
}

int RemoteDesktopPortal::onOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* portal = static_cast<RemoteDesktopPortal*>(userdata);
    const char* sender = sd_bus_message_get_sender(message);
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (sender == nullptr || std::string(sender) != "org.freedesktop.DBus" ||
        sd_bus_message_read(message, "sss", &name, &before, &after) < 0 || after == nullptr) {
        return 0;
    }
    // A new owner is a new portal that knows nothing of the session, and none is no portal.
    portal->owner_ = after;
    portal->version_.reset();
    portal->endSession();
    return 0;
}

} // namespace kestrio
