#include "XTestInputWay.h"

#include "Linux/BoundedMutex.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>
// The XKB protocol header names a member "explicit", a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

namespace kestrio {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t keysymV = 0x0076;      // XK_v
constexpr std::uint32_t keysymInsert = 0xff63; // XK_Insert
constexpr int shiftModifierIndex = 0;          // ShiftMapIndex
constexpr int controlModifierIndex = 2;        // ControlMapIndex
constexpr std::string_view activeWindowName = "_NET_ACTIVE_WINDOW";
// How far up from the input focus a window with WM_CLASS is looked for, without a window manager
// that names the active window.
constexpr int focusDepth = 8;

template <class T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

// One display connection, closed when its last user lets go of it.
struct Connection {
    xcb_connection_t* c = nullptr;
    bool hasTest = false;
    // XKB as the display lists it, and whether it has been taken into use on this connection:
    // that waits for the first chord, which sends it ahead of its own requests, so that a
    // connection made to answer a trust query costs no round trip for it.
    bool hasXkb = false;
    bool xkbTaken = false;
    // The keyboard's key symbols, kept until XKB says they changed. Used only by
    // the chord in progress.
    std::uint8_t xkbEvents = 0;
    Reply<xcb_xkb_get_map_reply_t> keySymbols{nullptr, &std::free};
    // The root window, and the atom of the window manager's active window (none when it could
    // not be had). The active window is asked in each paste's batch with the class of the one
    // the last paste found; its class is asked apart only when it is another window. No events
    // are selected for it: nothing reads the connection between pastes, and the display would
    // keep every change of the root's properties for it.
    xcb_window_t root = XCB_NONE;
    xcb_atom_t activeWindow = XCB_NONE;
    xcb_window_t focusWindow = XCB_NONE; // the active window the last paste found, named
    std::optional<FocusedApplication> focus;
    // One caller at a time talks to the display: xcb reads whatever has come in while it writes
    // or looks for replies, so a reply read by one caller would leave another waiting on a
    // socket with nothing more to come.
    BoundedMutex io;

    explicit Connection(xcb_connection_t* connection) : c(connection) {}
    ~Connection() { xcb_disconnect(c); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
};

// One connection being made. xcb's set-up handshake waits on the server without a bound, so it
// runs on a thread of its own that nobody waits for longer than the bound; a display that answers
// late still completes it, and the next caller takes the connection.
struct Attempt {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::shared_ptr<Connection> result;
};

// Held around every xcb_connect of the process. Making a connection reads the X authority file
// through libXau, which keeps the file's name in a buffer of its own that is not safe to use from
// two threads at once; connections made on threads nobody waits for could otherwise overlap, and
// more than one way in (or a test's several) may connect at once.
std::mutex& connectMutex() {
    static std::mutex mutex;
    return mutex;
}

// The reply to `sequence`, waiting at most until `deadline`; the caller holds the connection's
// `io`. None on an error reply, a broken
// connection or a display that did not answer in time (then `late` is set).
void* awaitReply(Connection& connection, unsigned int sequence, Clock::time_point deadline,
                 bool& late) {
    xcb_connection_t* c = connection.c;
    if (xcb_flush(c) <= 0) {
        return nullptr;
    }
    while (true) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(c, sequence, &reply, &error) != 0) {
            std::free(error);
            return reply;
        }
        if (xcb_connection_has_error(c) != 0) {
            return nullptr;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            late = true;
            return nullptr;
        }
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left.count()));
    }
}

template <class T>
Reply<T> await(Connection& connection, unsigned int sequence, Clock::time_point deadline,
               bool& late) {
    return Reply<T>(static_cast<T*>(awaitReply(connection, sequence, deadline, late)), &std::free);
}

} // namespace

// How long a display found absent (no name, or nothing answered there) counts as absent before
// it is asked again: a session without a display is answered at once, without a thread per call.
constexpr auto absenceRemembered = std::chrono::seconds(1);

struct XTestInputWay::Display {
    std::string name;
    std::chrono::milliseconds bound;
    std::mutex mutex; // guards the four below
    std::shared_ptr<Connection> connection;
    std::shared_ptr<Attempt> attempt;
    Clock::time_point absentUntil{};
    std::optional<FocusedApplication> focus; // as the last chord's source found it
    BoundedMutex chord;                      // one chord at a time

    // The live connection, made if need be; none when the display cannot be reached by then.
    // `made` tells whether its handshake was answered during this call.
    std::shared_ptr<Connection> live(Clock::time_point deadline, bool* made = nullptr) {
        std::shared_ptr<Attempt> waiting;
        bool startedHere = false;
        {
            std::lock_guard lock(mutex);
            if (connection && xcb_connection_has_error(connection->c) == 0) {
                return connection;
            }
            connection.reset();
            if (!attempt) {
                if (Clock::now() < absentUntil || !named()) {
                    return nullptr;
                }
                attempt = start();
                startedHere = true;
            }
            waiting = attempt;
        }
        // A handshake that was over before this call looked (its caller gave up waiting) is no
        // answer the display gave now.
        bool finishedBefore = false;
        {
            std::unique_lock lock(waiting->mutex);
            finishedBefore = waiting->finished;
            if (!waiting->done.wait_until(lock, deadline, [&] { return waiting->finished; })) {
                return nullptr;
            }
        }
        std::lock_guard lock(mutex);
        if (attempt == waiting) {
            attempt.reset();
            if (waiting->result && xcb_connection_has_error(waiting->result->c) == 0) {
                connection = waiting->result;
            } else {
                absentUntil = Clock::now() + absenceRemembered;
            }
        }
        if (made != nullptr) {
            *made = (startedHere || !finishedBefore) && connection != nullptr &&
                    connection == waiting->result;
        }
        return connection;
    }

    // Whether there is a display to ask at all: a name given, or DISPLAY set (read at every
    // call, so one set later is found).
    bool named() const {
        if (!name.empty()) {
            return true;
        }
        const char* variable = std::getenv("DISPLAY");
        return variable != nullptr && *variable != '\0';
    }

    // Forgets a connection that failed a round trip; the next call makes a new one.
    void drop(const std::shared_ptr<Connection>& broken) {
        std::lock_guard lock(mutex);
        if (connection == broken) {
            connection.reset();
        }
    }

    std::shared_ptr<Attempt> start() const {
        auto made = std::make_shared<Attempt>();
        const auto connect = [made, name = name] {
            xcb_connection_t* opened = nullptr;
            {
                // Waiting here is the connecting thread's own: nobody waits for it.
                std::lock_guard connecting(connectMutex());
                opened = xcb_connect(name.empty() ? nullptr : name.c_str(), nullptr);
            }
            auto result = std::make_shared<Connection>(opened);
            xcb_connection_t* c = result->c;
            if (xcb_connection_has_error(c) == 0) {
                // Both extensions and the active window's atom asked about in one round trip.
                xcb_prefetch_extension_data(c, &xcb_test_id);
                xcb_prefetch_extension_data(c, &xcb_xkb_id);
                const auto atom =
                    xcb_intern_atom(c, 0, activeWindowName.size(), activeWindowName.data());
                // The window manager names the active window on the root.
                if (const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data) {
                    result->root = screen->root;
                }
                const auto* test = xcb_get_extension_data(c, &xcb_test_id);
                result->hasTest = test != nullptr && test->present != 0;
                const auto* xkb = xcb_get_extension_data(c, &xcb_xkb_id);
                result->hasXkb = xkb != nullptr && xkb->present != 0;
                result->xkbEvents = result->hasXkb ? xkb->first_event : 0;
                if (auto reply = Reply<xcb_intern_atom_reply_t>(
                        xcb_intern_atom_reply(c, atom, nullptr), &std::free)) {
                    result->activeWindow = reply->atom;
                }
            }
            std::lock_guard lock(made->mutex);
            made->result = std::move(result);
            made->finished = true;
            made->done.notify_all();
        };
        try {
            std::thread(connect).detach();
        } catch (const std::system_error&) {
            made->finished = true; // no thread to be had: no connection this time
        }
        return made;
    }
};

namespace {

// What one chord needs to know, learned afresh for each paste over the kept connection.
struct XSource {
    std::shared_ptr<XTestInputWay::Display> display;
    std::shared_ptr<Connection> connection;
    std::unique_lock<BoundedMutex> chord;
    PasteChord pasteChord = PasteChord::controlV;
    // The keys of every chord: "v" (in `vGroup`), Insert, and the first keys of the modifier
    // mapping's Control and Shift rows; 0 where the keyboard has none.
    xcb_keycode_t vKey = 0;
    xcb_keycode_t insertKey = 0;
    xcb_keycode_t controlKey = 0;
    xcb_keycode_t shiftKey = 0;
    // The group the chord is typed in, and the locked group that makes it the effective one;
    // when that is not the user's, the group is locked around the chord and restored after it.
    int group = 0;
    int vGroup = 0;
    int userLockedGroup = 0;
    int chordLockedGroup = 0;
    // Modifier keys the user holds, with their modifier's index in the mapping. The chord lifts
    // those of modifiers it has no use for and presses them again after it.
    struct Held {
        xcb_keycode_t code;
        int modifier;
    };
    std::vector<Held> held;
    std::uint8_t heldModifiers = 0;     // a bit per modifier index
    std::vector<xcb_keycode_t> pressed; // modifier keys the chord pressed, in order
    bool groupLocked = false;
    std::optional<FocusedApplication> focus; // the application the chord goes to
};

struct XKeyEvent {
    std::shared_ptr<XSource> source;
    bool down = false;
    std::uint64_t flags = 0;
};

// The keysym of a key at level 1 of `group`, wrapping a group the key does not have.
std::uint32_t keysymAt(xcb_xkb_key_sym_map_t* map, int group) {
    const int groups = map->groupInfo & 0x0f;
    if (groups == 0 || map->width == 0) {
        return 0;
    }
    const xcb_keysym_t* syms = xcb_xkb_key_sym_map_syms(map);
    const int index = (group % groups) * map->width;
    return index < map->nSyms ? syms[index] : 0;
}

bool isPressed(const std::uint8_t keys[32], xcb_keycode_t code) {
    return (keys[code / 8] >> (code % 8)) & 1;
}

// Takes in the events the display has sent; whether they say the key symbols changed.
bool keyboardChanged(Connection& connection) {
    bool changed = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection.c)) {
        const std::uint8_t type = event->response_type & 0x7f;
        changed = changed || type == XCB_MAPPING_NOTIFY ||
                  (connection.xkbEvents != 0 && type == connection.xkbEvents);
        std::free(event);
    }
    return changed;
}

// The window's WM_CLASS, instance then class; none when it has none.
std::optional<std::vector<std::string>> classOf(const xcb_get_property_reply_t* reply) {
    if (reply == nullptr || reply->format != 8 || reply->type != XCB_ATOM_STRING) {
        return std::nullopt;
    }
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply));
    const std::string_view value(bytes,
                                 static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    std::vector<std::string> names;
    for (std::size_t start = 0; start < value.size() && names.size() < 2;) {
        const auto end = std::min(value.find('\0', start), value.size());
        if (end > start) {
            names.emplace_back(value.substr(start, end - start));
        }
        start = end + 1;
    }
    if (names.empty()) {
        return std::nullopt;
    }
    return names;
}

xcb_get_property_cookie_t askClass(xcb_connection_t* c, xcb_window_t window) {
    return xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
}

// The application of `window`: its WM_CLASS, else (without a window manager to name the active
// window) that of the nearest window above it that has one. A window that is gone, or none, is
// no application that can be told.
std::optional<FocusedApplication> applicationOf(Connection& connection, xcb_window_t window,
                                                bool walkUp, Clock::time_point deadline,
                                                bool& late) {
    xcb_connection_t* c = connection.c;
    for (int depth = 0; depth < focusDepth; ++depth) {
        if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT ||
            window == connection.root) {
            return std::nullopt;
        }
        const auto classCookie = askClass(c, window);
        std::optional<xcb_query_tree_cookie_t> treeCookie;
        if (walkUp) {
            treeCookie = xcb_query_tree(c, window);
        }
        const auto names = classOf(
            await<xcb_get_property_reply_t>(connection, classCookie.sequence, deadline, late)
                .get());
        auto tree = treeCookie ? await<xcb_query_tree_reply_t>(connection, treeCookie->sequence,
                                                               deadline, late)
                               : Reply<xcb_query_tree_reply_t>(nullptr, &std::free);
        if (names) {
            return FocusedApplication{*names};
        }
        if (!tree || late) {
            return std::nullopt;
        }
        window = tree->parent;
    }
    return std::nullopt;
}

// The keys of every chord (the key that produces "v" in the active group, else in another
// group, typed in that group; Insert; the Control and Shift keys), the modifier keys held now,
// and the focused application, in one pipelined batch (a window that was not the focused one at
// the last chord costs one round trip more for its class); the key symbols are asked only when
// they changed since the last chord. False when the display lacks
// XTEST or XKB or does not answer by the deadline (then `late` is set).
bool learn(XSource& source, Clock::time_point deadline, bool& late) {
    Connection& connection = *source.connection;
    xcb_connection_t* c = connection.c;
    if (!connection.hasTest || !connection.hasXkb) {
        return false;
    }
    std::unique_lock io(connection.io, std::defer_lock);
    if (!io.try_lock_until(deadline)) {
        late = true;
        return false;
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    const auto first = setup->min_keycode;
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);

    if (keyboardChanged(connection)) {
        connection.keySymbols.reset();
    }
    // XKB's own requests count only after it is taken into use, once per connection; the
    // requests after it in the same batch are taken in order.
    std::optional<xcb_xkb_use_extension_cookie_t> useCookie;
    if (!connection.xkbTaken) {
        useCookie = xcb_xkb_use_extension(c, 1, 0);
        // Told when the keyboard or its key symbols change.
        const std::uint16_t events =
            XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
        xcb_xkb_select_events(c, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, 0xff, 0xff, nullptr);
        connection.keySymbols.reset();
    }
    const bool ask = !connection.keySymbols;
    const auto stateCookie = xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD);
    const auto keymapCookie = xcb_query_keymap(c);
    const auto modifiersCookie = xcb_get_modifier_mapping(c);
    xcb_xkb_get_map_cookie_t mapCookie{};
    if (ask) {
        mapCookie = xcb_xkb_get_map(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_MAP_PART_KEY_SYMS, 0, 0, 0,
                                    0, first, count, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    }
    // The focused application: the active window the window manager names, with the class of
    // the one the last paste found (read afresh: a window's ID may have been given again to
    // another client since), and the input focus for a display without a window manager that
    // names it.
    std::optional<xcb_get_property_cookie_t> activeCookie, lastClassCookie;
    if (connection.activeWindow != XCB_NONE) {
        activeCookie =
            xcb_get_property(c, 0, connection.root, connection.activeWindow, XCB_ATOM_WINDOW, 0, 1);
    }
    if (connection.focusWindow != XCB_NONE) {
        lastClassCookie = askClass(c, connection.focusWindow);
    }
    const auto inputFocusCookie = xcb_get_input_focus(c);
    if (useCookie) {
        auto use =
            await<xcb_xkb_use_extension_reply_t>(connection, useCookie->sequence, deadline, late);
        connection.xkbTaken = use != nullptr;
        // A display whose XKB refuses this client serves no chord; what follows is read all the
        // same, so that no reply is left behind.
        connection.hasXkb = connection.hasXkb && (use == nullptr || use->supported != 0);
    }
    auto state = await<xcb_xkb_get_state_reply_t>(connection, stateCookie.sequence, deadline, late);
    auto keymap =
        await<xcb_query_keymap_reply_t>(connection, keymapCookie.sequence, deadline, late);
    auto modifiers = await<xcb_get_modifier_mapping_reply_t>(connection, modifiersCookie.sequence,
                                                             deadline, late);
    if (ask) {
        connection.keySymbols =
            await<xcb_xkb_get_map_reply_t>(connection, mapCookie.sequence, deadline, late);
    }
    auto active = activeCookie ? await<xcb_get_property_reply_t>(connection, activeCookie->sequence,
                                                                 deadline, late)
                               : Reply<xcb_get_property_reply_t>(nullptr, &std::free);
    auto lastClass =
        lastClassCookie
            ? await<xcb_get_property_reply_t>(connection, lastClassCookie->sequence, deadline, late)
            : Reply<xcb_get_property_reply_t>(nullptr, &std::free);
    auto inputFocus =
        await<xcb_get_input_focus_reply_t>(connection, inputFocusCookie.sequence, deadline, late);
    if (late || !connection.keySymbols || !connection.hasXkb || !state || !keymap || !modifiers) {
        connection.keySymbols.reset();
        connection.focusWindow = XCB_NONE;
        return false;
    }
    // The window manager's active window when it names one, else the input focus.
    const bool named = active && active->type == XCB_ATOM_WINDOW && active->format == 32 &&
                       xcb_get_property_value_length(active.get()) >= 4;
    const xcb_window_t window =
        named ? *static_cast<const xcb_window_t*>(xcb_get_property_value(active.get()))
              : (inputFocus ? inputFocus->focus : XCB_NONE);
    if (named && window != XCB_NONE && window == connection.focusWindow) {
        // The same window as at the last paste: its class came with the batch.
        const auto names = classOf(lastClass.get());
        connection.focus =
            names ? std::optional<FocusedApplication>(FocusedApplication{*names}) : std::nullopt;
    } else {
        // Another window: its class (without a window manager, walking up from the input
        // focus), one round trip more.
        connection.focus = applicationOf(connection, window, !named, deadline, late);
        connection.focusWindow = named && !late ? window : XCB_NONE;
        if (late) {
            connection.keySymbols.reset();
            return false;
        }
    }

    source.focus = connection.focus;
    const auto& map = connection.keySymbols;
    source.group = state->group;
    source.userLockedGroup = state->lockedGroup;
    xcb_xkb_get_map_map_t parts{};
    xcb_xkb_get_map_map_unpack(xcb_xkb_get_map_map(map.get()), map->nTypes, map->nKeySyms,
                               map->nKeyActions, map->totalActions, map->totalKeyBehaviors,
                               map->virtualMods, map->totalKeyExplicit, map->totalModMapKeys,
                               map->totalVModMapKeys, map->present, &parts);
    // "v" in the active group first, else in the first other group that has it.
    int groups = 1;
    xcb_keycode_t vIn[4] = {0, 0, 0, 0};
    auto keys = xcb_xkb_get_map_map_syms_rtrn_iterator(map.get(), &parts);
    for (int i = 0; keys.rem > 0; ++i, xcb_xkb_key_sym_map_next(&keys)) {
        const auto code = static_cast<xcb_keycode_t>(map->firstKeySym + i);
        groups = std::max(groups, keys.data->groupInfo & 0x0f);
        for (int group = 0; group < 4; ++group) {
            if (vIn[group] == 0 && keysymAt(keys.data, group) == keysymV) {
                vIn[group] = code;
            }
        }
        if (source.insertKey == 0 && keysymAt(keys.data, source.group) == keysymInsert) {
            source.insertKey = code;
        }
    }
    groups = std::min(groups, 4);
    for (int step = 0; step < groups && source.vKey == 0; ++step) {
        const int group = (source.group + step) % groups;
        if (vIn[group] != 0) {
            source.vKey = vIn[group];
            source.vGroup = group;
        }
    }
    // The locked group that makes "v"'s group the effective one, base and latched group as
    // they are.
    source.chordLockedGroup =
        ((source.userLockedGroup + source.vGroup - source.group) % groups + groups) % groups;

    {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modifiers.get());
        const int perModifier = modifiers->keycodes_per_modifier;
        // Control and Shift are whatever keys the modifier mapping's rows hold first, whatever
        // their names or symbols (with ctrl:lctrl_meta the left Control key is Meta, say).
        for (int i = 0; i < perModifier; ++i) {
            if (source.controlKey == 0) {
                source.controlKey = codes[controlModifierIndex * perModifier + i];
            }
            if (source.shiftKey == 0) {
                source.shiftKey = codes[shiftModifierIndex * perModifier + i];
            }
        }
        for (int index = 0; index < 8; ++index) {
            for (int i = 0; i < perModifier; ++i) {
                const xcb_keycode_t code = codes[index * perModifier + i];
                if (code == 0 || !isPressed(keymap->keys, code)) {
                    continue;
                }
                source.heldModifiers |= static_cast<std::uint8_t>(1u << index);
                source.held.push_back({code, index});
            }
        }
    }
    if (keyboardChanged(connection)) {
        connection.keySymbols.reset(); // asked again at the next chord
    }
    return true;
}

void fake(xcb_connection_t* c, bool press, xcb_keycode_t key) {
    xcb_test_fake_input(c, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, XCB_NONE,
                        0, 0, 0);
}

// One round trip: the display has taken every request before it; false when it did not answer
// by the deadline or the connection broke (then the connection is forgotten).
bool sync(XTestInputWay::Display& display, const std::shared_ptr<Connection>& connection,
          Clock::time_point deadline) {
    bool late = false;
    xcb_connection_t* c = connection->c;
    std::unique_lock io(connection->io, std::defer_lock);
    if (!io.try_lock_until(deadline)) {
        return false; // another caller is waiting on the display already
    }
    auto reply = await<xcb_get_input_focus_reply_t>(*connection, xcb_get_input_focus(c).sequence,
                                                    deadline, late);
    if (!reply) {
        display.drop(connection);
        return false;
    }
    return true;
}

} // namespace

XTestInputWay::XTestInputWay(std::string display, std::chrono::milliseconds bound)
    : display_(std::make_shared<Display>()) {
    display_->name = std::move(display);
    display_->bound = bound;
}

XTestInputWay::~XTestInputWay() = default;

HelperKeyEvents::Source XTestInputWay::createSource(int) {
    const auto deadline = Clock::now() + display_->bound;
    auto source = std::make_shared<XSource>();
    source->display = display_;
    source->chord = std::unique_lock(display_->chord, std::defer_lock);
    if (!source->chord.try_lock_until(deadline)) {
        return nullptr;
    }
    source->connection = display_->live(deadline);
    if (!source->connection) {
        return nullptr;
    }
    bool late = false;
    if (!learn(*source, deadline, late)) {
        if (late) {
            display_->drop(source->connection);
        }
        return nullptr;
    }
    std::lock_guard lock(display_->mutex);
    display_->focus = source->focus;
    return source;
}

std::optional<FocusedApplication> XTestInputWay::focusedApplication() {
    std::lock_guard lock(display_->mutex);
    return display_->focus;
}

void XTestInputWay::usePasteChord(const Source& source, PasteChord chord) {
    if (source) {
        std::static_pointer_cast<XSource>(source)->pasteChord = chord;
    }
}

HelperKeyEvents::Event XTestInputWay::createKeyboardEvent(const Source& source,
                                                          std::uint16_t keyCode, bool keyDown) {
    if (!source || keyCode != vKey) {
        return nullptr; // without a display there is nothing to post to
    }
    auto xSource = std::static_pointer_cast<XSource>(source);
    // No chord without every key of it: a bare "v", or a key that makes another letter in the
    // active group, is no paste.
    const XSource& keys = *xSource;
    const bool typeable = [&] {
        switch (keys.pasteChord) {
        case PasteChord::controlV:
            return keys.controlKey != 0 && keys.vKey != 0;
        case PasteChord::controlShiftV:
            return keys.controlKey != 0 && keys.shiftKey != 0 && keys.vKey != 0;
        case PasteChord::shiftInsert:
            return keys.shiftKey != 0 && keys.insertKey != 0;
        case PasteChord::none:
            break;
        }
        return false;
    }();
    if (!typeable) {
        return nullptr;
    }
    return std::make_shared<XKeyEvent>(XKeyEvent{xSource, keyDown, 0});
}

void XTestInputWay::setFlags(const Event& event, std::uint64_t flags) {
    std::static_pointer_cast<XKeyEvent>(event)->flags = flags;
}

void XTestInputWay::post(int, const Event& event) {
    const auto key = std::static_pointer_cast<XKeyEvent>(event);
    XSource& source = *key->source;
    xcb_connection_t* c = source.connection->c;
    const bool command = (key->flags & commandFlag) != 0;
    // The Command flag stands for the chord's modifiers.
    const PasteChord chord = source.pasteChord;
    std::vector<std::pair<int, xcb_keycode_t>> modifiers;
    if (command && chord != PasteChord::shiftInsert) {
        modifiers.emplace_back(controlModifierIndex, source.controlKey);
    }
    if (command && chord != PasteChord::controlV) {
        modifiers.emplace_back(shiftModifierIndex, source.shiftKey);
    }
    const bool insert = chord == PasteChord::shiftInsert;
    const xcb_keycode_t pasteKey = insert ? source.insertKey : source.vKey;
    // "v" typed in a group other than the user's: that group is locked around the chord.
    const bool lockGroup = !insert && source.chordLockedGroup != source.userLockedGroup;
    // A held modifier the chord wants stays down; every other one is lifted for the chord.
    std::uint8_t wanted = 0;
    for (const auto& [index, code] : modifiers) {
        wanted |= static_cast<std::uint8_t>(1u << index);
    }
    const auto lifted = [wanted](const XSource::Held& key) {
        return (wanted & (1u << key.modifier)) == 0;
    };

    if (key->down) {
        for (const auto& held : source.held) {
            if (lifted(held)) {
                fake(c, false, held.code);
            }
        }
        if (lockGroup) {
            xcb_xkb_latch_lock_state(c, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1,
                                     static_cast<std::uint8_t>(source.chordLockedGroup), 0, 0, 0);
            source.groupLocked = true;
        }
        for (const auto& [index, code] : modifiers) {
            if ((source.heldModifiers & (1u << index)) == 0) {
                source.pressed.push_back(code);
                fake(c, true, code);
            }
        }
        fake(c, true, pasteKey);
        // Written out with the key-up, so that the chord goes out to the display in one piece.
        return;
    }
    fake(c, false, pasteKey);
    for (auto code = source.pressed.rbegin(); code != source.pressed.rend(); ++code) {
        fake(c, false, *code);
    }
    source.pressed.clear();
    if (source.groupLocked) {
        xcb_xkb_latch_lock_state(c, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1,
                                 static_cast<std::uint8_t>(source.userLockedGroup), 0, 0, 0);
        source.groupLocked = false;
    }
    for (const auto& held : source.held) {
        if (lifted(held)) {
            fake(c, true, held.code);
        }
    }
    // The display takes requests in order: once they are written, the next round trip (the trust
    // query that follows every chord) finds them handled. Requests wait in the connection's
    // buffer until then; writing them out takes the connection's turn, and when that does not
    // come in time the next caller's writing takes them along.
    std::unique_lock io(source.connection->io, std::defer_lock);
    if (io.try_lock_for(source.display->bound)) {
        xcb_flush(c);
    }
}

bool XTestInputWay::delivered(const Source& source) {
    // The chord's requests go out on the source's connection, at the latest with the round trip
    // that follows it: they are lost when that connection failed or was given up meanwhile.
    const auto& connection = std::static_pointer_cast<XSource>(source)->connection;
    std::lock_guard lock(display_->mutex);
    return display_->connection == connection && xcb_connection_has_error(connection->c) == 0;
}

bool XTestInputWay::isTrusted() {
    const auto deadline = Clock::now() + display_->bound;
    // A connection made for this query has just been answered: it needs no round trip more.
    bool made = false;
    const auto connection = display_->live(deadline, &made);
    return connection && connection->hasTest && (made || sync(*display_, connection, deadline));
}

} // namespace kestrio
