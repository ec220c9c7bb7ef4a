#include "XTestInputWay.h"

#include "Linux/BoundedMutex.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <poll.h>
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

constexpr std::uint32_t keysymV = 0x0076; // XK_v
constexpr int controlModifierIndex = 2;   // ControlMapIndex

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
    // The keyboard's key symbols and key names, kept until XKB says they changed. Used only by
    // the chord in progress.
    std::uint8_t xkbEvents = 0;
    Reply<xcb_xkb_get_map_reply_t> keySymbols{nullptr, &std::free};
    Reply<xcb_xkb_get_names_reply_t> keyNames{nullptr, &std::free};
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
    std::mutex mutex; // guards the three below
    std::shared_ptr<Connection> connection;
    std::shared_ptr<Attempt> attempt;
    Clock::time_point absentUntil{};
    BoundedMutex chord; // one chord at a time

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
                // Both extensions asked about in one round trip.
                xcb_prefetch_extension_data(c, &xcb_test_id);
                xcb_prefetch_extension_data(c, &xcb_xkb_id);
                const auto* test = xcb_get_extension_data(c, &xcb_test_id);
                result->hasTest = test != nullptr && test->present != 0;
                const auto* xkb = xcb_get_extension_data(c, &xcb_xkb_id);
                result->hasXkb = xkb != nullptr && xkb->present != 0;
                result->xkbEvents = result->hasXkb ? xkb->first_event : 0;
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
    xcb_keycode_t pasteKey = 0;
    xcb_keycode_t controlKey = 0;
    bool controlHeld = false;
    // Modifier keys the user holds, and whether each is a Control key. The chord lifts them (all
    // but Control, when it wants Control) and presses them again after it.
    struct Held {
        xcb_keycode_t code;
        bool control;
    };
    std::vector<Held> held;
    xcb_keycode_t pressedControl = 0;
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

// Takes in the events the display has sent; true when one says the keyboard's key symbols or
// names changed.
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

// The key that produces "v" in the active group (else the key named AB04, the V position), the
// Control key, and the modifier keys held now, in one pipelined batch; the key symbols and names
// are asked only when they changed since the last chord. False when the display lacks XTEST or
// XKB or does not answer by the deadline (then `late` is set).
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
    xcb_xkb_get_names_cookie_t namesCookie{};
    if (ask) {
        mapCookie = xcb_xkb_get_map(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_MAP_PART_KEY_SYMS, 0, 0, 0,
                                    0, first, count, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        namesCookie = xcb_xkb_get_names(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_NAME_DETAIL_KEY_NAMES);
    }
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
        connection.keyNames =
            await<xcb_xkb_get_names_reply_t>(connection, namesCookie.sequence, deadline, late);
    }
    if (late || !connection.keySymbols || !connection.hasXkb) {
        connection.keySymbols.reset();
        return false;
    }
    const auto& map = connection.keySymbols;
    const auto& names = connection.keyNames;
    // A change told meanwhile is asked about at the next chord.
    const bool changedMeanwhile = keyboardChanged(connection);
    const int group = state ? state->group : 0;
    xcb_xkb_get_map_map_t parts{};
    xcb_xkb_get_map_map_unpack(xcb_xkb_get_map_map(map.get()), map->nTypes, map->nKeySyms,
                               map->nKeyActions, map->totalActions, map->totalKeyBehaviors,
                               map->virtualMods, map->totalKeyExplicit, map->totalModMapKeys,
                               map->totalVModMapKeys, map->present, &parts);
    auto keys = xcb_xkb_get_map_map_syms_rtrn_iterator(map.get(), &parts);
    for (int i = 0; keys.rem > 0; ++i, xcb_xkb_key_sym_map_next(&keys)) {
        const auto code = static_cast<xcb_keycode_t>(map->firstKeySym + i);
        if (source.pasteKey == 0 && keysymAt(keys.data, group) == keysymV) {
            source.pasteKey = code;
        }
    }
    if (source.pasteKey == 0 && names) {
        xcb_xkb_get_names_value_list_t list{};
        xcb_xkb_get_names_value_list_unpack(xcb_xkb_get_names_value_list(names.get()),
                                            names->nTypes, names->indicators, names->virtualMods,
                                            names->groupNames, names->nKeys, names->nKeyAliases,
                                            names->nRadioGroups, names->which, &list);
        for (int i = 0; i < names->nKeys && list.keyNames != nullptr; ++i) {
            if (std::strncmp(list.keyNames[i].name, "AB04", 4) == 0) {
                source.pasteKey = static_cast<xcb_keycode_t>(names->firstKey + i);
                break;
            }
        }
    }

    if (!keymap || !modifiers) {
        connection.keySymbols.reset();
        return false;
    }
    {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modifiers.get());
        const int perModifier = modifiers->keycodes_per_modifier;
        // Control is whatever key the modifier mapping's Control row holds first, whatever its
        // name or symbol (with ctrl:lctrl_meta the left Control key is Meta, say).
        for (int i = 0; i < perModifier && source.controlKey == 0; ++i) {
            source.controlKey = codes[controlModifierIndex * perModifier + i];
        }
        for (int index = 0; index < 8; ++index) {
            for (int i = 0; i < perModifier; ++i) {
                const xcb_keycode_t code = codes[index * perModifier + i];
                if (code == 0 || !isPressed(keymap->keys, code)) {
                    continue;
                }
                const bool control = index == controlModifierIndex;
                source.controlHeld = source.controlHeld || control;
                source.held.push_back({code, control});
            }
        }
    }
    if (changedMeanwhile) {
        connection.keySymbols.reset();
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
    return source;
}

HelperKeyEvents::Event XTestInputWay::createKeyboardEvent(const Source& source,
                                                          std::uint16_t keyCode, bool keyDown) {
    if (!source || keyCode != vKey) {
        return nullptr; // without a display there is nothing to post to
    }
    auto xSource = std::static_pointer_cast<XSource>(source);
    // No chord without a key for "v" and one for Control: a bare "v" is no paste.
    if (xSource->pasteKey == 0 || xSource->controlKey == 0) {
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
    // A held Control stays down when the chord wants Control; every other held modifier is
    // lifted for the chord.
    const auto lifted = [command](const XSource::Held& key) { return !(command && key.control); };

    if (key->down) {
        for (const auto& held : source.held) {
            if (lifted(held)) {
                fake(c, false, held.code);
            }
        }
        if (command && !source.controlHeld && source.controlKey != 0) {
            source.pressedControl = source.controlKey;
            fake(c, true, source.pressedControl);
        }
        fake(c, true, source.pasteKey);
    } else {
        fake(c, false, source.pasteKey);
        if (source.pressedControl != 0) {
            fake(c, false, source.pressedControl);
            source.pressedControl = 0;
        }
        for (const auto& held : source.held) {
            if (lifted(held)) {
                fake(c, true, held.code);
            }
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
