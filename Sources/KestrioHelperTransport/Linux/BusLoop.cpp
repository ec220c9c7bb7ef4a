#include "BusLoop.h"

#include "BusDriver.h"
#include "HeapRelease.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <system_error>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

namespace kestrio {

namespace {

// Messages dispatched in one go before the loop looks at its posted work again.
constexpr int dispatchBudget = 64;

// Messages the bus library may hold to be written (the replies that have not gone out) before
// the loop stops taking calls off the bus. While it holds more, the bus is only written to: the
// calls wait in the bus daemon, under its own limits, and none is read, answered or refused
// here until the queue has gone below the bound. Each reply held costs about 1.6 KB; a bus daemon
// busy with many peers reads a connection's messages far more slowly than it hands it calls.
constexpr std::uint64_t writeQueueBound = 256;

// How long claimed work may run on the loop's thread before the standby serves the bus.
constexpr std::int64_t standbyAfterNanos = 2000000;

std::int64_t monotonicNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// How long after a peer's departure the heap is given back, unless another departure follows
// (or the pool still has threads; it is then looked at again as long after).
constexpr std::int64_t releaseAfterNanos = 200000000;

// The clock the bus library's timeouts are in.
std::uint64_t monotonicMicros() {
    return static_cast<std::uint64_t>(monotonicNanos()) / 1000u;
}

// Whether the bus may be processed while its write queue is over the bound: poll said its socket
// takes more (or that it has gone), or a timeout of the bus (`until`) is due. Processing then
// writes, or ends a call that timed out, before it would read anything.
bool mayProcess(short revents, std::uint64_t until) {
    return (revents & (POLLOUT | POLLERR | POLLHUP)) != 0 ||
           (until != UINT64_MAX && until <= monotonicMicros());
}

// The poll timeout in milliseconds until the absolute monotonic time `until` (rounded up).
int timeoutUntil(std::uint64_t until) {
    if (until == UINT64_MAX) {
        return -1;
    }
    const std::uint64_t now = monotonicMicros();
    if (until <= now) {
        return 0;
    }
    const std::uint64_t millis = (until - now + 999) / 1000;
    return millis > 60000 ? 60000 : static_cast<int>(millis);
}

// Reads an eventfd or timerfd empty; whether there was anything to read.
bool drainFd(int fd) {
    std::uint64_t count = 0;
    ssize_t r = 0;
    while ((r = read(fd, &count, sizeof count)) < 0 && errno == EINTR) {
    }
    return r == sizeof count && count > 0;
}

void signalFd(int fd) {
    const std::uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void armTimer(int fd, std::int64_t nanos) {
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(nanos / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(nanos % 1000000000);
    timerfd_settime(fd, 0, &spec, nullptr);
}

} // namespace

std::shared_ptr<BusLoop> BusLoop::create() {
    auto loop = std::shared_ptr<BusLoop>(new BusLoop);
    // Work no thread can be made for runs on the loop's own thread, without the bus held (never
    // on the standby's, which holds the bus while it dispatches, nor on the thread that asked),
    // while the loop runs: a client's loop never does, and work left to it would never run.
    DispatchQueue::setFallback([weakLoop = std::weak_ptr<BusLoop>(loop)](auto& work) {
        const auto loop = weakLoop.lock();
        return loop && loop->postWhileRunning(work);
    });
    return loop;
}

BusLoop::BusLoop()
    : loopThread_(std::this_thread::get_id()),
      handOff_(DispatchQueue::create("bus hand-off", DispatchQueue::Kind::concurrent)) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    standbyWakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (wakeFd_ < 0 || standbyWakeFd_ < 0 || timerFd_ < 0) {
        // Without a way to wake the loop nothing of the link can work; there is no caller to
        // report to.
        std::terminate();
    }
}

BusLoop::~BusLoop() {
    // The last holder: nobody else can reach the bus any more.
    if (bus_ != nullptr) {
        sd_bus_close(bus_);
        sd_bus_unref(bus_);
    }
    close(wakeFd_);
    close(standbyWakeFd_);
    close(timerFd_);
}

void BusLoop::post(std::function<void()> work) {
    {
        std::lock_guard guard(postMutex_);
        if (ended_) {
            return;
        }
        posted_.push_back(std::move(work));
        if (posted_.size() > 1) {
            return; // the loop has been woken for the work before and will take this too
        }
    }
    wake();
}

bool BusLoop::postWhileRunning(std::function<void()>& work) {
    {
        std::lock_guard guard(postMutex_);
        if (!running_ || ended_) {
            return false;
        }
        posted_.push_back(std::move(work));
        if (posted_.size() > 1) {
            return true;
        }
    }
    wake();
    return true;
}

void BusLoop::wake() {
    const std::uint64_t one = 1;
    while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void BusLoop::runPosted() {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard guard(postMutex_);
        work.swap(posted_);
    }
    for (auto& item : work) {
        try {
            item();
        } catch (...) {
            // Work that fails has no one to report to; the loop goes on with the next.
        }
    }
}

void BusLoop::exit() {
    {
        std::lock_guard guard(mutex_);
        exiting_ = true;
    }
    wake();
}

bool BusLoop::open() {
    if (bus_ != nullptr || closed_) {
        return false;
    }
    // Opening only starts connecting: the authentication and the bus's hello complete on the
    // loop, and calls written before then wait in the bus's queue.
    bus_ = BusDriver::openSessionBus();
    if (bus_ == nullptr) {
        closed_ = true;
        return false;
    }
    return true;
}

void BusLoop::written() {
    if (bus_ == nullptr || closed_ || isLoopThread()) {
        return;
    }
    std::uint64_t until = UINT64_MAX;
    sd_bus_get_timeout(bus_, &until);
    if ((events() & ~polledEvents_) != 0 || until < polledTimeout_) {
        // Whoever waits on the bus now: the standby while it serves it, else the loop.
        if (standbyServing_) {
            signalFd(standbyWakeFd_);
        } else {
            wake();
        }
    }
}

bool BusLoop::serving() {
    std::lock_guard guard(mutex_);
    return bus_ != nullptr && !closed_ && !exiting_ && sd_bus_is_open(bus_) > 0;
}

void BusLoop::readArrived() {
    std::lock_guard guard(mutex_);
    if (bus_ == nullptr || closed_) {
        return;
    }
    // Never more than a few batches: a flood is not read to its end on a caller's path.
    // Nor while replies wait to be written: what has arrived stays with the bus daemon.
    for (int read = 0; read < 4 * dispatchBudget && !backedUp(); ++read) {
        if (sd_bus_process(bus_, nullptr) <= 0) {
            break;
        }
    }
    written();
}

bool BusLoop::backedUp() const {
    std::uint64_t queued = 0;
    return sd_bus_get_n_queued_write(bus_, &queued) >= 0 && queued > writeQueueBound;
}

int BusLoop::events() const {
    const int events = sd_bus_get_events(bus_);
    return events > 0 && backedUp() ? events & ~POLLIN : events;
}

bool BusLoop::dispatch(int& budget, bool& writable) {
    int r = 0;
    // Once the loop has taken work to run itself it stops reading: the reply goes out first, and
    // the bus is not asked again for what is surely not there yet.
    while (budget > 0 && !claimed_) {
        if (backedUp()) {
            // Processed once for each time poll said the socket takes more: the bus library
            // writes what it can and goes no further when it has written a message; it reads
            // only when the socket took none whole.
            if (!writable) {
                break;
            }
            writable = false;
        }
        if ((r = sd_bus_process(bus_, nullptr)) <= 0) {
            break;
        }
        --budget;
    }
    return r >= 0 && sd_bus_is_open(bus_) > 0;
}

void BusLoop::runClaimed(std::unique_lock<std::recursive_mutex>& lock) {
    if (!standbyStarted_) {
        try {
            std::thread([self = shared_from_this()] { self->standby(); }).detach();
            standbyStarted_ = true;
        } catch (const std::system_error&) {
            // Without a standby the work goes to the queue's own threads.
            handOff_->async([queue = std::move(claimed_)] { queue->runClaimed(); });
            return;
        }
    }
    // Under a watchdog: should the work run long, the standby serves the bus meanwhile. The
    // watchdog's timer is left running when the work is done, and set again only when it has
    // gone off: the standby looks at how long the loop has been away when it does, so that a busy
    // loop does not set a timer per message.
    away_ = true;
    awaySince_ = monotonicNanos();
    if (!timerArmed_) {
        armTimer(timerFd_, standbyAfterNanos);
        timerArmed_ = true;
    }
    if (auto queue = std::move(claimed_)) {
        lock.unlock();
        queue->runClaimed();
        queue = nullptr;
        lock.lock();
    }
    away_ = false;
    if (standbyServing_) {
        signalFd(standbyWakeFd_);
    }
}

void BusLoop::standby() {
    std::unique_lock lock(mutex_);
    while (!exiting_ && !closed_) {
        lock.unlock();
        pollfd fds[2] = {{timerFd_, POLLIN, 0}, {standbyWakeFd_, POLLIN, 0}};
        poll(fds, 2, -1);
        const bool timerWentOff = drainFd(timerFd_);
        drainFd(standbyWakeFd_);
        lock.lock();
        if (timerWentOff) {
            timerArmed_ = false;
        }
        if (standbyReleases_) {
            // Its own cache can be emptied only on this thread: added to the loop's, and all
            // released together.
            standbyReleases_ = false;
            auto blocks = std::move(releasing_);
            releasing_.clear();
            lock.unlock();
            auto own = HeapRelease::takeCached();
            blocks.insert(blocks.end(), own.begin(), own.end());
            HeapRelease::release(std::move(blocks), {});
            lock.lock();
        }
        if (!away_) {
            continue;
        }
        const std::int64_t awayFor = monotonicNanos() - awaySince_;
        if (awayFor < standbyAfterNanos) {
            // Away on later work than the timer was set for: look again when that has run long.
            if (!timerArmed_) {
                armTimer(timerFd_, standbyAfterNanos - awayFor);
                timerArmed_ = true;
            }
            continue;
        }
        // The loop thread is held up by its work: serve the bus until it is back, handing
        // everything to the queues' own threads meanwhile.
        standbyServing_ = true;
        if (claimed_) {
            handOff_->async([queue = std::move(claimed_)] { queue->runClaimed(); });
        }
        bool writable = false;
        while (away_ && !exiting_ && bus_ != nullptr && !closed_) {
            int budget = dispatchBudget;
            if (!dispatch(budget, writable)) {
                break; // the loop sees the bus gone when it is back
            }
            std::uint64_t until = UINT64_MAX;
            sd_bus_get_timeout(bus_, &until);
            pollfd busFds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(events()), 0},
                                {standbyWakeFd_, POLLIN, 0}};
            const int timeout = budget == 0 ? 0 : timeoutUntil(until);
            lock.unlock();
            poll(busFds, 2, timeout);
            drainFd(standbyWakeFd_);
            lock.lock();
            writable = mayProcess(busFds[0].revents, until);
        }
        standbyServing_ = false;
        wake();
    }
}

void BusLoop::releaseHeapSoon() {
    releaseAt_ = monotonicNanos() + releaseAfterNanos;
    if (!isLoopThread()) {
        wake(); // the loop's poll does not wait for it yet
    }
}

int BusLoop::releaseTimeout() const {
    if (releaseAt_ == 0) {
        return -1;
    }
    const std::int64_t left = releaseAt_ - monotonicNanos();
    return left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
}

void BusLoop::releaseHeap() {
    if (DispatchQueue::poolThreads() > 0) {
        // The pool's threads still hold what they freed, and the loop's and the standby's
        // threads may still free more of the burst: the release waits until the pool is idle.
        releaseAt_ = monotonicNanos() + releaseAfterNanos;
        return;
    }
    releaseAt_ = 0;
    auto blocks = HeapRelease::takeCached();
    if (standbyStarted_ && !standbyReleases_ && !closed_ && !exiting_) {
        releasing_ = std::move(blocks);
        standbyReleases_ = true;
        signalFd(standbyWakeFd_);
    } else {
        HeapRelease::release(std::move(blocks), {});
    }
}

int BusLoop::run() {
    {
        std::lock_guard guard(postMutex_);
        running_ = true;
    }
    std::unique_lock lock(mutex_);
    loopThread_ = std::this_thread::get_id();
    int status = 0;
    bool writable = false;
    while (!exiting_) {
        lock.unlock();
        runPosted();
        lock.lock();
        if (exiting_) {
            break;
        }
        if (releaseAt_ != 0 && monotonicNanos() >= releaseAt_ && !standbyServing_ && !claimed_) {
            releaseHeap();
        }
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
        int timeout = -1;
        if (bus_ != nullptr && !closed_ && standbyServing_) {
            // The standby still has the bus; it wakes the loop when it lets go.
        } else if (bus_ != nullptr && !closed_) {
            int budget = dispatchBudget;
            if (!dispatch(budget, writable)) {
                status = 1;
                break;
            }
            if (claimed_) {
                runClaimed(lock);
                continue;
            }
            std::uint64_t until = UINT64_MAX;
            sd_bus_get_timeout(bus_, &until);
            polledEvents_ = events();
            polledTimeout_ = until;
            fds[1] = {sd_bus_get_fd(bus_), static_cast<short>(polledEvents_), 0};
            timeout = budget == 0 ? 0 : timeoutUntil(until);
            const int release = releaseTimeout();
            if (release >= 0 && (timeout < 0 || release < timeout)) {
                timeout = release;
            }
        }
        lock.unlock();
        poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout);
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            while (read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
            }
        }
        lock.lock();
        writable = fds[1].fd >= 0 && mayProcess(fds[1].revents, polledTimeout_);
    }
    // Closed here, on the loop, so that no caller ever waits for it; nothing is flushed, since
    // a flush could wait for a bus that has stopped reading.
    if (bus_ != nullptr && !closed_) {
        sd_bus_close(bus_);
    }
    closed_ = true;
    // Blocks the standby was to release and has not taken: it will not now.
    for (void* block : releasing_) {
        std::free(block);
    }
    releasing_.clear();
    standbyReleases_ = false;
    signalFd(standbyWakeFd_);
    // Work taken but not run yet still runs, on the queue's own threads.
    if (claimed_) {
        handOff_->async([queue = std::move(claimed_)] { queue->runClaimed(); });
    }
    lock.unlock();
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard guard(postMutex_);
        ended_ = true;
        dropped.swap(posted_);
    }
    return status;
}

namespace {

class LoopQueue final : public DispatchQueue {
public:
    LoopQueue(std::shared_ptr<BusLoop> loop, std::string label)
        : loop_(std::move(loop)), label_(std::move(label)) {}
    void async(std::function<void()> work) override { loop_->post(std::move(work)); }
    const std::string& label() const override { return label_; }

private:
    std::shared_ptr<BusLoop> loop_;
    std::string label_;
};

} // namespace

std::shared_ptr<DispatchQueue> BusLoop::queue(std::string label) {
    return std::make_shared<LoopQueue>(shared_from_this(), std::move(label));
}

} // namespace kestrio
