#include "BusLoop.h"

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <systemd/sd-event.h>
#include <unistd.h>

namespace kestrio {

BusLoop::BusLoop() : owner_(std::this_thread::get_id()) {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0 || sd_event_new(&event_) < 0 ||
        sd_event_add_io(event_, &wake_, fd_, EPOLLIN, &BusLoop::onWake, this) < 0) {
        // Without a loop nothing of the link can work; there is no caller to report to.
        std::terminate();
    }
}

BusLoop::~BusLoop() {
    sd_event_source_unref(wake_);
    sd_event_unref(event_);
    if (fd_ >= 0) {
        close(fd_);
    }
}

void BusLoop::post(std::function<void()> work) {
    {
        std::lock_guard guard(mutex_);
        pending_.push_back(std::move(work));
        if (pending_.size() > 1) {
            return; // the loop has been woken for the work before and will take this too
        }
    }
    const std::uint64_t one = 1;
    while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

int BusLoop::run() {
    owner_ = std::this_thread::get_id();
    return sd_event_loop(event_);
}

void BusLoop::exit() {
    post([this] { sd_event_exit(event_, 0); });
}

int BusLoop::onWake(sd_event_source*, int, unsigned, void* userdata) {
    auto* self = static_cast<BusLoop*>(userdata);
    std::uint64_t count = 0;
    while (read(self->fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    self->drain();
    return 0;
}

void BusLoop::drain() {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard guard(mutex_);
        work.swap(pending_);
    }
    for (auto& item : work) {
        item();
    }
}

namespace {

class LoopQueue final : public DispatchQueue {
public:
    LoopQueue(BusLoop& loop, std::string label) : loop_(loop), label_(std::move(label)) {}
    void async(std::function<void()> work) override { loop_.post(std::move(work)); }
    const std::string& label() const override { return label_; }

private:
    BusLoop& loop_;
    std::string label_;
};

} // namespace

std::shared_ptr<DispatchQueue> BusLoop::queue(std::string label) {
    return std::make_shared<LoopQueue>(*this, std::move(label));
}

} // namespace kestrio
