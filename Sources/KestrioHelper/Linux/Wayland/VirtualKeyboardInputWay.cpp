#include "VirtualKeyboardInputWay.h"

#include "Linux/BoundedMutex.h"
#include "PasteKeymap.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

namespace kestrio {

namespace {

using Clock = std::chrono::steady_clock;

// One compositor connection with the helper's virtual keyboard on it.
struct Link {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    // The seat's keyboard as a client sees it: the compositor sends every client the keymap of
    // the keyboard in use whenever that keyboard, or its keymap, changes.
    wl_keyboard* seatKeyboard = nullptr;
    const std::string* ownKeymap = nullptr;
    // The keyboard in use is the helper's and has the helper's keymap: nothing the compositor
    // said since contradicts it.
    bool ownKeymapInUse = false;

    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() {
        if (seatKeyboard != nullptr) {
            wl_keyboard_destroy(seatKeyboard);
        }
        if (keyboard != nullptr) {
            zwp_virtual_keyboard_v1_destroy(keyboard);
        }
        if (manager != nullptr) {
            zwp_virtual_keyboard_manager_v1_destroy(manager);
        }
        if (seat != nullptr) {
            wl_seat_destroy(seat);
        }
        if (registry != nullptr) {
            wl_registry_destroy(registry);
        }
        if (display != nullptr) {
            wl_display_disconnect(display); // closes the socket; never waits
        }
    }
    bool broken() const { return wl_display_get_error(display) != 0; }
};

void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
            std::uint32_t) {
    auto& link = *static_cast<Link*>(data);
    if (link.seat == nullptr && std::strcmp(interface, wl_seat_interface.name) == 0) {
        link.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (link.manager == nullptr &&
               std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        link.manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
}
void globalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener registryListener{global, globalRemove};

void keymapInUse(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
    auto& link = *static_cast<Link*>(data);
    link.ownKeymapInUse = false;
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size == link.ownKeymap->size() + 1) {
        void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (text != MAP_FAILED) {
            link.ownKeymapInUse = std::memcmp(text, link.ownKeymap->c_str(), size) == 0;
            munmap(text, size);
        }
    }
    close(fd);
}
void enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
               std::uint32_t) {}
void repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener seatKeyboardListener{keymapInUse, enter, leave, key, modifiers, repeat};

void syncDone(void* data, wl_callback*, std::uint32_t) {
    *static_cast<bool*>(data) = true;
}
const wl_callback_listener syncListener{syncDone};

enum class Trip { answered, late, broken };

// One round trip: the compositor has handled every request before it. Waits at most until the
// deadline: the socket is polled, never read without a bound.
Trip roundTrip(wl_display* display, Clock::time_point deadline) {
    bool done = false;
    wl_callback* callback = wl_display_sync(display);
    if (callback == nullptr) {
        return Trip::broken;
    }
    wl_callback_add_listener(callback, &syncListener, &done);
    Trip trip = Trip::answered;
    while (!done) {
        if (wl_display_dispatch_pending(display) < 0) {
            trip = Trip::broken;
            break;
        }
        if (done) {
            break;
        }
        if (wl_display_prepare_read(display) != 0) {
            continue; // events came in meanwhile: dispatch them first
        }
        const int flushed = wl_display_flush(display);
        if (flushed < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            trip = Trip::broken;
            break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            wl_display_cancel_read(display);
            trip = Trip::late;
            break;
        }
        pollfd fd{wl_display_get_fd(display),
                  static_cast<short>(POLLIN | (flushed < 0 ? POLLOUT : 0)), 0};
        if (poll(&fd, 1, static_cast<int>(left.count())) > 0 && (fd.revents & ~POLLOUT) != 0) {
            if (wl_display_read_events(display) < 0) {
                trip = Trip::broken;
                break;
            }
        } else {
            wl_display_cancel_read(display);
        }
    }
    wl_callback_destroy(callback);
    return trip;
}

// Takes in what the compositor has sent so far, without waiting.
bool readPending(wl_display* display) {
    while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0) {
            return false;
        }
    }
    pollfd fd{wl_display_get_fd(display), POLLIN, 0};
    if (poll(&fd, 1, 0) > 0) {
        if (wl_display_read_events(display) < 0) {
            return false;
        }
    } else {
        wl_display_cancel_read(display);
    }
    return wl_display_dispatch_pending(display) >= 0;
}

// A file holding the keymap text with its terminating NUL, as the protocol wants it.
int writeKeymapFile(const std::string& text) {
    const int fd = memfd_create("kestrio-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return -1;
    }
    std::size_t written = 0;
    while (written <= text.size()) {
        const ssize_t n = write(fd, text.c_str() + written, text.size() + 1 - written);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        written += static_cast<std::size_t>(n);
    }
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

// Agent mode writes nothing: the library's own messages about a broken connection are dropped.
void quiet(const char*, va_list) {}

// What one attempt to reach the compositor found.
struct Reached {
    enum class Kind { absent, silent, withoutKeyboard, withKeyboard } kind = Kind::absent;
    std::unique_ptr<Link> link;
};

// The keymap as the keyboard's protocol takes it: a file and its size.
struct KeymapFile {
    int fd = -1;
    std::uint32_t size = 0;
};

void sendKeymap(zwp_virtual_keyboard_v1* keyboard, const KeymapFile& file) {
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, file.fd, file.size);
}

Reached reach(const std::string& text, const KeymapFile& keymap, Clock::time_point deadline) {
    using Kind = Reached::Kind;
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (name == nullptr || *name == '\0') {
        return {};
    }
    wl_log_set_handler_client(quiet);
    auto link = std::make_unique<Link>();
    link->display = wl_display_connect(nullptr);
    if (link->display == nullptr) {
        return {};
    }
    link->registry = wl_display_get_registry(link->display);
    wl_registry_add_listener(link->registry, &registryListener, link.get());
    if (roundTrip(link->display, deadline) != Trip::answered) {
        return {Kind::silent, nullptr};
    }
    if (link->seat == nullptr || link->manager == nullptr) {
        return {Kind::withoutKeyboard, nullptr};
    }
    link->keyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(link->manager, link->seat);
    sendKeymap(link->keyboard, keymap);
    switch (roundTrip(link->display, deadline)) {
    case Trip::answered:
        // The seat has a keyboard now: the helper's own.
        link->ownKeymap = &text;
        link->seatKeyboard = wl_seat_get_keyboard(link->seat);
        wl_keyboard_add_listener(link->seatKeyboard, &seatKeyboardListener, link.get());
        return {Kind::withKeyboard, std::move(link)};
    case Trip::late:
        return {Kind::silent, nullptr};
    case Trip::broken:
        break;
    }
    // A compositor that refuses this client its keyboard offers no way in to it.
    const wl_interface* interface = nullptr;
    const auto code = wl_display_get_protocol_error(link->display, &interface, nullptr);
    if (interface == &zwp_virtual_keyboard_manager_v1_interface &&
        code == ZWP_VIRTUAL_KEYBOARD_MANAGER_V1_ERROR_UNAUTHORIZED) {
        return {Kind::withoutKeyboard, nullptr};
    }
    return {Kind::silent, nullptr};
}

std::uint32_t milliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

} // namespace

struct VirtualKeyboardInputWay::State {
    PasteKeymap keymap;
    KeymapFile keymapFile;
    std::chrono::milliseconds bound{};
    BoundedMutex chord; // one chord at a time
    BoundedMutex io;    // guards the link
    std::unique_ptr<Link> link;

    // The live link, made again if it broke; none when the compositor does not answer in time
    // or no longer offers the keyboard. The caller holds `io`.
    Link* live(Clock::time_point deadline) {
        if (link && !link->broken()) {
            return link.get();
        }
        link = reach(keymap.text, keymapFile, deadline).link;
        return link.get();
    }

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (keymapFile.fd >= 0) {
            close(keymapFile.fd);
        }
    }
};

namespace {

// One chord: its whole exchange with the compositor shares one deadline.
struct VSource {
    std::shared_ptr<VirtualKeyboardInputWay::State> state;
    std::unique_lock<BoundedMutex> chord;
    Clock::time_point deadline;
    bool unreachable = false;
    // The key-down was written: its key-up gets a bound of its own, so that no key stays down.
    bool pressed = false;
};

struct VEvent {
    std::shared_ptr<VSource> source;
    bool down = false;
    std::uint64_t flags = 0;
};

} // namespace

CompositorProbe VirtualKeyboardInputWay::open(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (name == nullptr || *name == '\0') {
        return compositor::Absent{};
    }
    // Without its keymap the keyboard cannot be made: nothing this compositor offers is usable.
    auto keymap = PasteKeymap::make();
    if (!keymap) {
        return compositor::Answering{};
    }
    auto state = std::make_shared<State>();
    state->keymap = std::move(*keymap);
    state->keymapFile = {writeKeymapFile(state->keymap.text),
                         static_cast<std::uint32_t>(state->keymap.text.size() + 1)};
    state->bound = bound;
    if (state->keymapFile.fd < 0) {
        return compositor::Answering{};
    }
    auto reached = reach(state->keymap.text, state->keymapFile, deadline);
    switch (reached.kind) {
    case Reached::Kind::absent:
        return compositor::Absent{};
    case Reached::Kind::silent:
        return compositor::Silent{};
    case Reached::Kind::withoutKeyboard:
        return compositor::Answering{};
    case Reached::Kind::withKeyboard:
        break;
    }
    state->link = std::move(reached.link);
    return compositor::Answering{
        std::unique_ptr<HelperInputWay>(new VirtualKeyboardInputWay(std::move(state)))};
}

VirtualKeyboardInputWay::VirtualKeyboardInputWay(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

VirtualKeyboardInputWay::~VirtualKeyboardInputWay() = default;

HelperKeyEvents::Source VirtualKeyboardInputWay::createSource(int) {
    auto source = std::make_shared<VSource>();
    source->state = state_;
    source->deadline = Clock::now() + state_->bound;
    source->chord = std::unique_lock(state_->chord, std::defer_lock);
    if (!source->chord.try_lock_until(source->deadline)) {
        return nullptr;
    }
    return source;
}

HelperKeyEvents::Event VirtualKeyboardInputWay::createKeyboardEvent(const Source& source,
                                                                    std::uint16_t keyCode,
                                                                    bool keyDown) {
    if (!source || keyCode != vKey) {
        return nullptr;
    }
    return std::make_shared<VEvent>(VEvent{std::static_pointer_cast<VSource>(source), keyDown, 0});
}

void VirtualKeyboardInputWay::setFlags(const Event& event, std::uint64_t flags) {
    std::static_pointer_cast<VEvent>(event)->flags = flags;
}

bool VirtualKeyboardInputWay::delivered(const Source& source) {
    return !std::static_pointer_cast<VSource>(source)->unreachable;
}

void VirtualKeyboardInputWay::post(int, const Event& event) {
    const auto key = std::static_pointer_cast<VEvent>(event);
    VSource& source = *key->source;
    State& state = *source.state;
    const auto deadline = !key->down && source.pressed
                              ? std::max(source.deadline, Clock::now() + state.bound)
                              : source.deadline;
    std::unique_lock io(state.io, std::defer_lock);
    if (source.unreachable || !io.try_lock_until(deadline)) {
        source.unreachable = true;
        return;
    }
    Link* link = state.live(deadline);
    if (link == nullptr) {
        source.unreachable = true;
        return;
    }
    const bool command = (key->flags & commandFlag) != 0;
    const std::uint32_t time = milliseconds();
    zwp_virtual_keyboard_v1* keyboard = link->keyboard;
    const auto pressed = WL_KEYBOARD_KEY_STATE_PRESSED;
    const auto released = WL_KEYBOARD_KEY_STATE_RELEASED;
    // The modifier state is replaced, never added to: Control alone, or nothing.
    if (key->down) {
        // The chord's keys mean what the helper's keymap says only with that keymap in place.
        // The compositor may have given the keyboard another one meanwhile (sway does when its
        // keyboard settings change), unseen while another keyboard was in use: unless the
        // keyboard in use is known to be the helper's with its own keymap, it is given again.
        if (!readPending(link->display) || !link->ownKeymapInUse) {
            sendKeymap(keyboard, state.keymapFile);
        }
        if (command) {
            zwp_virtual_keyboard_v1_key(keyboard, time, state.keymap.controlKey, pressed);
        }
        zwp_virtual_keyboard_v1_modifiers(keyboard, command ? state.keymap.controlMask : 0, 0, 0,
                                          0);
        zwp_virtual_keyboard_v1_key(keyboard, time, state.keymap.vKey, pressed);
        wl_display_flush(link->display); // what the socket cannot take goes with the key-up
        source.pressed = true;
    } else {
        zwp_virtual_keyboard_v1_key(keyboard, time, state.keymap.vKey, released);
        if (command) {
            zwp_virtual_keyboard_v1_key(keyboard, time, state.keymap.controlKey, released);
        }
        zwp_virtual_keyboard_v1_modifiers(keyboard, 0, 0, 0, 0);
        // The compositor takes requests in order: once they are written, the next round trip (the
        // trust query that follows every chord) finds them handled. What the socket cannot take
        // now is written within the bound.
        if (wl_display_flush(link->display) < 0 &&
            (errno != EAGAIN || roundTrip(link->display, deadline) != Trip::answered)) {
            state.link.reset();
            source.unreachable = true;
        }
    }
}

bool VirtualKeyboardInputWay::isTrusted() {
    const auto deadline = Clock::now() + state_->bound;
    std::unique_lock io(state_->io, std::defer_lock);
    if (!io.try_lock_until(deadline)) {
        return false;
    }
    Link* link = state_->live(deadline);
    if (link == nullptr) {
        return false;
    }
    if (roundTrip(link->display, deadline) != Trip::answered) {
        state_->link.reset();
        return false;
    }
    return true;
}

} // namespace kestrio
