#include "AccessibleFocus.h"

#include "Linux/WakeFd.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kestrio {

namespace {

using Clock = std::chrono::steady_clock;

// What the accessibility bus calls things.
constexpr const char* registryName = "org.a11y.atspi.Registry";
constexpr const char* rootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* cachePath = "/org/a11y/atspi/cache";
constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
constexpr std::uint32_t terminalRole = 60; // ATSPI_ROLE_TERMINAL
constexpr unsigned focusedState = 12;      // ATSPI_STATE_FOCUSED

using wakefd::drain;
using wakefd::notify;

sd_bus* unref(sd_bus* bus) {
    if (bus != nullptr) {
        sd_bus_close_unref(bus);
    }
    return nullptr;
}

// One accessible object: its application's unique name on the accessibility bus and its path.
struct Object {
    std::string sender;
    std::string path;
    bool operator==(const Object&) const = default;
};

} // namespace

// What the callers and the connection's thread share; the thread holds it for as long as it
// runs, so a caller's object can go at any time.
struct AccessibleFocus::Tracker {
    explicit Tracker(Timing timing) : timing(timing) {}
    ~Tracker() {
        close(wakeFd);
        close(stopFd);
    }

    Timing timing;
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool asked = false;
    // The connection was made and the applications asked once (or that could not be done).
    bool settled = false;
    // The accessibility bus is connected.
    bool connected = false;
    // The widget with the focus, its role and its application's name once known, and how many
    // of those two questions are still out.
    std::optional<Object> focused;
    std::optional<std::uint32_t> role;
    std::optional<std::string> application;
    int pending = 0;
    // Every focus event bumps it: answers about an older focus are dropped.
    std::uint64_t generation = 0;
    // Round trips asked for by questions, and the last one the bus answered.
    std::uint64_t syncWanted = 0;
    std::uint64_t syncDone = 0;
    // The widget known to have the focus said it no longer has it, and no event has said where
    // the focus went yet.
    bool moved = false;

    // The thread's own.
    sd_bus* session = nullptr;
    sd_bus* bus = nullptr;
    // Set by the handlers, acted on by the loop (a connection is never closed inside its own
    // handler): the connection failed; the session bus is done with.
    bool broken = false;
    bool sessionDone = false;
    Clock::time_point attempted;
    std::uint64_t syncSent = 0;
    int scanLeft = 0;
    std::uint64_t scanGeneration = 0;
    std::map<std::string, std::string> names;

    // A handler as the bus library calls it: nothing it throws goes further.
    template <sd_bus_message_handler_t handler>
    static int guarded(sd_bus_message* message, void* data, sd_bus_error* error) {
        try {
            return handler(message, data, error);
        } catch (...) {
            return 0;
        }
    }

    bool start(const std::shared_ptr<Tracker>& self) {
        if (wakeFd < 0 || stopFd < 0) {
            return false;
        }
        try {
            std::thread([self] {
                try {
                    self->run();
                } catch (...) {
                    // Out of memory: no question waits on this thread any more.
                    std::lock_guard lock(self->mutex);
                    self->connected = false;
                    self->settled = true;
                    self->changed.notify_all();
                }
            }).detach();
            return true;
        } catch (...) {
            return false;
        }
    }

    void settle() {
        std::lock_guard lock(mutex);
        settled = true;
        changed.notify_all();
    }

    // Gives up the accessibility bus: what was followed no longer counts.
    void lose() {
        bus = unref(bus);
        session = unref(session);
        broken = false;
        sessionDone = false;
        scanLeft = 0;
        names.clear();
        roles.clear();
        std::lock_guard lock(mutex);
        connected = false;
        moved = false;
        focused.reset();
        role.reset();
        application.reset();
        pending = 0;
        ++generation;
        settled = true;
        syncDone = syncWanted;
        changed.notify_all();
    }

    std::uint64_t usec(std::chrono::milliseconds bound) const {
        return static_cast<std::uint64_t>(bound.count()) * 1000;
    }

    // Whether a question waits that a connection could answer.
    bool questioned() {
        std::lock_guard lock(mutex);
        return syncWanted != syncDone;
    }

    void run() {
        connectSession();
        while (true) {
            // A connection lost is made again for a later question, at most once a second.
            if (bus == nullptr && session == nullptr && questioned() &&
                Clock::now() - attempted >= std::chrono::seconds(1)) {
                connectSession();
            }
            sendSync();
            for (sd_bus* b : {session, bus}) {
                if (b == nullptr) {
                    continue;
                }
                int r = 0;
                while ((r = sd_bus_process(b, nullptr)) > 0) {
                }
                if (r < 0) {
                    broken = true;
                }
            }
            if (broken) {
                lose();
            } else if (sessionDone) {
                session = unref(session);
                sessionDone = false;
            }
            pollfd fds[4] = {{wakeFd, POLLIN, 0}, {stopFd, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
            int timeout = -1;
            nfds_t count = 2;
            for (sd_bus* b : {session, bus}) {
                if (b == nullptr) {
                    continue;
                }
                const int events = sd_bus_get_events(b);
                fds[count] = {sd_bus_get_fd(b), static_cast<short>(events < 0 ? 0 : events), 0};
                ++count;
                std::uint64_t until = 0;
                if (sd_bus_get_timeout(b, &until) >= 0 && until != UINT64_MAX) {
                    timespec now{};
                    clock_gettime(CLOCK_MONOTONIC, &now);
                    const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
                                                  static_cast<std::uint64_t>(now.tv_nsec) / 1000;
                    const auto ms = static_cast<int>(std::min<std::uint64_t>(
                        until > nowUsec ? (until - nowUsec + 999) / 1000 : 0, 60'000));
                    timeout = timeout < 0 ? ms : std::min(timeout, ms);
                }
            }
            poll(fds, count, timeout);
            if (fds[1].revents != 0) {
                break;
            }
            if (fds[0].revents != 0) {
                drain(wakeFd);
            }
        }
        bus = unref(bus);
        session = unref(session);
    }

    // The session bus tells where the accessibility bus is.
    void connectSession() {
        attempted = Clock::now();
        {
            std::lock_guard lock(mutex);
            settled = false;
        }
        if (sd_bus_open_user(&session) < 0) {
            session = nullptr;
            lose();
            return;
        }
        sd_bus_set_method_call_timeout(session, usec(timing.call));
        if (sd_bus_call_method_async(session, nullptr, "org.a11y.Bus", "/org/a11y/bus",
                                     "org.a11y.Bus", "GetAddress", guarded<onAddress>, this,
                                     "") < 0) {
            lose();
        }
    }

    static int onAddress(sd_bus_message* reply, void* data, sd_bus_error*) {
        auto& self = *static_cast<Tracker*>(data);
        const char* address = nullptr;
        if (sd_bus_message_is_method_error(reply, nullptr) ||
            sd_bus_message_read(reply, "s", &address) < 0 || address == nullptr) {
            self.broken = true;
            return 0;
        }
        self.sessionDone = true;
        self.connectAccessibility(address);
        return 0;
    }

    void connectAccessibility(const char* address) {
        if (sd_bus_new(&bus) < 0) {
            bus = nullptr;
            broken = true;
            return;
        }
        sd_bus_set_method_call_timeout(bus, usec(timing.call));
        if (sd_bus_set_address(bus, address) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
            sd_bus_start(bus) < 0) {
            broken = true;
            return;
        }
        {
            std::lock_guard lock(mutex);
            connected = true;
        }
        // Focus as it moves: a widget gains or loses it, a widget goes, an application leaves.
        const char* focusRule = "type='signal',interface='org.a11y.atspi.Event.Object',"
                                "member='StateChanged',arg0='focused'";
        const char* defunctRule = "type='signal',interface='org.a11y.atspi.Event.Object',"
                                  "member='StateChanged',arg0='defunct'";
        if (sd_bus_add_match_async(bus, nullptr, focusRule, guarded<onStateChanged>, nullptr,
                                   this) < 0 ||
            sd_bus_add_match_async(bus, nullptr, defunctRule, guarded<onStateChanged>, nullptr,
                                   this) < 0 ||
            sd_bus_match_signal_async(bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "NameOwnerChanged",
                                      guarded<onOwnerChanged>, nullptr, this) < 0) {
            broken = true;
            return;
        }
        // Toolkits that send only the events someone listens to send these from now on.
        sd_bus_call_method_async(bus, nullptr, registryName, "/org/a11y/atspi/registry",
                                 "org.a11y.atspi.Registry", "RegisterEvent", nullptr, nullptr, "s",
                                 "object:state-changed:focused");
        // Which widget has the focus now: every application is asked once.
        if (sd_bus_call_method_async(bus, nullptr, registryName, rootPath, accessibleInterface,
                                     "GetChildren", guarded<onApplications>, this, "") < 0) {
            broken = true;
        }
    }

    static int onApplications(sd_bus_message* reply, void* data, sd_bus_error*) {
        auto& self = *static_cast<Tracker*>(data);
        std::vector<std::string> applications;
        if (!sd_bus_message_is_method_error(reply, nullptr) &&
            sd_bus_message_enter_container(reply, 'a', "(so)") > 0) {
            const char* name = nullptr;
            const char* path = nullptr;
            while (sd_bus_message_read(reply, "(so)", &name, &path) > 0) {
                applications.emplace_back(name);
            }
        }
        {
            std::lock_guard lock(self.mutex);
            self.scanGeneration = self.generation;
        }
        for (const auto& application : applications) {
            if (sd_bus_call_method_async(self.bus, nullptr, application.c_str(), cachePath,
                                         "org.a11y.atspi.Cache", "GetItems", guarded<onItems>, data,
                                         "") >= 0) {
                ++self.scanLeft;
            }
        }
        if (self.scanLeft == 0) {
            self.settle();
        }
        return 0;
    }

    // One application's accessible objects: the one whose state says it has the focus, if any.
    static int onItems(sd_bus_message* reply, void* data, sd_bus_error*) {
        auto& self = *static_cast<Tracker*>(data);
        --self.scanLeft;
        std::optional<Object> found;
        std::optional<std::uint32_t> foundRole;
        const char* sender = sd_bus_message_get_sender(reply);
        if (sender != nullptr && !sd_bus_message_is_method_error(reply, nullptr) &&
            sd_bus_message_enter_container(reply, 'a', "((so)(so)(so)iiassusau)") > 0) {
            while (sd_bus_message_enter_container(reply, 'r', "(so)(so)(so)iiassusau") > 0) {
                const char* name = nullptr;
                const char* path = nullptr;
                std::uint32_t role = 0;
                std::vector<std::uint32_t> states;
                bool read = sd_bus_message_read(reply, "(so)", &name, &path) > 0 &&
                            sd_bus_message_skip(reply, "(so)(so)iias") >= 0 &&
                            sd_bus_message_skip(reply, "s") >= 0 &&
                            sd_bus_message_read(reply, "u", &role) > 0 &&
                            sd_bus_message_skip(reply, "s") >= 0 &&
                            sd_bus_message_enter_container(reply, 'a', "u") > 0;
                std::uint32_t word = 0;
                while (read && sd_bus_message_read(reply, "u", &word) > 0) {
                    states.push_back(word);
                }
                read = read && sd_bus_message_exit_container(reply) >= 0;
                if (!read || sd_bus_message_exit_container(reply) < 0) {
                    break;
                }
                if (role == terminalRole) {
                    self.remember(Object{sender, path}, role);
                }
                if (states.size() > focusedState / 32 &&
                    (states[focusedState / 32] >> (focusedState % 32) & 1) != 0) {
                    found = Object{sender, path};
                    foundRole = role;
                }
            }
        }
        bool ask = false;
        {
            std::lock_guard lock(self.mutex);
            // A focus event since the question began says more than this answer.
            if (found && self.generation == self.scanGeneration && !self.focused) {
                self.focused = found;
                self.role = foundRole;
                self.application.reset();
                ++self.generation;
                ++self.scanGeneration;
                ask = true;
            }
        }
        if (ask) {
            self.askName(*found);
        }
        if (self.scanLeft == 0) {
            self.settle();
        }
        return 0;
    }

    static int onStateChanged(sd_bus_message* message, void* data, sd_bus_error*) {
        auto& self = *static_cast<Tracker*>(data);
        const char* what = nullptr;
        std::int32_t on = 0;
        const char* sender = sd_bus_message_get_sender(message);
        const char* path = sd_bus_message_get_path(message);
        if (sender == nullptr || path == nullptr ||
            sd_bus_message_read(message, "si", &what, &on) < 0 || what == nullptr) {
            return 0;
        }
        const Object object{sender, path};
        const bool gained = std::string_view(what) == "focused" && on != 0;
        if (std::string_view(what) == "defunct" && on != 0) {
            // Its path may name another object later.
            self.roles.erase(key(object));
        }
        std::optional<std::uint32_t> role;
        if (const auto known = self.roles.find(key(object)); known != self.roles.end()) {
            role = known->second;
        }
        {
            std::lock_guard lock(self.mutex);
            if (!gained) {
                // A widget that loses the focus, or goes, no longer has it.
                if (self.focused == object) {
                    self.forgetFocus();
                }
                self.changed.notify_all();
                return 0;
            }
            ++self.generation;
            self.focused = object;
            self.role = role;
            self.application.reset();
            self.pending = 0;
            self.moved = false;
            self.changed.notify_all();
        }
        if (!role) {
            self.askRole(object);
        }
        self.askName(object);
        return 0;
    }

    // No widget has the focus any more (it lost it, or its application left the bus). Under the
    // mutex.
    void forgetFocus() {
        ++generation;
        focused.reset();
        role.reset();
        application.reset();
        pending = 0;
    }

    // The roles of widgets that had the focus (and of terminals), so that the focus coming back
    // to one needs no question: a widget's role does not change.
    std::map<std::string, std::uint32_t> roles;

    static std::string key(const Object& object) { return object.sender + ' ' + object.path; }

    void remember(const Object& object, std::uint32_t role) {
        if (roles.size() >= 4096) {
            roles.clear();
        }
        roles[key(object)] = role;
    }

    static int onOwnerChanged(sd_bus_message* message, void* data, sd_bus_error*) {
        auto& self = *static_cast<Tracker*>(data);
        const char* name = nullptr;
        const char* before = nullptr;
        const char* after = nullptr;
        if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0 || name == nullptr ||
            after == nullptr || *after != '\0') {
            return 0;
        }
        self.names.erase(name);
        std::erase_if(self.roles, [&](const auto& entry) {
            return entry.first.starts_with(name + std::string(" "));
        });
        std::lock_guard lock(self.mutex);
        if (self.focused && self.focused->sender == name) {
            self.forgetFocus();
            self.changed.notify_all();
        }
        return 0;
    }

    // An answer about the focused widget, as far as it is still the focused one.
    struct Question {
        Tracker* tracker;
        std::uint64_t generation;
        // For a round trip: the last question it answers.
        std::uint64_t ticket = 0;
        // What it asks about, where it is asked of one widget.
        std::optional<Object> object = std::nullopt;
    };

    // Calls `member` without waiting; `handler` gets the reply (or the error at the call's
    // deadline) with `question`, which goes with the call. False when it could not be sent.
    bool call(const std::string& destination, const char* path, const char* interface,
              const char* member, sd_bus_message_handler_t handler, Question* question,
              const char* types = "", const char* first = nullptr, const char* second = nullptr) {
        sd_bus_slot* slot = nullptr;
        int r = -1;
        if (first == nullptr) {
            r = sd_bus_call_method_async(bus, &slot, destination.c_str(), path, interface, member,
                                         handler, question, types);
        } else {
            r = sd_bus_call_method_async(bus, &slot, destination.c_str(), path, interface, member,
                                         handler, question, types, first, second);
        }
        if (r < 0) {
            delete question;
            return false;
        }
        sd_bus_slot_set_destroy_callback(slot,
                                         [](void* data) { delete static_cast<Question*>(data); });
        sd_bus_slot_set_floating(slot, 1);
        sd_bus_slot_unref(slot);
        return true;
    }

    // A question about the focused widget, counted as pending until answered.
    Question* question() {
        std::lock_guard lock(mutex);
        ++pending;
        return new Question{this, generation};
    }

    void unasked() {
        std::lock_guard lock(mutex);
        pending = std::max(0, pending - 1);
        changed.notify_all();
    }

    void askRole(const Object& object) {
        auto* asked = question();
        asked->object = object;
        if (!call(object.sender, object.path.c_str(), accessibleInterface, "GetRole",
                  guarded<onRole>, asked)) {
            unasked();
        }
    }

    void askName(const Object& object) {
        if (const auto known = names.find(object.sender); known != names.end()) {
            std::lock_guard lock(mutex);
            application = known->second;
            changed.notify_all();
            return;
        }
        if (!call(object.sender, rootPath, "org.freedesktop.DBus.Properties", "Get",
                  guarded<onName>, question(), "ss", accessibleInterface, "Name")) {
            unasked();
        }
    }

    // Takes one answer in: `take` runs when it is still about the focused widget.
    template <typename Take> static void answered(Question* question, Take&& take) {
        Tracker& self = *question->tracker;
        std::lock_guard lock(self.mutex);
        if (question->generation == self.generation) {
            take(self);
            self.pending = std::max(0, self.pending - 1);
            self.changed.notify_all();
        }
    }

    static int onRole(sd_bus_message* reply, void* data, sd_bus_error*) {
        std::uint32_t role = 0;
        const bool read = !sd_bus_message_is_method_error(reply, nullptr) &&
                          sd_bus_message_read(reply, "u", &role) > 0;
        auto* question = static_cast<Question*>(data);
        if (read && question->object) {
            question->tracker->remember(*question->object, role);
        }
        answered(question, [&](Tracker& self) {
            if (read) {
                self.role = role;
            }
        });
        return 0;
    }

    static int onName(sd_bus_message* reply, void* data, sd_bus_error*) {
        const char* name = nullptr;
        const bool read = !sd_bus_message_is_method_error(reply, nullptr) &&
                          sd_bus_message_read(reply, "v", "s", &name) > 0 && name != nullptr;
        const char* sender = sd_bus_message_get_sender(reply);
        auto* question = static_cast<Question*>(data);
        if (read && sender != nullptr) {
            question->tracker->names[sender] = name;
        }
        answered(question, [&](Tracker& self) {
            if (read) {
                self.application = std::string(name);
            }
        });
        return 0;
    }

    // A round trip for the questions waiting. With a widget known to have the focus, to its
    // application: is it still focused? (An application sends its events before its answer, so
    // any focus event it sent before comes in first; a toolkit may send a focus change a moment
    // after making it.) Else to the bus: the events it had before come in before its answer.
    void sendSync() {
        if (bus == nullptr) {
            return;
        }
        std::uint64_t wanted = 0;
        std::optional<Object> confirm;
        std::uint64_t now = 0;
        {
            std::lock_guard lock(mutex);
            wanted = syncWanted;
            confirm = focused;
            now = generation;
        }
        if (wanted == syncSent) {
            return;
        }
        syncSent = wanted;
        if (confirm) {
            call(confirm->sender, confirm->path.c_str(), accessibleInterface, "GetState",
                 guarded<onConfirmed>, new Question{this, now, wanted});
        } else {
            call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                 guarded<onSync>, new Question{this, now, wanted});
        }
    }

    static int onSync(sd_bus_message*, void* data, sd_bus_error*) {
        auto* question = static_cast<Question*>(data);
        Tracker& self = *question->tracker;
        std::lock_guard lock(self.mutex);
        self.syncDone = std::max(self.syncDone, question->ticket);
        self.changed.notify_all();
        return 0;
    }

    // The focused widget's states: when it says it no longer has the focus (or is gone) and no
    // event has told where the focus went, the question waits for that event within its bound.
    static int onConfirmed(sd_bus_message* reply, void* data, sd_bus_error*) {
        auto* question = static_cast<Question*>(data);
        Tracker& self = *question->tracker;
        bool focusedNow = false;
        if (!sd_bus_message_is_method_error(reply, nullptr) &&
            sd_bus_message_enter_container(reply, 'a', "u") > 0) {
            std::uint32_t word = 0;
            for (unsigned index = 0; sd_bus_message_read(reply, "u", &word) > 0; ++index) {
                if (index == focusedState / 32) {
                    focusedNow = (word >> (focusedState % 32) & 1) != 0;
                }
            }
        }
        std::lock_guard lock(self.mutex);
        if (!focusedNow && question->generation == self.generation && self.focused) {
            self.focused.reset();
            self.role.reset();
            self.application.reset();
            self.pending = 0;
            ++self.generation;
            self.moved = true;
        }
        self.syncDone = std::max(self.syncDone, question->ticket);
        self.changed.notify_all();
        return 0;
    }
};

AccessibleFocus::AccessibleFocus() : AccessibleFocus(Timing{}) {}

AccessibleFocus::AccessibleFocus(Timing timing) : tracker_(std::make_shared<Tracker>(timing)) {}

AccessibleFocus::~AccessibleFocus() {
    // The thread ends at the stop signal, or when its call in flight ends by its deadline.
    notify(tracker_->stopFd);
}

std::optional<FocusedApplication> AccessibleFocus::focusedApplication() {
    auto& t = *tracker_;
    std::unique_lock lock(t.mutex);
    if (!t.started) {
        t.started = true;
        if (!t.start(tracker_)) {
            t.settled = true;
        }
    }
    const auto bound = t.asked ? t.timing.question : t.timing.first;
    t.asked = true;
    const auto ticket = ++t.syncWanted;
    notify(t.wakeFd);
    t.changed.wait_until(lock, Clock::now() + bound, [&] {
        return t.settled && (!t.connected || t.syncDone >= ticket) &&
               (t.focused ? t.pending == 0 : !t.moved);
    });
    // Where the focus went is not waited for again: it is unknown until an event says.
    t.moved = false;
    if (!t.focused || t.role != terminalRole) {
        return std::nullopt;
    }
    FocusedApplication focused{{}, true};
    if (t.application && !t.application->empty()) {
        focused.identifiers.push_back(*t.application);
    }
    return focused;
}

} // namespace kestrio
