#pragma once

#include "Dispatch.h"

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct sd_event;
struct sd_event_source;

namespace kestrio {

/// An sd-event loop owned by one thread, with a thread-safe way to hand it work. Bus objects
/// live on such a loop and are touched only from its thread.
class BusLoop {
public:
    BusLoop();
    ~BusLoop();
    BusLoop(const BusLoop&) = delete;
    BusLoop& operator=(const BusLoop&) = delete;

    /// Runs `work` on the loop's thread, after what was posted before it. Safe from any thread.
    void post(std::function<void()> work);

    /// Runs the loop on the calling thread until `exit()`.
    int run();

    /// Ends `run()` once the work posted before has run. Safe from any thread.
    void exit();

    sd_event* event() const { return event_; }
    bool isLoopThread() const { return std::this_thread::get_id() == owner_; }

    /// A queue whose work runs on this loop.
    std::shared_ptr<DispatchQueue> queue(std::string label);

private:
    static int onWake(sd_event_source*, int, unsigned, void* userdata);
    void drain();

    sd_event* event_ = nullptr;
    sd_event_source* wake_ = nullptr;
    int fd_ = -1;
    std::mutex mutex_;
    std::vector<std::function<void()>> pending_;
    std::thread::id owner_;
};

} // namespace kestrio
