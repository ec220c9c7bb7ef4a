#include "PortalKeyEvents.h"

#include "RemoteDesktopPortal.h"

#include <atomic>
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

constexpr std::int32_t keysymControlL = 0xffe3; // XK_Control_L
constexpr std::int32_t keysymV = 0x0076;        // XK_v

struct PortalKeyEvent {
    bool down = false;
    std::uint64_t flags = 0;
};

void signal(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = write(fd, &one, sizeof one);
}

void drain(int fd) {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto ignored = read(fd, &count, sizeof count);
}

} // namespace

// What the callers and the portal thread share. The connection and everything said on it
// belong to the portal thread alone; callers hand it tasks.
struct PortalKeyEvents::Shared {
    using Clock = RemoteDesktopPortal::Clock;

    PortalGrantStore store;
    Timing timing;
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Once written, stays readable: every wait of the portal thread ends.
    int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    std::thread thread;
    bool stopping = false;
    // A stored token whose grant was turned down, or whose session ended, since it was stored.
    std::optional<std::string> doubted;

    std::atomic<bool> alive{false};

    // The portal thread's own.
    std::unique_ptr<RemoteDesktopPortal> portal;
    bool granting = false;

    Shared(std::string directory, Timing timing) : store(std::move(directory)), timing(timing) {}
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
        signal(wakeFd);
        return true;
    }

    /// Runs `task` on the portal thread and waits for it until `bound` has passed.
    void runAndWait(std::function<void()> task, std::chrono::milliseconds bound) {
        try {
            auto done = std::make_shared<std::promise<void>>();
            auto finished = done->get_future();
            if (enqueue([task = std::move(task), done] {
                    task();
                    done->set_value();
                })) {
                finished.wait_for(bound);
            }
        } catch (...) {
        }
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
            if (portal && !portal->process()) {
                portal.reset();
            }
            pollfd fds[3] = {{wakeFd, POLLIN, 0}, {stopFd, POLLIN, 0}, {-1, 0, 0}};
            int timeout = -1;
            if (portal) {
                fds[2] = {portal->fd(), portal->events(), 0};
                timeout = portal->timeoutMs();
            }
            poll(fds, portal ? 3 : 2, timeout);
            if (fds[1].revents != 0) {
                break;
            }
            drain(wakeFd);
        }
        portal.reset();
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

    // The live session ended: untrusted until a start succeeds again.
    void lost() {
        if (alive.exchange(false)) {
            doubt(store.load());
        }
    }

    // What a start means for the grant. `used` is the token it restored from, if any: a token
    // is good once, so the new one replaces it at once, and a refused one is dropped.
    void settle(const RemoteDesktopPortal::StartResult& result,
                const std::optional<std::string>& used) {
        if (const auto* started = std::get_if<RemoteDesktopPortal::Started>(&result)) {
            if (started->restoreToken) {
                store.save(*started->restoreToken);
            } else if (used) {
                store.discard(*used);
            }
            doubt(std::nullopt);
            alive = true;
            return;
        }
        if (std::holds_alternative<RemoteDesktopPortal::Refused>(result) && used) {
            store.discard(*used);
        }
        doubt(used ? used : store.load());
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
            doubt(token);
            return;
        }
        settle(p->start(token, Clock::now() + timing.dialog), token);
    }

    void grant() {
        if (alive || granting) {
            return;
        }
        auto* p = connection();
        if (p == nullptr) {
            return;
        }
        granting = true;
        const auto result = p->start(std::nullopt, Clock::now() + timing.dialog);
        granting = false;
        if (!std::holds_alternative<RemoteDesktopPortal::Unsupported>(result)) {
            settle(result, std::nullopt);
        }
    }

    void send(const std::vector<std::pair<std::int32_t, bool>>& keys, Clock::time_point deadline) {
        // A keystroke that comes after its caller stopped waiting would land at a random moment.
        if (Clock::now() > deadline || !alive || !portal) {
            return;
        }
        for (const auto& [keysym, pressed] : keys) {
            if (!portal->notifyKeysym(keysym, pressed)) {
                return;
            }
        }
    }
};

PortalKeyEvents::PortalKeyEvents(std::string stateDirectory)
    : PortalKeyEvents(std::move(stateDirectory), Timing{}) {}

PortalKeyEvents::PortalKeyEvents(std::string stateDirectory, Timing timing)
    : shared_(std::make_shared<Shared>(std::move(stateDirectory), timing)) {}

PortalKeyEvents::~PortalKeyEvents() {
    std::thread thread;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        thread = std::move(shared_->thread);
    }
    signal(shared_->stopFd);
    // Every wait of the portal thread watches the stop signal; a bus call in flight ends by
    // its own deadline.
    if (thread.joinable()) {
        thread.join();
    }
}

std::unique_ptr<HelperInputWay> PortalKeyEvents::fromEnvironment() {
    std::map<std::string, std::string> environment;
    for (const char* name : {"XDG_STATE_HOME", "HOME"}) {
        if (const char* value = std::getenv(name)) {
            environment.emplace(name, value);
        }
    }
    return std::make_unique<PortalKeyEvents>(PortalGrantStore::defaultDirectory(environment));
}

HelperKeyEvents::Source PortalKeyEvents::createSource(int stateID) {
    if (shared_->alive) {
        return std::make_shared<int>(stateID);
    }
    if (const auto token = shared_->store.load()) {
        auto* shared = shared_.get();
        shared_->runAndWait([shared] { shared->restore(); }, shared_->timing.restoreWait);
        // A keystroke that found no session was not posted: the grant is in doubt until a
        // restore (perhaps one still waiting for the user) succeeds.
        if (!shared_->alive) {
            shared_->doubt(token);
        }
    }
    return std::make_shared<int>(stateID);
}

HelperKeyEvents::Event PortalKeyEvents::createKeyboardEvent(const Source&, std::uint16_t keyCode,
                                                            bool keyDown) {
    if (keyCode != vKey) {
        return nullptr;
    }
    return std::make_shared<PortalKeyEvent>(PortalKeyEvent{keyDown, 0});
}

void PortalKeyEvents::setFlags(const Event& event, std::uint64_t flags) {
    if (auto* key = static_cast<PortalKeyEvent*>(event.get())) {
        key->flags = flags;
    }
}

void PortalKeyEvents::post(int, const Event& event) {
    const auto* key = static_cast<const PortalKeyEvent*>(event.get());
    if (key == nullptr || !shared_->alive) {
        return;
    }
    const bool control = (key->flags & commandFlag) != 0;
    std::vector<std::pair<std::int32_t, bool>> keys;
    if (key->down) {
        if (control) {
            keys.emplace_back(keysymControlL, true);
        }
        keys.emplace_back(keysymV, true);
    } else {
        keys.emplace_back(keysymV, false);
        if (control) {
            keys.emplace_back(keysymControlL, false);
        }
    }
    auto* shared = shared_.get();
    const auto deadline = Shared::Clock::now() + shared_->timing.call;
    shared_->runAndWait([shared, keys, deadline] { shared->send(keys, deadline); },
                        shared_->timing.call);
}

bool PortalKeyEvents::isTrusted() {
    if (shared_->alive) {
        return true;
    }
    const auto token = shared_->store.load();
    if (!token) {
        return false;
    }
    std::lock_guard lock(shared_->mutex);
    return shared_->doubted != token;
}

void PortalKeyEvents::requestTrust() {
    auto* shared = shared_.get();
    shared_->enqueue([shared] { shared->grant(); });
}

} // namespace kestrio
