#pragma once

#include "PasteKeymap.h"

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct wl_seat;
struct wl_keyboard;

namespace kestrio {

/// The keymap of the keyboard the user types on, as one seat's compositor tells every client:
/// it sends the keymap of the keyboard in use whenever that keyboard, or its keymap, changes.
/// Reads the seat's `wl_keyboard` (taken again whenever the seat gains a keyboard) for as long as
/// it lives; its listeners run on the thread that dispatches the connection's events.
///
/// Keymaps the helper gave keyboards of its own are never taken for the user's, nor are keymaps
/// no toolkit can type the chord with (another program's virtual keyboard with a few keys, say):
/// the user's keymap is the last one sent that is neither. A keymap is compiled only when its
/// bytes are new (the last few are remembered, so switching between keyboards compiles nothing).
class SeatKeymap {
public:
    SeatKeymap() = default;
    ~SeatKeymap();
    SeatKeymap(const SeatKeymap&) = delete;
    SeatKeymap& operator=(const SeatKeymap&) = delete;

    /// Takes the seat (bound at version 1 to 5) and reads its keyboard from now on; call it on the
    /// dispatching thread, as the seat is bound, so that its first events are not missed. The seat
    /// is destroyed with this reader.
    void attach(wl_seat* seat);

    /// The user's keymap; none while none has been sent.
    std::shared_ptr<const PasteKeymap> user() const;

    /// A keymap the helper gives a keyboard of its own; the user's keymap given so stays the
    /// user's, as the same bytes sent again may come from the user's keyboard.
    void own(const std::string& text);

    /// Whether the compositor sent any other keymap than the one the helper gave last since it
    /// gave it: a compositor that replaces keyboards' keymaps (sway, when its keyboard settings
    /// change or it reloads them) replaces the helper's keyboard's too, and says so only through
    /// the keymap of whichever keyboard is in use.
    bool otherSentSinceOwn() const;

    /// While held, keymaps sent are not taken for the user's: the compositor sends those of a
    /// keyboard the helper has just made (a compositor may give it one of its own choosing) when
    /// it moves the seat to it. Held from the dispatching thread, let go by anyone.
    void hold(bool held);

    /// The events of the seat and its keyboard.
    struct Events;

private:
    // A keymap the compositor sent, by the file it came in (a compositor sends one keyboard's
    // keymap in the same file each time) and by its bytes, with what compiling it gave.
    struct Sent {
        unsigned long device = 0, inode = 0;
        std::uint32_t size = 0;
        std::shared_ptr<const std::string> text;
        std::shared_ptr<const PasteKeymap> keymap; // none: not usable
        bool own = false;
        bool given = false; // the keymap the helper gave last
    };

    void received(int fd, std::uint32_t size);
    void take(const Sent& sent);
    void releaseKeyboard();

    wl_seat* seat_ = nullptr;
    wl_keyboard* keyboard_ = nullptr;
    mutable std::mutex mutex_; // guards the members below
    std::string own_;
    std::string given_;
    bool otherSinceGiven_ = false;
    std::shared_ptr<const PasteKeymap> user_;
    bool held_ = false;
    // Keymaps sent lately, the last first.
    std::list<Sent> sent_;
};

} // namespace kestrio
