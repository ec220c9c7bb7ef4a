#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <systemd/sd-bus.h>
#include <variant>

namespace kestrio {

/// One connection to the session bus that speaks the RemoteDesktop portal's protocol for a
/// keyboard session: the desktop's org.freedesktop.portal.Desktop at
/// /org/freedesktop/portal/desktop, with its Request objects (subscribed to before each call)
/// and its Session object. It holds at most one session at a time. Like every sd-bus object it
/// is used by one thread only; every call has a deadline, and every wait ends when the stop
/// descriptor given at connection becomes readable.
class RemoteDesktopPortal {
public:
    using Clock = std::chrono::steady_clock;

    /// The desktop gave a keyboard session; `restoreToken` restores it later, once.
    struct Started {
        std::optional<std::string> restoreToken;
        bool operator==(const Started&) const = default;
    };
    /// The user (1) or the desktop (2) said no, or the session came without the keyboard.
    struct Refused {
        std::uint32_t response = 2;
        bool operator==(const Refused&) const = default;
    };
    /// No portal on the bus, a failed call, no answer in time, or the wait was stopped.
    struct Unavailable {
        bool operator==(const Unavailable&) const = default;
    };
    /// The portal's interface is older than version 2 and cannot keep a grant.
    struct Unsupported {
        bool operator==(const Unsupported&) const = default;
    };
    using StartResult = std::variant<Started, Refused, Unavailable, Unsupported>;

    /// The first interface version whose sessions persist.
    static constexpr std::uint32_t persistentVersion = 2;

    /// Connects to the session bus (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus) within
    /// `callTimeout`. `lost` is called, on this object's thread, when the live session ends:
    /// the desktop closed it, a keystroke was turned down, the portal left the bus or the
    /// connection broke. None when the bus cannot be reached in time.
    static std::unique_ptr<RemoteDesktopPortal> connect(std::chrono::milliseconds callTimeout,
                                                        int stopFd, std::function<void()> lost);

    ~RemoteDesktopPortal();
    RemoteDesktopPortal(const RemoteDesktopPortal&) = delete;
    RemoteDesktopPortal& operator=(const RemoteDesktopPortal&) = delete;

    /// The portal's interface version; none when it does not answer.
    std::optional<std::uint32_t> version();

    /// Starts a keyboard session that persists until revoked, restoring the one of
    /// `restoreToken` when given: CreateSession, SelectDevices, Start, each answered by its
    /// Request's Response. The desktop may show its dialog; the answer is awaited until
    /// `deadline`, after which the request is closed. A session that was live is closed first.
    StartResult start(const std::optional<std::string>& restoreToken, Clock::time_point deadline);

    bool hasSession() const { return !session_.empty(); }

    /// Sends one keysym press or release on the live session; false when there is none or the
    /// message cannot be queued. The answer comes later; a refusal ends the session.
    bool notifyKeysym(std::int32_t keysym, bool pressed);

    /// Closes the live session, if any, without waiting.
    void closeSession();

    /// Handles what the bus has delivered; false once the connection is broken.
    bool process();
    /// What to poll the connection's descriptor for, and until when (milliseconds, -1 none).
    int fd() const;
    short events() const;
    int timeoutMs() const;
    bool broken() const { return broken_; }

private:
    struct Response;
    RemoteDesktopPortal(sd_bus* bus, std::chrono::milliseconds callTimeout, int stopFd,
                        std::function<void()> lost);

    std::optional<Response> request(const std::string& member,
                                    const std::function<int(sd_bus_message*)>& arguments,
                                    const std::string& handleToken, Clock::time_point deadline);
    bool waitUntil(const std::function<bool()>& done, Clock::time_point deadline);
    bool watchSession(const std::string& path);
    void endSession();
    std::string nextToken();

    static int onClosed(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int onOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int onNotified(sd_bus_message* message, void* userdata, sd_bus_error* error);

    sd_bus* bus_ = nullptr;
    std::chrono::milliseconds callTimeout_;
    int stopFd_;
    std::function<void()> lost_;
    std::string sender_; // the unique name as a path element
    std::string session_;
    sd_bus_slot* closedSlot_ = nullptr;
    sd_bus_slot* ownerSlot_ = nullptr;
    std::uint64_t counter_ = 0;
    bool broken_ = false;
};

} // namespace kestrio
