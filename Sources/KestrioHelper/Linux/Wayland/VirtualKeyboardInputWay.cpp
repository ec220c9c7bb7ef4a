#include "VirtualKeyboardInputWay.h"

#include "Linux/BoundedMutex.h"
#include "PasteKeymap.h"
#include "SeatKeymap.h"
#include "SeatPasteKeys.h"
#include "ToplevelFocus.h"
#include "WaylandConnection.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <variant>
#include <wayland-client.h>

namespace kestrio {

namespace {

using Clock = std::chrono::steady_clock;
using Trip = WaylandConnection::Trip;

// One compositor connection with the helper's virtual keyboard on it, the reader of the keymap of
// the seat the keyboard is made on (the first seat the compositor lists), and the follower of the
// focused toplevel where the compositor lists toplevels.
struct Link {
    std::shared_ptr<WaylandConnection> connection;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr; // owned by `seatKeymap`
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    // Marks in the compositor's events where the keyboard is about to be made; none once seen.
    wl_callback* making = nullptr;
    SeatKeymap seatKeymap;
    ToplevelFocus toplevels;
    // The keymap the keyboard was given last (empty: none yet).
    std::string given;
    bool toplevelsBound = false;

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
        // Then the toplevels, the seat reader, then the connection: members go in reverse order.
    }
};

// Binds the first seat, the virtual keyboard manager and the foreign toplevel manager; runs on the
// connection's reading thread, so the seat's and the manager's first events reach their readers.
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
    } else if (!link.toplevelsBound &&
               std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0) {
        link.toplevelsBound = true;
        link.toplevels.attach(static_cast<zwlr_foreign_toplevel_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface,
                             std::min<std::uint32_t>(version, 3))));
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
    enum class Kind { absent, away, silent, withoutKeyboard, withKeyboard } kind = Kind::absent;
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
        return {Kind::away, nullptr};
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
    // Why the last chord could not be typed with the keymap at hand; none after one that could.
    std::mutex reasonMutex;
    std::optional<std::string> reason;

    void lacking(std::optional<std::string> why) {
        std::lock_guard lock(reasonMutex);
        reason = std::move(why);
    }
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
    PasteChord paste = PasteChord::controlV;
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

// Gives the keyboard the keymap unless the compositor's own word shows it still has it: it sent
// no other keymap since. A compositor may replace the keyboard's keymap (sway does when its
// keyboard settings change or are reloaded, for every keyboard at once); it says so only through
// the keymap of the keyboard in use, which need not be the helper's.
bool give(Link& link, const PasteKeymap& keymap) {
    if (link.given == keymap.text && !link.seatKeymap.otherSentSinceOwn()) {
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

constexpr const char* noKeymap = "no keymap with a Control key and a \"v\" could be had";

// The keys a chord holds around its key, the modifier state they make, and that key; or why the
// keymap cannot type it.
struct ChordKeys {
    std::uint32_t modifiers[2] = {0, 0};
    std::size_t count = 0;
    std::uint32_t mask = 0;
    std::uint32_t key = 0;
};
std::variant<ChordKeys, std::string> chordKeys(const PasteKeymap& keymap, PasteChord chord) {
    ChordKeys keys;
    const auto hold = [&](std::uint32_t key, std::uint32_t mask) {
        keys.modifiers[keys.count++] = key;
        keys.mask |= mask;
    };
    switch (chord) {
    case PasteChord::controlV:
    case PasteChord::none:
        hold(keymap.controlKey, keymap.controlMask);
        keys.key = keymap.vKey;
        break;
    case PasteChord::controlShiftV:
        if (keymap.shiftKey == 0) {
            return std::string("the keyboard's keymap has no Shift key");
        }
        hold(keymap.controlKey, keymap.controlMask);
        hold(keymap.shiftKey, keymap.shiftMask);
        keys.key = keymap.vKey;
        break;
    case PasteChord::shiftInsert:
        if (keymap.shiftKey == 0 || keymap.insertKey == 0) {
            return std::string(keymap.shiftKey == 0 ? "the keyboard's keymap has no Shift key"
                                                    : "the keyboard's keymap has no Insert key");
        }
        hold(keymap.shiftKey, keymap.shiftMask);
        keys.key = keymap.insertKey;
        break;
    }
    return keys;
}

} // namespace

CompositorProbe VirtualKeyboardInputWay::open(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    auto reached = reach(deadline);
    switch (reached.kind) {
    case Reached::Kind::absent:
        return compositor::Absent{};
    case Reached::Kind::away:
        return compositor::Away{};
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
    auto chord = std::static_pointer_cast<VSource>(source);
    if (keyDown) {
        // A chord the keymap at hand has no keys for is no chord: no event is made, and the
        // reason is kept. (Should the keymap change before the chord goes out, its first event
        // finds out again.)
        std::unique_lock io(state_->io, std::defer_lock);
        if (io.try_lock_until(chord->deadline) && state_->link) {
            const auto keymap = chordKeymap(*state_->link);
            std::optional<std::string> why;
            if (!keymap) {
                why = noKeymap;
            } else if (auto keys = chordKeys(*keymap, chord->paste);
                       const auto* lacking = std::get_if<std::string>(&keys)) {
                why = *lacking;
            }
            if (why) {
                state_->lacking(std::move(why));
                return nullptr;
            }
        }
    }
    return std::make_shared<VEvent>(VEvent{std::move(chord), keyDown, 0});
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
    const PasteKeymap* keymap = source.keymap.get();
    if (keymap == nullptr) {
        state.lacking(noKeymap);
        source.unreachable = true;
        return;
    }
    const auto chord = chordKeys(*keymap, source.paste);
    if (const auto* why = std::get_if<std::string>(&chord)) {
        state.lacking(*why);
        source.unreachable = true;
        return;
    }
    // Without the Command flag the key goes out alone.
    auto keys = std::get<ChordKeys>(chord);
    if ((key->flags & commandFlag) == 0) {
        keys.count = 0;
        keys.mask = 0;
    }
    const std::uint32_t time = milliseconds();
    const auto pressed = WL_KEYBOARD_KEY_STATE_PRESSED;
    const auto released = WL_KEYBOARD_KEY_STATE_RELEASED;
    {
        std::lock_guard requests(connection.requests());
        zwp_virtual_keyboard_v1* keyboard = link.keyboard;
        // The modifier state is replaced, never added to: the chord's modifiers alone, or
        // nothing; the layout is the one in which the chord's key makes "v".
        if (key->down) {
            if (!give(link, *keymap)) {
                source.unreachable = true;
                return;
            }
            for (std::size_t i = 0; i < keys.count; ++i) {
                zwp_virtual_keyboard_v1_key(keyboard, time, keys.modifiers[i], pressed);
            }
            zwp_virtual_keyboard_v1_modifiers(keyboard, keys.mask, 0, 0, keymap->layout);
            zwp_virtual_keyboard_v1_key(keyboard, time, keys.key, pressed);
        } else {
            zwp_virtual_keyboard_v1_key(keyboard, time, keys.key, released);
            for (std::size_t i = keys.count; i > 0; --i) {
                zwp_virtual_keyboard_v1_key(keyboard, time, keys.modifiers[i - 1], released);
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
    if (!key->down) {
        state.lacking(std::nullopt);
    }
}

void VirtualKeyboardInputWay::usePasteChord(const Source& source, PasteChord chord) {
    if (source && chord != PasteChord::none) {
        std::static_pointer_cast<VSource>(source)->paste = chord;
    }
}

std::optional<FocusedApplication> VirtualKeyboardInputWay::focusedApplication() {
    // What the connection's reading thread followed: at hand on a kept connection, which is
    // made again (within the bound) only when it broke.
    const auto deadline = Clock::now() + state_->bound;
    std::unique_lock io(state_->io, std::defer_lock);
    if (!io.try_lock_until(deadline)) {
        return std::nullopt;
    }
    const auto link = state_->live(deadline);
    return link ? link->toplevels.focused() : std::nullopt;
}

std::optional<std::string> VirtualKeyboardInputWay::whyUntrusted() {
    std::lock_guard lock(state_->reasonMutex);
    return state_->reason;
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
    // Only this thread's own confirmation is taken: another's stays for the query it asks next.
    const bool mine = state_->confirmedBy == std::this_thread::get_id();
    const bool confirmed = mine && Clock::now() - state_->confirmedAt < recentlyAnswered;
    if (mine) {
        state_->confirmedBy = {};
    }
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
