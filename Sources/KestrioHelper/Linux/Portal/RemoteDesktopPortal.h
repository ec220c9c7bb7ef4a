#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <systemd/sd-bus.h>
#include <variant>
#include <vector>

namespace kestrio {

/// One connection to the session bus that speaks the RemoteDesktop portal's protocol for a
/// keyboard session: the desktop's org.freedesktop.portal.Desktop at
/// /org/freedesktop/portal/desktop, with its Request objects (subscribed to before each call)
/// and its Session object. It holds at most one session at a time. Like every sd-bus object it
/// is used by one thread only; every call has a deadline, and every wait ends when the stop
/// descriptor given at connection becomes readable.
///
/// Signals count only from the peer that owns the portal's name now (the bus is asked, and its
/// changes followed): a Response or Closed from anyone else is ignored.
class RemoteDesktopPortal {
public:
    using Clock = std::chrono::steady_clock;

    /// The desktop gave a keyboard session; `restoreToken` restores it later (none when the
    /// desktop does not keep the grant).
    struct Started {
        std::optional<std::string> restoreToken;
        bool operator==(const Started&) const = default;
    };
    /// The user (1) or the desktop (2) said no.
    struct Refused {
        std::uint32_t response = 2;
        bool operator==(const Refused&) const = default;
    };
    /// The desktop granted a session, but not the keyboard.
    struct WithoutKeyboard {
        bool operator==(const WithoutKeyboard&) const = default;
    };
    /// No portal on the bus, a failed call, no answer in time, or the wait was stopped.
    struct Unavailable {
        bool operator==(const Unavailable&) const = default;
    };
    /// The portal refused the restore token itself (an invalid argument): it never restores.
    struct TokenRejected {
        bool operator==(const TokenRejected&) const = default;
    };
    /// The portal's interface is older than version 2 and cannot keep a grant.
    struct Unsupported {
        bool operator==(const Unsupported&) const = default;
    };
    using StartResult =
        std::variant<Started, Refused, WithoutKeyboard, Unavailable, Unsupported, TokenRejected>;

    /// One key of the keyboard as the portal takes it: a keysym (the desktop finds a key that
    /// makes it) or an evdev key code.
    struct Key {
        enum class Kind { keysym, keycode };
        Kind kind = Kind::keysym;
        std::int32_t code = 0;
        bool operator==(const Key&) const = default;
    };

    /// What became of one key call.
    enum class KeyAnswer {
        answered,   // the portal took it
        refused,    // the portal answered with an error, or there is no session
        unanswered, // no answer by the deadline (or the wait was stopped)
    };

    /// The first interface version whose sessions persist.
    static constexpr std::uint32_t persistentVersion = 2;

    /// Connects to the session bus (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus) within
    /// `callTimeout`. `lost` is called, on this object's thread, when the live session ends
    /// other than by closeSession(): the desktop closed it, a key call went wrong, the portal
    /// left the bus or the connection broke. None when the bus cannot be reached in time.
    static std::unique_ptr<RemoteDesktopPortal> connect(std::chrono::milliseconds callTimeout,
                                                        int stopFd, std::function<void()> lost);

    ~RemoteDesktopPortal();
    RemoteDesktopPortal(const RemoteDesktopPortal&) = delete;
    RemoteDesktopPortal& operator=(const RemoteDesktopPortal&) = delete;

    /// The portal's interface version, asked once per portal owner; none when it does not
    /// answer by `deadline` (a portal the bus is still starting may take seconds).
    std::optional<std::uint32_t> version(Clock::time_point deadline);

    /// Starts a keyboard session that persists until revoked, restoring the one of
    /// `restoreToken` when given: CreateSession, SelectDevices, Start, each answered by its
    /// Request's Response. The portal's first answer is awaited until `reachBy`, the quick steps
    /// for twice the call timeout, and the Start (the desktop may show its dialog) until
    /// `deadline`, or until the portal leaves the bus; a request given up is closed, and so is a
    /// session begun. A session that was live is closed first.
    StartResult start(const std::optional<std::string>& restoreToken, Clock::time_point reachBy,
                      Clock::time_point deadline);

    bool hasSession() const { return !session_.empty(); }

    /// Sends one key press or release on the live session and waits for the portal's answer
    /// until `deadline`. A portal's front end does not keep the order of calls in flight, so
    /// the next key may be sent only once this one is answered.
    KeyAnswer notifyKey(Key key, bool pressed, Clock::time_point deadline);

    /// Asks for a connection to the desktop's EIS server for the live session (ConnectToEIS,
    /// once per session), answered by `deadline`; the descriptor, which the caller owns, or -1
    /// where the portal offers none.
    int connectToEis(Clock::time_point deadline);

    /// Gives up the live session: releases `held` (in reverse order, without waiting), closes
    /// it with Session.Close and reports it lost.
    void giveUp(const std::vector<Key>& held);

    /// Closes the live session, if any, without waiting; nothing is reported lost.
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
    struct Awaited;
    RemoteDesktopPortal(sd_bus* bus, std::chrono::milliseconds callTimeout, int stopFd,
                        std::function<void()> lost);

    // The request's Response; none when it failed (`invalidArgument`, when given, tells whether
    // the portal refused the call's arguments) or was not answered by `deadline`.
    std::optional<Response> request(const std::string& member,
                                    const std::function<int(sd_bus_message*)>& arguments,
                                    const std::string& handleToken, Clock::time_point deadline,
                                    bool* invalidArgument = nullptr);
    sd_bus_message* await(sd_bus_message* call, Clock::time_point deadline, bool* answered);
    bool waitUntil(const std::function<bool()>& done, Clock::time_point deadline);
    bool watchSession(const std::string& path);
    bool send(const char* path, const char* interface, const char* member);
    void endSession();
    std::string nextToken();
    void noteBroken(int error);

    static int onClosed(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int onOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int onResponse(sd_bus_message* message, void* userdata, sd_bus_error* error);
    static int onRequestReply(sd_bus_message* message, void* userdata, sd_bus_error* error);

    sd_bus* bus_ = nullptr;
    std::chrono::milliseconds callTimeout_;
    int stopFd_;
    std::function<void()> lost_;
    std::string sender_; // the unique name as a path element
    // The unique name that owns the portal's name, once known; empty while none does.
    std::string owner_;
    std::optional<std::uint32_t> version_;
    std::string session_;
    sd_bus_slot* closedSlot_ = nullptr;
    sd_bus_slot* ownerSlot_ = nullptr;
    sd_bus_slot* responseSlot_ = nullptr;
    // The request being waited for, if any.
    Awaited* awaited_ = nullptr;
    std::uint64_t counter_ = 0;
    bool broken_ = false;
};

} // namespace kestrio
