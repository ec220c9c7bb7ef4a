#pragma once

#include "Linux/PasteKeys.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kestrio {

/// A keyboard device on the desktop's EIS server (the connection the RemoteDesktop portal hands
/// out with ConnectToEIS), on which the helper is the sender. Every key goes in a frame of its
/// own, in order, on one stream to the compositor, and the server's answer to a ping says that it
/// has processed everything sent before it. Used by one thread only; every wait has a deadline
/// and ends when the stop descriptor given at opening becomes readable.
class EiKeyboard {
public:
    using Clock = std::chrono::steady_clock;

    /// One key as the device takes it: an evdev key code, pressed or released.
    struct KeyEvent {
        std::uint32_t code = 0;
        bool pressed = false;
        bool operator==(const KeyEvent&) const = default;
    };

    enum class Typed {
        taken,      // the server answered a ping sent before the keys and one sent after them
        unanswered, // a ping got no answer by the deadline (or the wait was stopped)
        lost,       // the connection is gone, or the device with it
    };

    virtual ~EiKeyboard() = default;

    /// The keys of Control and "v" in the keymap the server announced for the device; none when
    /// it announced none the chord can be typed with.
    virtual std::optional<PasteKeys> keys() const = 0;

    /// Asks the server for a ping before `keys` are sent (a server that does not answer gets no
    /// key: it would type them whenever it resumes), sends them, then pings again, each answer
    /// awaited until `deadline`.
    virtual Typed type(const std::vector<KeyEvent>& keys, Clock::time_point deadline) = 0;

    /// Handles what the server sent meanwhile, without waiting; false once the connection or its
    /// keyboard is gone.
    virtual bool process() = 0;
    /// The connection's descriptor, to poll for input.
    virtual int fd() const = 0;
};

/// Makes a keyboard of the EIS connection `fd` (taken over, closed in any case), waiting until
/// the server has given the keyboard device and it may be used, at most until the deadline or
/// until `stopFd` becomes readable; none when it could not be had.
using EiKeyboardOpener = std::function<std::unique_ptr<EiKeyboard>(
    int fd, EiKeyboard::Clock::time_point deadline, int stopFd)>;

} // namespace kestrio

/// The entry of the module that implements EiKeyboard with libei.
extern "C" {
using KestrioOpenEiKeyboard = kestrio::EiKeyboard* (*)(int fd, long long deadlineNs, int stopFd);
}
