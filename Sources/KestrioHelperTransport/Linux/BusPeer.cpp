#include "BusPeer.h"

#include "BusDictionary.h"
#include "BusDriver.h"

#include <unistd.h>

namespace kestrio {

namespace {

using namespace std::chrono_literals;

// One peer's messages waiting for their turn are bounded by count and by bytes, and all peers'
// together by bytes, so that a flood cannot grow the helper without bound: what does not fit is
// dropped unanswered and its calls time out. A message always fits a peer that has nothing
// waiting, however large, as long as the whole helper has room.
constexpr int peerBacklogCount = 256;
constexpr std::size_t peerBacklogBytes = std::size_t{16} << 20;
constexpr std::size_t allBacklogBytes = std::size_t{64} << 20;

// Calls of a peer whose credentials are still being asked about, kept in order meanwhile.
constexpr std::size_t waitingLimit = 64;

constexpr auto credentialsTimeout = 5s;

std::size_t bytesOf(const XPCDictionary& dictionary) {
    std::size_t bytes = 0;
    for (const auto& [key, value] : dictionary.values()) {
        bytes += key.size() + (value ? value->size() : 0) + 16;
    }
    return bytes;
}

} // namespace

BusReply::BusReply(std::shared_ptr<BusLoop> loop, sd_bus_message* call) : loop_(std::move(loop)) {
    if (sd_bus_message_new_method_return(call, &message_) < 0) {
        message_ = nullptr;
    }
}

BusReply::~BusReply() {
    std::lock_guard guard(loop_->mutex());
    sd_bus_message_unref(message_);
}

bool BusReply::send(const XPCDictionary& dictionary) {
    std::lock_guard guard(loop_->mutex());
    sd_bus* bus = loop_->bus();
    if (message_ == nullptr || bus == nullptr) {
        return false;
    }
    const bool sent = BusDictionary::append(message_, dictionary) >= 0 &&
                      sd_bus_send(bus, message_, nullptr) >= 0;
    message_ = sd_bus_message_unref(message_);
    loop_->written();
    return sent;
}

bool BusWork::waitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return idle.wait_until(lock, deadline, [this] { return running == 0; });
}

BusPeer::BusPeer(std::shared_ptr<BusLoop> loop, std::string name, std::shared_ptr<BusWork> work)
    : loop_(std::move(loop)), name_(std::move(name)), work_(std::move(work)),
      queue_(DispatchQueue::create("peer " + name_, DispatchQueue::Kind::serial)) {}

BusPeer::~BusPeer() {
    std::lock_guard guard(loop_->mutex());
    for (sd_bus_message* call : waiting_) {
        sd_bus_message_unref(call);
    }
}

int BusPeer::setPeerCodeSigningRequirement(const std::string&) {
    requirementAttached_ = true;
    return 0;
}

void BusPeer::cancel() {
    cancelled_ = true;
    handler_ = nullptr;
}

void BusPeer::sendMessage(const XPCDictionary& reply) {
    if (auto target = std::static_pointer_cast<BusReply>(reply.replyTarget())) {
        target->send(reply);
    }
}

void BusPeer::sendMessageWithReply(const XPCDictionary&, std::shared_ptr<DispatchQueue> replies,
                                   EventHandler handler) {
    replies->async([handler] { handler(XPCError{XPCError::Kind::invalid}); });
}

void BusPeer::receive(sd_bus_message* call) {
    if (!isServed() || sd_bus_message_get_expect_reply(call) <= 0) {
        return; // a call that wants no reply is dropped before anything is read or kept
    }
    if (!requirementAttached_ || admission_ == Admission::admitted) {
        handle(call);
        return;
    }
    if (admission_ == Admission::refused) {
        sd_bus_reply_method_errorf(call, SD_BUS_ERROR_ACCESS_DENIED,
                                   "Only the helper's own user may call it");
        return;
    }
    if (waiting_.size() < waitingLimit) {
        waiting_.push_back(sd_bus_message_ref(call));
    }
    if (admission_ == Admission::unknown) {
        ask();
    }
}

void BusPeer::ask() {
    sd_bus* bus = loop_->bus();
    admission_ = Admission::asking;
    const bool asked =
        bus != nullptr &&
        BusDriver::askUser(bus, name_, credentialsTimeout,
                           [weakSelf = weak_from_this()](std::optional<uid_t> user) {
                               if (auto self = weakSelf.lock()) {
                                   self->admit(user ? std::optional<bool>(*user == geteuid())
                                                    : std::nullopt);
                               }
                           });
    if (!asked) {
        admit(std::nullopt);
    }
}

void BusPeer::admit(std::optional<bool> admitted) {
    std::deque<sd_bus_message*> calls;
    calls.swap(waiting_);
    // Without an answer the calls so far are dropped unanswered, and the next call asks again.
    admission_ = !admitted   ? Admission::unknown
                 : *admitted ? Admission::admitted
                             : Admission::refused;
    for (sd_bus_message* call : calls) {
        if (admission_ == Admission::admitted) {
            handle(call);
        } else if (admission_ == Admission::refused) {
            sd_bus_reply_method_errorf(call, SD_BUS_ERROR_ACCESS_DENIED,
                                       "Only the helper's own user may call it");
        }
        sd_bus_message_unref(call);
    }
}

void BusPeer::handle(sd_bus_message* call) {
    if (!isServed()) {
        return;
    }
    XPCDictionary dictionary;
    if (!sd_bus_message_has_signature(call, "a{sv}") || !BusDictionary::read(call, dictionary)) {
        return; // not an envelope: no answer at all
    }
    const std::size_t bytes = bytesOf(dictionary);
    {
        std::lock_guard guard(work_->mutex);
        const bool fitsPeer = backlog_->count == 0 || (backlog_->count < peerBacklogCount &&
                                                       backlog_->bytes + bytes <= peerBacklogBytes);
        const bool fitsAll = work_->bytes == 0 || work_->bytes + bytes <= allBacklogBytes;
        if (!fitsPeer || !fitsAll) {
            return;
        }
        ++backlog_->count;
        backlog_->bytes += bytes;
        ++work_->running;
        work_->bytes += bytes;
    }
    dictionary.setReplyTarget(std::make_shared<BusReply>(loop_, call));
    auto item = [handler = handler_, message = std::move(dictionary), bytes, backlog = backlog_,
                 work = work_]() mutable {
        try {
            handler(message);
        } catch (...) {
            // A handler that fails leaves its message unanswered; the peer is served on.
        }
        message = XPCDictionary{}; // lets go of the reply before counting out
        std::lock_guard guard(work->mutex);
        --backlog->count;
        backlog->bytes -= bytes;
        work->bytes -= bytes;
        if (--work->running == 0) {
            work->idle.notify_all();
        }
    };
    // With nothing of this peer under way, the loop runs the message itself once it has let go
    // of the bus (handing the bus to a standby thread should it take long); else it waits its
    // turn on the peer's queue.
    if (loop_->mayRunHere()) {
        if (queue_->asyncClaiming(std::move(item))) {
            loop_->runHere(queue_);
        }
    } else {
        queue_->async(std::move(item));
    }
}

void BusPeer::end() {
    if (handler_) {
        queue_->async([handler = handler_] { handler(XPCError{XPCError::Kind::invalid}); });
    }
    handler_ = nullptr;
    for (sd_bus_message* call : waiting_) {
        sd_bus_message_unref(call);
    }
    waiting_.clear();
}

} // namespace kestrio
