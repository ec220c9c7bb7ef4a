#include "SeatKeymap.h"

#include <algorithm>
#include <sys/mman.h>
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
        std::string text;
        if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 && size <= largestKeymap) {
            void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (mapped != MAP_FAILED) {
                text.assign(static_cast<const char*>(mapped), size);
                munmap(mapped, size);
            }
        }
        close(fd);
        while (!text.empty() && text.back() == '\0') {
            text.pop_back();
        }
        reader.received(std::move(text));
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

bool SeatKeymap::lastSentIs(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return !lastSent_ || *lastSent_ == text;
}

void SeatKeymap::own(const std::string& text) {
    std::lock_guard lock(mutex_);
    own_ = text;
}

void SeatKeymap::received(std::string text) {
    std::shared_ptr<const PasteKeymap> usable;
    bool known = false;
    {
        std::lock_guard lock(mutex_);
        if (lastSent_ == text) {
            return; // the same bytes again: nothing to compile or take
        }
        lastSent_ = text;
        if (text == own_) {
            return;
        }
        const auto found = std::find_if(compiled_.begin(), compiled_.end(),
                                        [&](const auto& entry) { return entry.first == text; });
        if (found != compiled_.end()) {
            usable = found->second;
            compiled_.splice(compiled_.begin(), compiled_, found);
            known = true;
        }
    }
    if (!known) {
        if (auto keymap = PasteKeymap::fromText(text)) {
            usable = std::make_shared<const PasteKeymap>(std::move(*keymap));
        }
    }
    std::lock_guard lock(mutex_);
    if (!known) {
        compiled_.emplace_front(std::move(text), usable);
        if (compiled_.size() > remembered) {
            compiled_.pop_back();
        }
    }
    if (usable) {
        user_ = std::move(usable);
    }
}

} // namespace kestrio
