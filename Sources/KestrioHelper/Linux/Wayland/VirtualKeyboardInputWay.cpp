#include "VirtualKeyboardInputWay.h"

#include "Linux/BoundedMutex.h"
#include "PasteKeymap.h"
#include "SeatKeymap.h"
#include "SeatPasteKeys.h"
#include "WaylandConnection.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <wayland-client.h>

namespace kestrio {

namespace {

using Clock = std::chrono::steady_clock;
using Trip = WaylandConnection::Trip;

// One compositor connection with the helper's virtual keyboard on it, and the reader of the
// keymap of the seat the keyboard is made on (the first seat the compositor lists).
struct Link {
    std::shared_ptr<WaylandConnection> connection;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr; // owned by `seatKeymap`
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    // Marks in the compositor's events where the keyboard is about to be made; none once seen.
    wl_callback* making = nullptr;
    SeatKeymap seatKeymap;
    // The keymap the keyboard was given last (empty: none yet).
    std::string given;

    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() {
        if (making != nullptr) {
            wl_callback_destroy(making);
        }
        if (keyboard != nullptr) {
            zwp_virtual_keyboard_v1_destroy(keyboard);
        }
        if (manager != nullptr) {
            zwp_virtual_keyboard_manager_v1_destroy(manager);
        }
        if (registry != nullptr) {
            wl_registry_destroy(registry);
        }
        // Then the seat reader, then the connection: members go in reverse order.
    }
};

// Binds the first seat and the virtual keyboard manager; runs on the connection's reading
// thread, so the seat's first events reach its reader.
void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
            std::uint32_t version) {
    auto& link = *static_cast<Link*>(data);
    if (link.seat == nullptr && std::strcmp(interface, wl_seat_interface.name) == 0) {
        link.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface,
                                                           std::min<std::uint32_t>(version, 5)));
        link.seatKeymap.attach(link.seat);
    } else if (link.manager == nullptr &&
               std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        link.manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
}
void globalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener registryListener{global, globalRemove};

// The compositor has answered everything asked before the keyboard is made (the keymap of the
// keyboard in use among it): what it sends from here on, until the keyboard is made, comes of
// moving the seat to the helper's keyboard.
void aboutToMake(void* data, wl_callback* callback, std::uint32_t) {
    auto& link = *static_cast<Link*>(data);
    link.seatKeymap.hold(true);
    wl_callback_destroy(callback);
    link.making = nullptr;
}
const wl_callback_listener makingListener{aboutToMake};

// A link stops being read once let go of; it closes when its reading thread is done with it.
void drop(std::shared_ptr<Link>& link) {
    if (link) {
        link->connection->stop();
        link.reset();
    }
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

// What one attempt to reach the compositor found.
struct Reached {
    enum class Kind { absent, silent, withoutKeyboard, withKeyboard } kind = Kind::absent;
    std::shared_ptr<Link> link;
};

Reached reach(Clock::time_point deadline) {
    using Kind = Reached::Kind;
    const auto address = WaylandConnection::address();
    if (std::holds_alternative<WaylandConnection::Unset>(address)) {
        return {};
    }
    if (std::holds_alternative<WaylandConnection::Unresolvable>(address)) {
        // A Wayland session all the same, whose compositor cannot be reached.
        return {Kind::withoutKeyboard, nullptr};
    }
    auto made = WaylandConnection::connect(std::get<WaylandConnection::Socket>(address), deadline);
    if (std::holds_alternative<WaylandConnection::Absent>(made)) {
        return {};
    }
    if (std::holds_alternative<WaylandConnection::Silent>(made)) {
        return {Kind::silent, nullptr};
    }
    auto link = std::make_shared<Link>();
    link->connection = std::move(std::get<std::shared_ptr<WaylandConnection>>(made));
    WaylandConnection& connection = *link->connection;
    {
        std::lock_guard requests(connection.requests());
        link->registry = wl_display_get_registry(connection.display());
        wl_registry_add_listener(link->registry, &registryListener, link.get());
    }
    if (!connection.startReading(link)) {
        return {Kind::silent, nullptr};
    }
    if (connection.roundTrip(deadline) != Trip::answered) {
        drop(link);
        return {Kind::silent, nullptr};
    }
    if (link->seat == nullptr || link->manager == nullptr) {
        drop(link);
        return {Kind::withoutKeyboard, nullptr};
    }
    // This trip brings the seat's capabilities, upon which its keyboard is taken: the request
    // for it goes out before the virtual keyboard is made, so the compositor first sends the
    // keymap of the keyboard the user types on, and only then moves the seat to the helper's.
    Trip trip = connection.roundTrip(deadline);
    if (trip == Trip::answered) {
        std::lock_guard requests(connection.requests());
        link->making = wl_display_sync(connection.display());
        if (link->making != nullptr) {
            wl_callback_add_listener(link->making, &makingListener, link.get());
        }
        link->keyboard =
            zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(link->manager, link->seat);
    }
    // This one brings that keymap, then the keymaps the seat's move to the new keyboard brings,
    // which are not the user's; and it answers whether the keyboard may be made.
    if (trip == Trip::answered) {
        trip = connection.roundTrip(deadline);
    }
    link->seatKeymap.hold(false);
    if (trip == Trip::answered) {
        return {Kind::withKeyboard, std::move(link)};
    }
    // A compositor that refuses this client its keyboard offers no way in to it.
    const wl_interface* interface = nullptr;
    const auto code = wl_display_get_protocol_error(connection.display(), &interface, nullptr);
    drop(link);
    if (interface == &zwp_virtual_keyboard_manager_v1_interface &&
        code == ZWP_VIRTUAL_KEYBOARD_MANAGER_V1_ERROR_UNAUTHORIZED) {
        return {Kind::withoutKeyboard, nullptr};
    }
    return {Kind::silent, nullptr};
}

// The least time a chord's key-down leaves before the chord's deadline for the compositor to
// take the chord and answer the round trip that confirms it: a chord begun later would be given
// up before the compositor could say it had it.
constexpr std::chrono::milliseconds chordMargin{100};
// How recent a chord's confirmation stands for the trust query that follows it.
constexpr std::chrono::milliseconds recentlyAnswered{50};

std::uint32_t milliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

} // namespace

struct VirtualKeyboardInputWay::State {
    std::chrono::milliseconds bound{};
    BoundedMutex chord; // one chord at a time
    BoundedMutex io;    // guards the link
    std::shared_ptr<Link> link;
    // The chord confirmed last by its round trip, and by which thread: the trust query that
    // thread asks right after it needs no trip more. Guarded by `io`.
    std::thread::id confirmedBy;
    Clock::time_point confirmedAt;

    // The live link, made again within the deadline if it broke (a check that does not wait);
    // none when the compositor does not answer in time or no longer offers the keyboard.
    // `made` tells whether it was made now (its trips answered just now). The caller holds `io`.
    std::shared_ptr<Link> live(Clock::time_point deadline, bool* made = nullptr) {
        if (made != nullptr) {
            *made = false;
        }
        if (link && !link->connection->broken()) {
            return link;
        }
        drop(link);
        link = reach(deadline).link;
        if (made != nullptr) {
            *made = link != nullptr;
        }
        return link;
    }

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { drop(link); }
};

namespace {

// One chord: its whole exchange with the compositor shares one deadline, and all its events go
// on the connection its first event used.
struct VSource {
    std::shared_ptr<VirtualKeyboardInputWay::State> state;
    std::unique_lock<BoundedMutex> chord;
    Clock::time_point deadline;
    std::shared_ptr<Link> link;
    std::shared_ptr<const PasteKeymap> keymap;
    bool unreachable = false;
    // The key-down was written: its key-up gets a bound of its own, so that no key stays down.
    bool pressed = false;
};

struct VEvent {
    std::shared_ptr<VSource> source;
    bool down = false;
    std::uint64_t flags = 0;
};

// The keymap the chord is typed with: the user's, else one compiled from the session's names.
std::shared_ptr<const PasteKeymap> chordKeymap(Link& link) {
    if (auto user = link.seatKeymap.user()) {
        return user;
    }
    static const auto fallback = []() -> std::shared_ptr<const PasteKeymap> {
        auto keymap = PasteKeymap::fallback();
        return keymap ? std::make_shared<const PasteKeymap>(std::move(*keymap)) : nullptr;
    }();
    return fallback;
}

// Gives the keyboard the keymap unless the compositor's own word shows it has it: the keymap it
// sent last (that of the keyboard in use) is this one. A compositor may replace the keyboard's
// keymap (sway does when its keyboard settings change); it says so when the keyboard is in use.
bool give(Link& link, const PasteKeymap& keymap) {
    if (link.given == keymap.text && link.seatKeymap.lastSentIs(keymap.text)) {
        return true;
    }
    const int fd = writeKeymapFile(keymap.text);
    if (fd < 0) {
        return false;
    }
    link.seatKeymap.own(keymap.text);
    zwp_virtual_keyboard_v1_keymap(link.keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<std::uint32_t>(keymap.text.size() + 1));
    close(fd);
    link.given = keymap.text;
    return true;
}

} // namespace

CompositorProbe VirtualKeyboardInputWay::open(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    auto reached = reach(deadline);
    switch (reached.kind) {
    case Reached::Kind::absent:
        return compositor::Absent{};
    case Reached::Kind::silent:
        return compositor::Silent{};
    case Reached::Kind::withoutKeyboard:
        // The way in is then the desktop's portal, which types with the user's key codes.
        return compositor::Answering{nullptr, SeatPasteKeys::open(deadline)};
    case Reached::Kind::withKeyboard:
        break;
    }
    auto state = std::make_shared<State>();
    state->bound = bound;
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
    const auto& chord = *std::static_pointer_cast<VSource>(source);
    if (chord.unreachable || !chord.link) {
        return false;
    }
    // The chord counts once the compositor has handled it, by the chord's own deadline (its
    // caller's, less the time the answer needs to travel back). Past it the connection is given
    // up: a Wayland server drops a client that hung up without handling what it had not read
    // yet, so a chord the compositor has not taken by then never arrives late.
    std::unique_lock io(state_->io, std::defer_lock);
    if (!io.try_lock_until(chord.deadline)) {
        return false;
    }
    if (state_->link != chord.link || chord.link->connection->broken()) {
        return false;
    }
    if (chord.link->connection->roundTrip(chord.deadline) != Trip::answered) {
        drop(state_->link);
        return false;
    }
    state_->confirmedBy = std::this_thread::get_id();
    state_->confirmedAt = Clock::now();
    return true;
}

void VirtualKeyboardInputWay::postNoLaterThan(const Source& source, Clock::time_point until) {
    if (source) {
        auto& chord = *std::static_pointer_cast<VSource>(source);
        chord.deadline = std::min(chord.deadline, until);
    }
}

void VirtualKeyboardInputWay::post(int, const Event& event) {
    const auto key = std::static_pointer_cast<VEvent>(event);
    VSource& source = *key->source;
    State& state = *source.state;
    const auto deadline = !key->down && source.pressed
                              ? std::max(source.deadline, Clock::now() + state.bound)
                              : source.deadline;
    std::unique_lock io(state.io, std::defer_lock);
    if (source.unreachable || !io.try_lock_until(deadline) ||
        (key->down && Clock::now() + chordMargin >= deadline)) {
        source.unreachable = true; // a chord not begun in time is not begun at all
        return;
    }
    if (!source.link) {
        // The chord's first event: a live connection, made again if the kept one broke, that
        // answers now. A chord is written only right after the compositor has answered: one
        // written to a compositor that has stopped would be handled whenever it resumes, since a
        // server may still handle what a client wrote before it hung up (libwayland 1.21 does).
        // The margin is left for the round trip that confirms the chord by its deadline; past
        // that, `delivered` gives the connection up.
        bool made = false;
        source.link = state.live(deadline - chordMargin, &made);
        if (!source.link) {
            source.unreachable = true;
            return;
        }
        if (!made && source.link->connection->roundTrip(deadline - chordMargin) != Trip::answered) {
            drop(state.link);
            source.unreachable = true;
            return;
        }
        if (Clock::now() + chordMargin >= deadline) {
            source.unreachable = true; // the compositor answered too late to confirm a chord
            return;
        }
        source.keymap = chordKeymap(*source.link);
    } else if (state.link != source.link || source.link->connection->broken()) {
        source.unreachable = true; // its connection was lost or made again meanwhile
        return;
    }
    Link& link = *source.link;
    WaylandConnection& connection = *link.connection;
    const bool command = (key->flags & commandFlag) != 0;
    const std::uint32_t time = milliseconds();
    const auto pressed = WL_KEYBOARD_KEY_STATE_PRESSED;
    const auto released = WL_KEYBOARD_KEY_STATE_RELEASED;
    const PasteKeymap* keymap = source.keymap.get();
    if (keymap == nullptr) {
        source.unreachable = true;
        return;
    }
    {
        std::lock_guard requests(connection.requests());
        zwp_virtual_keyboard_v1* keyboard = link.keyboard;
        // The modifier state is replaced, never added to: Control alone, or nothing; the layout
        // is the one in which the chord's key makes "v".
        if (key->down) {
            if (!give(link, *keymap)) {
                source.unreachable = true;
                return;
            }
            if (command) {
                zwp_virtual_keyboard_v1_key(keyboard, time, keymap->controlKey, pressed);
            }
            zwp_virtual_keyboard_v1_modifiers(keyboard, command ? keymap->controlMask : 0, 0, 0,
                                              keymap->layout);
            zwp_virtual_keyboard_v1_key(keyboard, time, keymap->vKey, pressed);
        } else {
            zwp_virtual_keyboard_v1_key(keyboard, time, keymap->vKey, released);
            if (command) {
                zwp_virtual_keyboard_v1_key(keyboard, time, keymap->controlKey, released);
            }
            zwp_virtual_keyboard_v1_modifiers(keyboard, 0, 0, 0, keymap->layout);
        }
    }
    // The compositor takes requests in order: once they are written, the next round trip (the
    // trust query that follows every chord) finds them handled.
    if (!connection.flush(deadline)) {
        drop(state.link);
        source.unreachable = true;
        return;
    }
    source.pressed = source.pressed || key->down;
}

bool VirtualKeyboardInputWay::isTrusted() {
    const auto deadline = Clock::now() + state_->bound;
    std::unique_lock io(state_->io, std::defer_lock);
    if (!io.try_lock_until(deadline)) {
        return false;
    }
    bool made = false;
    auto link = state_->live(deadline, &made);
    if (link == nullptr) {
        return false;
    }
    // Right after this thread's chord was confirmed, by the chord's deadline: asked again, the
    // answer might come only after that deadline.
    const bool confirmed = state_->confirmedBy == std::this_thread::get_id() &&
                           Clock::now() - state_->confirmedAt < recentlyAnswered;
    state_->confirmedBy = {};
    if (made || confirmed) {
        return true; // its trips were answered just now
    }
    switch (link->connection->roundTrip(deadline)) {
    case Trip::answered:
        return true;
    case Trip::late:
        drop(state_->link);
        return false;
    case Trip::broken:
        break;
    }
    // The kept connection broke (the compositor restarted, say): one fresh one is tried.
    drop(state_->link);
    return state_->live(deadline) != nullptr;
}

} // namespace kestrio
