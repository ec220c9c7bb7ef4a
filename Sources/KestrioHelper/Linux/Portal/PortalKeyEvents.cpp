#include "PortalKeyEvents.h"

#include "Linux/BoundedMutex.h"
#include "Linux/PollDeadline.h"
#include "Linux/WakeFd.h"
#include "RemoteDesktopPortal.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kestrio {

namespace {

using Clock = RemoteDesktopPortal::Clock;
using Key = RemoteDesktopPortal::Key;

constexpr Key controlL{Key::Kind::keysym, 0xffe3};  // XK_Control_L
constexpr Key keyV{Key::Kind::keysym, 0x0076};      // XK_v
constexpr Key shiftL{Key::Kind::keysym, 0xffe1};    // XK_Shift_L
constexpr Key insertKey{Key::Kind::keysym, 0xff63}; // XK_Insert

// A Request's response code when the user said no; 2 is an interaction ended otherwise.
constexpr std::uint32_t userRefused = 1;

// What is left for a caller who stopped waiting for the portal thread: it finishes what it is
// doing within the chord's deadline; this is for a thread that was not scheduled in time.
constexpr auto lateGrace = std::chrono::milliseconds(250);

// The least time a chord's first key leaves before the chord's deadline for the desktop to take
// the chord and answer for it: a chord begun later would be given up before the desktop could say
// it had it.
constexpr auto chordMargin = std::chrono::milliseconds(100);

using wakefd::drain;
using wakefd::notify;

// One paste keystroke: the source its events are made from. It holds the session's turn while it
// lives: the next chord begins only once this one is over, since a press of a key already down is
// ignored by the desktop and two chords interleaved would paste once.
struct PortalChord {
    std::shared_ptr<BoundedMutex> turns;
    std::unique_lock<BoundedMutex> turn;
    // Nothing of the chord is sent, nor any answer awaited, after this: its caller's deadline
    // (less the time the answer needs to travel back) where it has one, else the way's own.
    Clock::time_point deadline;
    // No key of the chord is pressed after this, which leaves the desktop time to answer.
    Clock::time_point startBy;
    std::mutex mutex;
    // The caller stopped waiting: nothing more of the chord may be sent.
    bool abandoned = false;
    bool failed = false;
    // The user's keymap has no key the chord needs.
    bool untypable = false;
    int sent = 0;
    int answered = 0;
    // What the chord is, and its keys, as keysyms or as the user's key codes (none where the
    // user's keymap has no such key).
    PasteChord kind = PasteChord::controlV;
    Key control = controlL;
    Key v = keyV;
    std::optional<Key> shift = shiftL;
    std::optional<Key> insert = insertKey;
    // The portal thread's own: keys sent pressed and not yet released.
    std::vector<Key> held;
    // Typed on the desktop's EIS keyboard, whose answers to pings are the proof.
    bool throughEi = false;
};

// Whether the compositor the keys come from answers a round trip by the chord's `until` (true
// where there is none that can be asked): before the chord by the time its first key may go out,
// after it by its deadline.
bool compositorAnswers(const PasteKeySource* keys, PortalChord& chord,
                       Clock::time_point PortalChord::*until) {
    Clock::time_point by;
    {
        std::lock_guard lock(chord.mutex);
        by = chord.*until;
    }
    return keys == nullptr || keys->compositorAnswers(by).value_or(true);
}

struct PortalKeyEvent {
    std::shared_ptr<PortalChord> chord;
    bool down = false;
    std::uint64_t flags = 0;
};

} // namespace

// What the callers and the portal thread share. The connection and everything said on it
// belong to the portal thread alone; callers hand it tasks.
struct PortalKeyEvents::Shared {
    enum class Why {
        nothing,
        notKept,
        unsupported,
        withoutKeyboard,
        refused,
        desktopFailed,
        tokenRejected,
        noPortal
    };

    PortalGrantStore store;
    Timing timing;
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Once written, stays readable: every wait of the portal thread ends.
    int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    std::mutex mutex;
    std::condition_variable versionKnown;
    std::deque<std::function<void()>> tasks;
    std::thread thread;
    bool stopping = false;
    // A stored token whose grant was turned down, or whose session ended, since it was stored.
    std::optional<std::string> doubted;
    // The portal's interface version once known; whether it is being asked.
    std::optional<std::uint32_t> version;
    bool askingVersion = false;
    Why why = Why::nothing;

    std::atomic<bool> alive{false};
    // A restore is queued or under way: keystrokes wait for it rather than queue their own.
    bool restoring = false;
    std::condition_variable restoreEnded;
    // One chord at a time on the session.
    std::shared_ptr<BoundedMutex> turns = std::make_shared<BoundedMutex>();

    // The portal thread's own.
    std::unique_ptr<RemoteDesktopPortal> portal;
    bool granting = false;
    Clock::time_point lastKeystroke;

    // Opens a keyboard on an EIS connection; none where the build has no libei.
    EiKeyboardOpener eiOpener;
    // The portal thread's own: the live session's EIS keyboard, while there is one.
    std::unique_ptr<EiKeyboard> ei;
    // Whether there is one now, for callers.
    std::atomic<bool> eiReady{false};
    // The portal thread's own: a connection was handed out and no keyboard came of it.
    bool eiUnusable = false;

    Shared(std::string directory, Timing timing, EiKeyboardOpener opener)
        : store(std::move(directory)), timing(timing), eiOpener(std::move(opener)) {}
    ~Shared() {
        close(wakeFd);
        close(stopFd);
    }

    /// Hands `task` to the portal thread, starting it when needed; false when it cannot run.
    bool enqueue(std::function<void()> task) {
        std::lock_guard lock(mutex);
        if (stopping || wakeFd < 0 || stopFd < 0) {
            return false;
        }
        if (!thread.joinable()) {
            try {
                thread = std::thread([this] { run(); });
            } catch (...) {
                return false;
            }
        }
        tasks.push_back(std::move(task));
        notify(wakeFd);
        return true;
    }

    /// Runs `task` on the portal thread and waits for it until `bound` has passed; whether it
    /// ran to its end in that time.
    bool runAndWait(std::function<void()> task, std::chrono::milliseconds bound) {
        try {
            auto done = std::make_shared<std::promise<void>>();
            auto finished = done->get_future();
            if (enqueue([task = std::move(task), done] {
                    task();
                    done->set_value();
                })) {
                return finished.wait_for(bound) == std::future_status::ready;
            }
        } catch (...) {
        }
        return false;
    }

    // When an idle session is to be closed; none while there is nothing to close.
    std::optional<Clock::time_point> idleEnd() const {
        if (!portal || !portal->hasSession() || !alive) {
            return std::nullopt;
        }
        return lastKeystroke + timing.idle;
    }

    void run() {
        while (true) {
            std::deque<std::function<void()>> now;
            {
                std::lock_guard lock(mutex);
                if (stopping) {
                    break;
                }
                now.swap(tasks);
            }
            for (auto& task : now) {
                try {
                    task();
                } catch (...) {
                }
            }
            // Let go of what the tasks hold (a chord holds the session's turn) before waiting.
            now.clear();
            if (portal && !portal->process()) {
                portal.reset();
            }
            closeWhenIdle();
            if (ei && (!alive || !portal || !portal->hasSession() || !ei->process())) {
                dropEi();
            }
            pollfd fds[4] = {{wakeFd, POLLIN, 0}, {stopFd, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
            int timeout = -1;
            if (portal) {
                fds[2] = {portal->fd(), portal->events(), 0};
                timeout = portal->timeoutMs();
            }
            if (ei) {
                fds[3] = {ei->fd(), POLLIN, 0};
            }
            if (const auto end = idleEnd()) {
                const int idle = pollTimeoutUntil(*end);
                timeout = timeout < 0 ? idle : std::min(timeout, idle);
            }
            poll(fds, 4, timeout);
            if (fds[1].revents != 0) {
                break;
            }
            drain(wakeFd);
        }
        dropEi();
        portal.reset();
    }

    // Stops typing on the EIS keyboard and disconnects it.
    void dropEi() {
        ei.reset();
        eiReady = false;
    }

    // The live session's EIS keyboard, where the portal hands out a connection to the desktop's
    // EIS server and the build can use it; else the chord goes out as key calls. False when the
    // portal handed out a connection but no keyboard came of it: the portal refuses key calls on
    // a session once it has handed one out, so that session can type nothing.
    bool connectEi() {
        if (!eiOpener || eiUnusable || ei || !alive || !portal) {
            return true;
        }
        const auto deadline = Clock::now() + timing.call;
        const int fd = portal->connectToEis(deadline);
        if (fd < 0) {
            return true;
        }
        ei = eiOpener(fd, deadline, stopFd);
        eiReady = ei != nullptr;
        if (!ei) {
            // Not asked again until the session closes for idleness: the chords go out as key
            // calls meanwhile.
            eiUnusable = true;
        }
        return ei != nullptr;
    }

    // A session kept without keystrokes for Timing::idle is closed; the stored token brings it
    // back at the next one. A session that no stored token can bring back is kept, and looked
    // at again after another Timing::idle.
    void closeWhenIdle() {
        const auto end = idleEnd();
        if (!end || Clock::now() < *end) {
            return;
        }
        if (!store.load()) {
            lastKeystroke = Clock::now();
            return;
        }
        alive = false;
        portal->closeSession();
        // The desktop's keyboard is asked for again with the next session: a server that did
        // not answer once (stopped for a moment) may well answer now.
        eiUnusable = false;
    }

    RemoteDesktopPortal* connection() {
        if (portal && portal->broken()) {
            portal.reset();
        }
        if (!portal) {
            portal = RemoteDesktopPortal::connect(timing.call, stopFd, [this] { lost(); });
        }
        return portal.get();
    }

    void doubt(const std::optional<std::string>& token) {
        std::lock_guard lock(mutex);
        doubted = token;
    }

    void explain(Why reason) {
        std::lock_guard lock(mutex);
        why = reason;
    }

    // The live session ended (the desktop closed it, a chord got no answer in time, the portal
    // left): the next keystroke restores it. The grant still counts: no desktop refused it.
    void lost() { alive = false; }

    void learnVersion(RemoteDesktopPortal* p, Clock::time_point deadline) {
        const auto known = p->version(deadline);
        std::lock_guard lock(mutex);
        if (known) {
            version = known;
        }
        askingVersion = false;
        versionKnown.notify_all();
    }

    // What a start means for the grant. `used` is the token it restored from, if any: the
    // token the start hands out replaces it, and a refused one is dropped.
    void settle(const RemoteDesktopPortal::StartResult& result,
                const std::optional<std::string>& used) {
        using P = RemoteDesktopPortal;
        if (const auto* started = std::get_if<P::Started>(&result)) {
            if (started->restoreToken && store.save(*started->restoreToken)) {
                explain(Why::nothing);
            } else if (used) {
                // A restored session whose grant is no longer kept: usable while it lasts.
                store.discard(*used);
                explain(Why::notKept);
            } else {
                // A grant the desktop does not keep is no grant for a helper that starts later.
                portal->closeSession();
                explain(Why::notKept);
                doubt(std::nullopt);
                return;
            }
            doubt(std::nullopt);
            lastKeystroke = Clock::now();
            alive = true;
            return;
        }
        if (const auto* refused = std::get_if<P::Refused>(&result)) {
            // Only the user's own no (1) takes the grant away; anything else the desktop answers
            // (2: an error of its own, a dialog it ended) leaves the token for the next try.
            const bool byUser = refused->response == userRefused;
            if (used && byUser) {
                store.discard(*used);
            }
            explain(byUser ? Why::refused : Why::desktopFailed);
        } else if (std::holds_alternative<P::WithoutKeyboard>(result) ||
                   std::holds_alternative<P::TokenRejected>(result)) {
            // A grant without the keyboard, or a token the portal says it can never restore.
            if (used) {
                store.discard(*used);
            }
            explain(std::holds_alternative<P::WithoutKeyboard>(result) ? Why::withoutKeyboard
                                                                       : Why::tokenRejected);
        } else if (std::holds_alternative<P::Unsupported>(result)) {
            explain(Why::unsupported);
        } else {
            // No answer in time, or no portal: nothing was refused, and the stored grant still
            // counts; the next keystroke asks again.
            explain(Why::noPortal);
            return;
        }
        doubt(used ? used : store.load());
    }

    // Waits until `giveUpAt` for a live session, starting a restore unless one is queued or
    // under way already. A restore that reaches the portal thread only after `giveUpAt` is not
    // begun: nobody waits for it any more.
    void awaitRestore(Clock::time_point giveUpAt) {
        std::unique_lock lock(mutex);
        if (!restoring) {
            restoring = true;
            lock.unlock();
            const bool queued = enqueue([this, giveUpAt] {
                try {
                    if (Clock::now() < giveUpAt) {
                        restore();
                    }
                } catch (...) {
                    // Nothing begun is left half done; the next paste restores again.
                }
                {
                    std::lock_guard ended(mutex);
                    restoring = false;
                }
                restoreEnded.notify_all();
            });
            lock.lock();
            if (!queued) {
                restoring = false;
                return;
            }
        }
        restoreEnded.wait_until(lock, giveUpAt, [this] { return !restoring || alive; });
    }

    void restore() {
        if (alive) {
            return;
        }
        const auto token = store.load();
        if (!token) {
            return;
        }
        auto* p = connection();
        if (p == nullptr) {
            return;
        }
        const auto result =
            p->start(token, Clock::now() + timing.call, Clock::now() + timing.dialog);
        if (std::holds_alternative<RemoteDesktopPortal::Unsupported>(result)) {
            std::lock_guard lock(mutex);
            version = 1;
        }
        settle(result, token);
        if (!connectEi()) {
            // A session that can type nothing is replaced by one that takes key calls.
            alive = false;
            portal->closeSession();
            restore();
        }
    }

    void grant() {
        if (alive || granting) {
            return;
        }
        auto* p = connection();
        if (p == nullptr) {
            explain(Why::noPortal);
            return;
        }
        granting = true;
        // Setup asks right after login, perhaps while the bus is still starting the portal.
        const auto result =
            p->start(std::nullopt, Clock::now() + timing.reach, Clock::now() + timing.dialog);
        granting = false;
        if (std::holds_alternative<RemoteDesktopPortal::Unsupported>(result)) {
            std::lock_guard lock(mutex);
            version = 1;
            why = Why::unsupported;
            return;
        }
        settle(result, std::nullopt);
    }

    // Plays `keys` of `chord` on the live session, each call awaited before the next is sent.
    void play(PortalChord& chord, const std::vector<std::pair<Key, bool>>& keys) {
        lastKeystroke = Clock::now();
        if (ei) {
            playOnEi(chord, keys);
            return;
        }
        for (const auto& [key, pressed] : keys) {
            {
                std::lock_guard lock(chord.mutex);
                const auto now = Clock::now();
                if (chord.abandoned || chord.failed || now >= chord.deadline ||
                    (pressed && now >= chord.startBy) || !alive || !portal ||
                    !portal->hasSession()) {
                    chord.failed = true;
                    break;
                }
                ++chord.sent;
            }
            if (pressed) {
                chord.held.push_back(key);
            }
            const auto answer = portal->notifyKey(key, pressed, chord.deadline);
            std::lock_guard lock(chord.mutex);
            if (answer != RemoteDesktopPortal::KeyAnswer::answered) {
                chord.failed = true;
                break;
            }
            ++chord.answered;
            if (!pressed) {
                std::erase(chord.held, key);
            }
        }
        bool failed = false;
        {
            std::lock_guard lock(chord.mutex);
            failed = chord.failed || chord.abandoned;
            chord.failed = failed;
        }
        if (failed && !chord.held.empty()) {
            if (portal) {
                portal->giveUp(chord.held);
            }
            chord.held.clear();
        }
    }

    // Plays `keys` of `chord` on the EIS keyboard, as key codes of the keymap the desktop
    // announced for it: the desktop's answer to a ping before them and one after them, within
    // the chord's deadline, is what counts. Without an answer the keyboard stops, disconnects,
    // and the session is closed (the desktop releases what the keyboard held).
    void playOnEi(PortalChord& chord, const std::vector<std::pair<Key, bool>>& keys) {
        const auto announced = ei->keys();
        std::vector<EiKeyboard::KeyEvent> events;
        // The same key in the keymap the EIS keyboard announced (0 where it has none).
        const auto announcedCode = [&](const Key& key) -> std::uint32_t {
            if (key == chord.control) {
                return announced->control;
            }
            if (key == chord.v) {
                return announced->v;
            }
            if (chord.shift && key == *chord.shift) {
                return announced->shift;
            }
            if (chord.insert && key == *chord.insert) {
                return announced->insert;
            }
            return 0;
        };
        for (const auto& [key, pressed] : keys) {
            if (announced) {
                if (const auto code = announcedCode(key); code != 0) {
                    events.push_back({code, pressed});
                }
            } else if (key.kind == Key::Kind::keycode) {
                events.push_back({static_cast<std::uint32_t>(key.code), pressed});
            }
        }
        bool failed = false;
        bool pressedBefore = false;
        // The keyboard has no key of the chord: neither can it type the chords that follow.
        const bool untypable = events.size() != keys.size();
        {
            std::lock_guard lock(chord.mutex);
            const auto now = Clock::now();
            const bool presses =
                std::any_of(keys.begin(), keys.end(), [](const auto& key) { return key.second; });
            if (chord.abandoned || chord.failed || now >= chord.deadline ||
                (presses && now >= chord.startBy) || !alive || untypable) {
                chord.failed = failed = true;
                // Its key-down went out on the keyboard, its key-up will not: what it pressed
                // would stay down.
                pressedBefore = chord.throughEi && chord.sent > 0;
            } else {
                chord.sent += static_cast<int>(events.size());
                chord.throughEi = true;
            }
        }
        if (pressedBefore || (untypable && alive)) {
            // As when the desktop does not answer: the keyboard goes, and with the session the
            // desktop releases what its device held. A keyboard without the chord's keys is not
            // asked for again, and the next session takes key calls.
            eiUnusable = eiUnusable || untypable;
            dropEi();
            if (portal) {
                portal->giveUp({});
            }
            return;
        }
        if (failed) {
            return;
        }
        const auto typed = ei->type(events, chord.deadline);
        std::lock_guard lock(chord.mutex);
        if (typed == EiKeyboard::Typed::taken) {
            chord.answered += static_cast<int>(events.size());
            return;
        }
        chord.failed = true;
        dropEi();
        if (portal) {
            portal->giveUp({});
        }
    }
};

PortalKeyEvents::PortalKeyEvents(std::string stateDirectory,
                                 std::shared_ptr<const PasteKeySource> keys, EiKeyboardOpener ei)
    : PortalKeyEvents(std::move(stateDirectory), Timing{}, std::move(keys), std::move(ei)) {}

PortalKeyEvents::PortalKeyEvents(std::string stateDirectory, Timing timing,
                                 std::shared_ptr<const PasteKeySource> keys, EiKeyboardOpener ei)
    : shared_(std::make_shared<Shared>(std::move(stateDirectory), timing, std::move(ei))),
      keys_(std::move(keys)), focus_(std::make_unique<AccessibleFocus>()) {
    // A stored grant counts only where the portal can keep grants: its version is asked now,
    // so that the first trust query finds it known.
    if (shared_->store.load()) {
        auto* shared = shared_.get();
        {
            std::lock_guard lock(shared->mutex);
            shared->askingVersion = true;
        }
        if (!shared->enqueue([shared] {
                if (auto* p = shared->connection()) {
                    shared->learnVersion(p, Clock::now() + shared->timing.call);
                } else {
                    std::lock_guard lock(shared->mutex);
                    shared->askingVersion = false;
                    shared->versionKnown.notify_all();
                }
            })) {
            std::lock_guard lock(shared->mutex);
            shared->askingVersion = false;
        }
    }
}

PortalKeyEvents::~PortalKeyEvents() {
    std::thread thread;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        thread = std::move(shared_->thread);
    }
    notify(shared_->stopFd);
    // Every wait of the portal thread watches the stop signal; a bus call in flight ends by
    // its own deadline.
    if (thread.joinable()) {
        thread.join();
    }
}

std::unique_ptr<HelperInputWay>
PortalKeyEvents::fromEnvironment(std::shared_ptr<const PasteKeySource> keys, EiKeyboardOpener ei) {
    std::map<std::string, std::string> environment;
    for (const char* name : {"XDG_STATE_HOME", "HOME"}) {
        if (const char* value = std::getenv(name)) {
            environment.emplace(name, value);
        }
    }
    // What an open session costs the user differs: GNOME lights its sharing indicator while one
    // is open and restores silently, so the session goes after a minute; KDE Plasma shows a tray
    // item while one is open, but posts two notifications at every restore, so it is kept longer.
    Timing timing;
    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    if (desktops != nullptr &&
        (":" + std::string(desktops) + ":").find(":KDE:") != std::string::npos) {
        timing.idle = std::chrono::minutes(15);
    }
    return std::make_unique<PortalKeyEvents>(PortalGrantStore::defaultDirectory(environment),
                                             timing, std::move(keys), std::move(ei));
}

HelperKeyEvents::Source PortalKeyEvents::createSource(int) {
    auto chord = std::make_shared<PortalChord>();
    // The whole chord types with the keys of one keymap: the one in use as it begins.
    if (const auto keys = keys_ ? keys_->keys() : std::nullopt) {
        const auto code = [](std::uint32_t key) -> std::optional<Key> {
            if (key == 0) {
                return std::nullopt;
            }
            return Key{Key::Kind::keycode, static_cast<std::int32_t>(key)};
        };
        chord->control = {Key::Kind::keycode, static_cast<std::int32_t>(keys->control)};
        chord->v = {Key::Kind::keycode, static_cast<std::int32_t>(keys->v)};
        chord->shift = code(keys->shift);
        chord->insert = code(keys->insert);
    }
    if (!shared_->alive && shared_->store.load()) {
        // A keystroke that finds no session within the wait is not posted; the one restore under
        // way goes on (perhaps waiting for the user), and the grant counts until a desktop
        // refuses it.
        shared_->awaitRestore(Clock::now() + shared_->timing.restoreWait);
    }
    chord->deadline = Clock::now() + shared_->timing.chord;
    chord->startBy = chord->deadline - chordMargin;
    chord->turns = shared_->turns;
    chord->turn = std::unique_lock(*chord->turns, std::defer_lock);
    if (!chord->turn.try_lock_until(chord->deadline)) {
        return nullptr; // the chord before it still holds the session past this one's deadline
    }
    return chord;
}

HelperKeyEvents::Event PortalKeyEvents::createKeyboardEvent(const Source& source,
                                                            std::uint16_t keyCode, bool keyDown) {
    if (keyCode != vKey || !source) {
        return nullptr;
    }
    auto chord = std::static_pointer_cast<PortalChord>(source);
    if (keyDown) {
        // A chord the user's keymap has no keys for is no chord: no event is made.
        std::lock_guard lock(chord->mutex);
        if (chord->untypable) {
            return nullptr;
        }
    }
    return std::make_shared<PortalKeyEvent>(PortalKeyEvent{std::move(chord), keyDown, 0});
}

void PortalKeyEvents::setFlags(const Event& event, std::uint64_t flags) {
    if (auto* key = static_cast<PortalKeyEvent*>(event.get())) {
        key->flags = flags;
    }
}

void PortalKeyEvents::post(int, const Event& event) {
    const auto* key = static_cast<const PortalKeyEvent*>(event.get());
    if (key == nullptr || !key->chord) {
        return;
    }
    const auto chord = key->chord;
    bool failed = false;
    {
        std::lock_guard lock(chord->mutex);
        if (!shared_->alive) {
            chord->failed = true;
        }
        failed = chord->failed;
    }
    if (!failed && key->down && !shared_->eiReady &&
        !compositorAnswers(keys_.get(), *chord, &PortalChord::startBy)) {
        // A stopped compositor would type the chord whenever it resumes: none is sent to it.
        std::lock_guard lock(chord->mutex);
        chord->failed = failed = true;
    }
    const bool control = (key->flags & commandFlag) != 0;
    std::vector<std::pair<Key, bool>> keys;
    if (failed) {
        // Nothing more of this chord; the portal thread releases what it may hold.
    } else {
        // The chord's modifiers (with the Command flag) are pressed in order before its key and
        // released after it in reverse.
        std::vector<Key> modifiers;
        Key main = chord->v;
        if (chord->kind == PasteChord::shiftInsert) {
            main = *chord->insert;
        }
        if (control && chord->kind != PasteChord::shiftInsert) {
            modifiers.push_back(chord->control);
        }
        if (control && chord->kind != PasteChord::controlV) {
            modifiers.push_back(*chord->shift);
        }
        if (key->down) {
            for (const auto& modifier : modifiers) {
                keys.emplace_back(modifier, true);
            }
            keys.emplace_back(main, true);
        } else {
            keys.emplace_back(main, false);
            for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
                keys.emplace_back(*it, false);
            }
        }
    }
    auto* shared = shared_.get();
    const auto task = [shared, chord, keys] { shared->play(*chord, keys); };
    if (failed) {
        shared_->enqueue(task);
        return;
    }
    const auto bound =
        std::chrono::ceil<std::chrono::milliseconds>(chord->deadline - Clock::now()) + lateGrace;
    if (!shared_->runAndWait(task, std::max(bound, lateGrace))) {
        std::lock_guard lock(chord->mutex);
        chord->abandoned = true;
        chord->failed = true;
    }
}

void PortalKeyEvents::usePasteChord(const Source& source, PasteChord kind) {
    auto* chord = static_cast<PortalChord*>(source.get());
    if (chord == nullptr) {
        return;
    }
    std::lock_guard lock(chord->mutex);
    chord->kind = kind;
    // A keymap without a key the chord needs cannot type it: nothing of it is sent.
    const bool typable = kind == PasteChord::controlV ||
                         (kind == PasteChord::controlShiftV && chord->shift) ||
                         (kind == PasteChord::shiftInsert && chord->shift && chord->insert);
    if (!typable) {
        chord->failed = chord->untypable = true;
    }
}

void PortalKeyEvents::postNoLaterThan(const Source& source, Clock::time_point until) {
    auto* chord = static_cast<PortalChord*>(source.get());
    if (chord == nullptr) {
        return;
    }
    std::lock_guard lock(chord->mutex);
    chord->deadline = std::min(chord->deadline, until);
    chord->startBy = std::min(chord->startBy, chord->deadline - chordMargin);
}

bool PortalKeyEvents::delivered(const Source& source) {
    auto* chord = static_cast<PortalChord*>(source.get());
    if (chord == nullptr) {
        return false;
    }
    // Asked once the chord is over: the next one may begin.
    if (chord->turn.owns_lock()) {
        chord->turn.unlock();
    }
    {
        std::lock_guard lock(chord->mutex);
        if (chord->failed || chord->sent == 0 || chord->answered != chord->sent) {
            return false;
        }
        if (chord->throughEi) {
            // The desktop answered a ping after the chord: it has processed it.
            return true;
        }
    }
    // The portal answers a key call once it has passed it on, not once the desktop has typed
    // it: a compositor that does not answer now has not typed the chord.
    return compositorAnswers(keys_.get(), *chord, &PortalChord::deadline);
}

bool PortalKeyEvents::isTrusted() {
    if (shared_->alive) {
        return true;
    }
    const auto token = shared_->store.load();
    if (!token) {
        return false;
    }
    std::unique_lock lock(shared_->mutex);
    shared_->versionKnown.wait_for(lock, shared_->timing.versionWait,
                                   [this] { return !shared_->askingVersion; });
    if (shared_->version && *shared_->version < RemoteDesktopPortal::persistentVersion) {
        return false;
    }
    return shared_->doubted != token;
}

void PortalKeyEvents::requestTrust() {
    auto* shared = shared_.get();
    shared_->enqueue([shared] { shared->grant(); });
}

std::optional<FocusedApplication> PortalKeyEvents::focusedApplication() {
    return focus_->focusedApplication();
}

std::optional<std::string> PortalKeyEvents::whyUntrusted() {
    using Why = Shared::Why;
    Why why = Why::nothing;
    {
        std::lock_guard lock(shared_->mutex);
        why = shared_->why;
    }
    switch (why) {
    case Why::notKept:
        return "the desktop granted remote interaction without keeping it (no restore token); "
               "allow again with \"Remember This Selection\" ticked";
    case Why::unsupported:
        return "the desktop's RemoteDesktop portal (interface version 1) cannot keep a grant";
    case Why::withoutKeyboard:
        return "the desktop granted remote interaction without the keyboard";
    case Why::refused:
        return "the desktop's remote interaction dialog was declined";
    case Why::desktopFailed:
        return "the desktop's RemoteDesktop portal ended the request without a grant (response "
               "2: an error of the desktop's own, or a dialog it closed), not a refusal by the "
               "user";
    case Why::tokenRejected:
        return "the desktop no longer accepts the stored grant; allow remote interaction again";
    case Why::noPortal:
        return "no RemoteDesktop portal answered";
    case Why::nothing:
        break;
    }
    return std::nullopt;
}

} // namespace kestrio
