// EiKeyboard with libei, as a module of the bundle (libKestrioHelperEi.so), built where libei is
// found: the helper loads it when the desktop's portal hands out an EIS connection.
#include "Linux/Ei/EiKeyboard.h"
#include "Linux/PollDeadline.h"
#include "Linux/Wayland/PasteKeymap.h"

#include <algorithm>
#include <libei.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace kestrio {
namespace {

using Clock = EiKeyboard::Clock;

// The keymap of an announced XKB keymap, when the chord can be typed with it.
std::optional<PasteKeymap> keymapOf(ei_device* device) {
    ei_keymap* keymap = ei_device_keyboard_get_keymap(device);
    if (keymap == nullptr || ei_keymap_get_type(keymap) != EI_KEYMAP_TYPE_XKB) {
        return std::nullopt;
    }
    const std::size_t size = ei_keymap_get_size(keymap);
    const int fd = ei_keymap_get_fd(keymap);
    if (fd < 0 || size == 0 || size > 16 * 1024 * 1024) {
        return std::nullopt;
    }
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
        return std::nullopt;
    }
    auto compiled = PasteKeymap::fromText(std::string_view(static_cast<const char*>(mapped), size));
    munmap(mapped, size);
    return compiled;
}

class LibeiKeyboard final : public EiKeyboard {
public:
    LibeiKeyboard(ei* context, int stopFd) : ei_(context), stopFd_(stopFd) {}
    ~LibeiKeyboard() override {
        if (device_ != nullptr) {
            if (emulating_) {
                ei_device_stop_emulating(device_);
            }
            ei_device_unref(device_);
        }
        ei_disconnect(ei_);
        ei_unref(ei_);
    }
    LibeiKeyboard(const LibeiKeyboard&) = delete;
    LibeiKeyboard& operator=(const LibeiKeyboard&) = delete;

    /// Waits for the keyboard device, resumed, until the deadline.
    bool await(Clock::time_point deadline) {
        while (!(emulating_ && device_ != nullptr)) {
            if (lost_ || !wait(deadline)) {
                return false;
            }
        }
        return true;
    }

    std::optional<PasteKeys> keys() const override {
        if (!keymap_) {
            return std::nullopt;
        }
        return PasteKeys{keymap_->controlKey, keymap_->vKey, keymap_->shiftKey, keymap_->insertKey};
    }

    Typed type(const std::vector<KeyEvent>& keys, Clock::time_point deadline) override {
        if (!process()) {
            return Typed::lost;
        }
        if (const auto answer = ping(deadline); answer != Typed::taken) {
            return answer;
        }
        if (!emulating_) {
            return Typed::lost;
        }
        for (const auto& key : keys) {
            ei_device_keyboard_key(device_, key.code, key.pressed);
            ei_device_frame(device_, ei_now(ei_));
        }
        return ping(deadline);
    }

    bool process() override {
        ei_dispatch(ei_);
        handleEvents();
        return !lost_ && emulating_;
    }

    int fd() const override { return ei_get_fd(ei_); }

private:
    // Waits once for the connection (or the stop descriptor) until the deadline and handles what
    // came; false when the deadline passed or the wait was stopped.
    bool wait(Clock::time_point deadline) {
        pollfd fds[2] = {{ei_get_fd(ei_), POLLIN, 0}, {stopFd_, POLLIN, 0}};
        const int ready = poll(fds, stopFd_ >= 0 ? 2 : 1, pollTimeoutUntil(deadline));
        if (ready <= 0 || (stopFd_ >= 0 && fds[1].revents != 0)) {
            return false;
        }
        ei_dispatch(ei_);
        handleEvents();
        return true;
    }

    // A ping, and its answer awaited until the deadline. libei makes up an answer for a ping
    // in flight when the connection breaks, just before it reports the disconnection: an answer
    // counts only while the connection lasts.
    Typed ping(Clock::time_point deadline) {
        struct ei_ping* request = ei_new_ping(ei_);
        if (request == nullptr) {
            return Typed::lost;
        }
        awaited_ = ei_ping_get_id(request);
        answered_ = false;
        ei_ping(request);
        ei_ping_unref(request);
        while (!answered_ && !lost_) {
            if (!wait(deadline)) {
                return Typed::unanswered;
            }
        }
        return lost_ ? Typed::lost : Typed::taken;
    }

    void handleEvents() {
        while (ei_event* event = ei_get_event(ei_)) {
            switch (ei_event_get_type(event)) {
            case EI_EVENT_SEAT_ADDED:
                if (!bound_) {
                    bound_ = true;
                    ei_seat_bind_capabilities(ei_event_get_seat(event), EI_DEVICE_CAP_KEYBOARD,
                                              nullptr);
                }
                break;
            case EI_EVENT_DEVICE_ADDED:
                if (ei_device* device = ei_event_get_device(event);
                    device_ == nullptr &&
                    ei_device_has_capability(device, EI_DEVICE_CAP_KEYBOARD)) {
                    device_ = ei_device_ref(device);
                    keymap_ = keymapOf(device);
                }
                break;
            case EI_EVENT_DEVICE_RESUMED:
                if (ei_event_get_device(event) == device_ && !emulating_) {
                    ei_device_start_emulating(device_, ++sequence_);
                    emulating_ = true;
                }
                break;
            case EI_EVENT_DEVICE_PAUSED:
                if (ei_event_get_device(event) == device_ && emulating_) {
                    ei_device_stop_emulating(device_);
                    emulating_ = false;
                }
                break;
            case EI_EVENT_DEVICE_REMOVED:
                if (ei_event_get_device(event) == device_) {
                    ei_device_unref(device_);
                    device_ = nullptr;
                    emulating_ = false;
                    lost_ = true;
                }
                break;
            case EI_EVENT_PONG:
                if (ei_ping_get_id(ei_event_pong_get_ping(event)) == awaited_) {
                    answered_ = true;
                    // A made-up answer comes right before the disconnection: look at what follows.
                    ei_dispatch(ei_);
                    if (ei_event* next = ei_peek_event(ei_)) {
                        if (ei_event_get_type(next) == EI_EVENT_DISCONNECT) {
                            lost_ = true;
                        }
                        ei_event_unref(next);
                    }
                }
                break;
            case EI_EVENT_DISCONNECT:
                lost_ = true;
                break;
            default:
                break;
            }
            ei_event_unref(event);
        }
    }

    ei* ei_;
    int stopFd_;
    ei_device* device_ = nullptr;
    std::optional<PasteKeymap> keymap_;
    std::uint32_t sequence_ = 0;
    std::uint64_t awaited_ = 0;
    bool answered_ = false;
    bool bound_ = false;
    bool emulating_ = false;
    bool lost_ = false;
};

} // namespace
} // namespace kestrio

extern "C" __attribute__((visibility("default"))) kestrio::EiKeyboard*
kestrio_open_ei_keyboard(int fd, long long deadlineNs, int stopFd) {
    using namespace kestrio;
    try {
        ei* context = ei_new_sender(nullptr);
        if (context == nullptr) {
            close(fd);
            return nullptr;
        }
        ei_configure_name(context, "Kestrio Helper");
        // The context owns the descriptor from here on, also when the setup fails.
        if (ei_setup_backend_fd(context, fd) != 0) {
            ei_unref(context);
            return nullptr;
        }
        auto keyboard = std::make_unique<LibeiKeyboard>(context, stopFd);
        const Clock::time_point deadline{std::chrono::nanoseconds(deadlineNs)};
        if (!keyboard->await(deadline)) {
            return nullptr;
        }
        return keyboard.release();
    } catch (...) {
        return nullptr;
    }
}
