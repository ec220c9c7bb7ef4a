/*
 * Reads the keymaps a seat's compositor sends and decides which of them is the user's. The seat
 * listener takes a `wl_keyboard` when the seat gains that capability and releases it when it loses
 * it. The keyboard listener hands each XKB keymap file to `received`, which looks it up among the
 * last few sent, first by file identity and then by bytes, compiles only new ones with
 * `PasteKeymap::fromText`, and passes the entry to `take`. `own` and `hold` set which keymaps
 * `take` must not adopt, and all of this state is shared with other threads under `mutex_`.
 */
#include "SeatKeymap.h"

#include <algorithm>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>

namespace kestrio {

namespace {

// How many distinct keymaps are remembered with their compiled result.
constexpr std::size_t remembered = 4;

// Keymaps larger than this are not read (a complete keymap is some 60 KiB).
constexpr std::uint32_t largestKeymap = 4u << 20;

} // namespace

struct SeatKeymap::Events {
    static void capabilities(void* data, wl_seat* seat, std::uint32_t capabilities) {
        auto& reader = *static_cast<SeatKeymap*>(data);
        const bool keyboard = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
        // Taking a keyboard only while none is held keeps a repeated capabilities event from
        // creating a second `wl_keyboard`.
        if (keyboard && reader.keyboard_ == nullptr) {
            reader.keyboard_ = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(reader.keyboard_, &keyboardListener, &reader);
        } else if (!keyboard && reader.keyboard_ != nullptr) {
            reader.releaseKeyboard();
        }
    }
    static void name(void*, wl_seat*, const char*) {}

    static void keymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
        auto& reader = *static_cast<SeatKeymap*>(data);
        // A keymap in another format, an empty one, or one over 4 MiB (4 << 20 bytes) is not read,
        // but it still counts as a keymap other than the one given.
        if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 && size <= largestKeymap) {
            reader.received(fd, size);
        } else {
            std::lock_guard lock(reader.mutex_);
            reader.otherSinceGiven_ = true;
        }
        // The compositor's descriptor is closed here on both paths; `received` only maps it.
        close(fd);
    }
    static void enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
    static void leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
    static void key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                    std::uint32_t) {}
    static void modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                          std::uint32_t, std::uint32_t) {}
    static void repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

    static constexpr wl_seat_listener seatListener{capabilities, name};
    static constexpr wl_keyboard_listener keyboardListener{keymap, enter,     leave,
                                                           key,    modifiers, repeat};
};

SeatKeymap::~SeatKeymap() {
    releaseKeyboard();
    if (seat_ != nullptr) {
        wl_seat_destroy(seat_);
    }
}

void SeatKeymap::releaseKeyboard() {
    if (keyboard_ == nullptr) {
        return;
    }
    // The release request exists only from a given protocol version, so an older binding can only
    // destroy its proxy.
    if (wl_keyboard_get_version(keyboard_) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
        wl_keyboard_release(keyboard_);
    } else {
        wl_keyboard_destroy(keyboard_);
    }
    keyboard_ = nullptr;
}

void SeatKeymap::attach(wl_seat* seat) {
    seat_ = seat;
    wl_seat_add_listener(seat, &Events::seatListener, this);
}

std::shared_ptr<const PasteKeymap> SeatKeymap::user() const {
    std::lock_guard lock(mutex_);
    return user_;
}

bool SeatKeymap::otherSentSinceOwn() const {
    std::lock_guard lock(mutex_);
    return otherSinceGiven_;
}

void SeatKeymap::own(const std::string& text) {
    std::lock_guard lock(mutex_);
    // The user's own keymap, given to the helper's keyboard, stays the user's: the user's
    // keyboard sends the same bytes when the user types on it again.
    own_ = user_ && user_->text == text ? std::string() : text;
    given_ = text;
    otherSinceGiven_ = false;
    // Remembered entries are marked again against the new texts, so a keymap seen earlier that now
    // equals the given one is neither taken as the user's nor counted as another.
    for (auto& sent : sent_) {
        sent.own = *sent.text == own_;
        sent.given = *sent.text == given_;
    }
}

void SeatKeymap::hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
}

// The caller holds `mutex_`.
void SeatKeymap::take(const Sent& sent) {
    // Once set, the flag stays set until the next `own`, whether or not the entry is usable or is
    // held off.
    otherSinceGiven_ = otherSinceGiven_ || !sent.given;
    // An entry that did not compile or pass the checks, the helper's own keymap, or anything sent
    // while held, leaves `user_` as it was.
    if (!sent.own && sent.keymap && !held_) {
        user_ = sent.keymap;
    }
}

void SeatKeymap::received(int fd, std::uint32_t size) {
    // Runs for every keyboard switch: the same file again costs neither reading nor compiling.
    struct stat file {};
    // When `fstat` fails, `sameFile` matches nothing, and the keymap is found by its bytes
    // instead.
    const bool identified = fstat(fd, &file) == 0;
    const auto sameFile = [&](const Sent& sent) {
        return identified && sent.device == file.st_dev && sent.inode == file.st_ino &&
               sent.size == size;
    };
    {
        std::lock_guard lock(mutex_);
        const auto found = std::find_if(sent_.begin(), sent_.end(), sameFile);
        if (found != sent_.end()) {
            // Moving the hit to the front keeps the list ordered by the most recent send, so the
            // trim at the back drops the least recently sent keymap.
            sent_.splice(sent_.begin(), sent_, found);
            take(sent_.front());
            return;
        }
    }
    std::string text;
    // If mapping fails, `text` stays empty and goes on through the byte match and compiling like
    // any other text.
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped != MAP_FAILED) {
        text.assign(static_cast<const char*>(mapped), size);
        munmap(mapped, size);
    }
    // Trailing NULs are stripped so that the bytes compare equal to texts kept without one; for
    // example, a 5-byte file "abcd\0" becomes "abcd".
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    Sent sent{identified ? static_cast<unsigned long>(file.st_dev) : 0,
              identified ? static_cast<unsigned long>(file.st_ino) : 0,
              size,
              std::make_shared<const std::string>(std::move(text)),
              nullptr,
              false};
    {
        // The lock is released while the file is read, and taken again here. A keymap sent again
        // in a new file reuses its compiled result, and it takes on the new file's identity so
        // that the next send hits the first lookup.
        std::lock_guard lock(mutex_);
        const auto found = std::find_if(sent_.begin(), sent_.end(), [&](const Sent& known) {
            return *known.text == *sent.text;
        });
        if (found != sent_.end()) {
            found->device = sent.device;
            found->inode = sent.inode;
            found->size = size;
            sent_.splice(sent_.begin(), sent_, found);
            take(sent_.front());
            return;
        }
    }
    // Compiling runs outside the lock, so callers of `user()` do not wait on it.
    if (auto keymap = PasteKeymap::fromText(*sent.text)) {
        sent.keymap = std::make_shared<const PasteKeymap>(std::move(*keymap));
    }
    std::lock_guard lock(mutex_);
    // These flags are set under the lock against the current `own_` and `given_`, since `own` may
    // have run while the keymap compiled.
    sent.own = *sent.text == own_;
    sent.given = *sent.text == given_;
    sent_.push_front(std::move(sent));
    // At most `remembered` (4) entries are kept.
    if (sent_.size() > remembered) {
        sent_.pop_back();
    }
    take(sent_.front());
}

} // namespace kestrio
