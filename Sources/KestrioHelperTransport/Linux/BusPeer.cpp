#include "BusPeer.h"

#include "BusDictionary.h"
#include "BusDriver.h"
#include "HelperCallerWait.h"
#include "HelperEnvelope.h"

#include <unistd.h>

namespace kestrio {

namespace {

using namespace std::chrono_literals;

// One peer's calls waiting for their turn (or for the peer's admission) are bounded by count and
// by bytes, and all peers' together by bytes, so that a flood cannot grow the helper without
// bound: a call that does not fit is answered with an error. A call always fits a peer that has
// nothing waiting, as long as the whole helper has room; and the calls of peers with nothing
// waiting have room of their own besides, so that the calls other peers queue behind theirs
// never crowd out a peer's single call (a paste, say).
constexpr int peerBacklogCount = 256;
constexpr std::size_t peerBacklogBytes = std::size_t{4} << 20;
constexpr std::size_t allBacklogBytes = std::size_t{16} << 20;
constexpr std::size_t firstCallBytes = std::size_t{2} << 20;

// What a call holds while it waits, counted generously (the allocator's headers and rounding
// included), besides its dictionary's text: the work item that will run it and what it captures,
// its reply's target and its place in the queue (about 400 bytes, from the sizes of the parts),
// and per entry of its dictionary the map's node and the value's variant (about 100). A hello
// waiting behind a slow paste was measured at about 480 bytes of heap.
constexpr std::size_t callBytes = 512;
constexpr std::size_t entryBytes = 128;
// And the reply it becomes: a message of the bus library, held in its write queue until the bus
// daemon reads it (about 1.6 KB each measured, for an announcement or an error). Counted with
// the call, so that the calls taken never turn into more replies than the bound allows; the loop
// takes no calls while more replies than a few hundred wait to be written.
constexpr std::size_t replyBytes = 2048;

constexpr auto credentialsTimeout = 5s;

std::size_t bytesOf(const XPCDictionary& dictionary) {
    std::size_t bytes = callBytes + replyBytes;
    for (const auto& [key, value] : dictionary.values()) {
        const auto* text = std::get_if<std::string>(&value);
        bytes += entryBytes + key.size() + (text ? text->size() : 0);
    }
    return bytes;
}

constexpr const char* refusal = "Only the helper's own user may call it";

} // namespace

BusReply::BusReply(std::shared_ptr<BusLoop> loop, std::shared_ptr<const std::string> caller,
                   std::uint64_t cookie)
    : loop_(std::move(loop)), caller_(std::move(caller)), cookie_(cookie) {}

sd_bus_message* BusReply::call(sd_bus* bus) const {
    // A reply is addressed by the caller's name and the call's cookie alone: a call carrying
    // those is remade here, never sent, only answered.
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, nullptr, "/", nullptr, "Send") < 0) {
        return nullptr;
    }
    if (sd_bus_message_set_sender(call, caller_->c_str()) < 0 ||
        sd_bus_message_seal(call, cookie_, 0) < 0) {
        return sd_bus_message_unref(call);
    }
    return call;
}

bool BusReply::send(const XPCDictionary& dictionary) {
    std::lock_guard guard(loop_->mutex());
    sd_bus* bus = loop_->bus();
    if (sent_ || bus == nullptr) {
        return false;
    }
    sent_ = true;
    sd_bus_message* call = this->call(bus);
    sd_bus_message* reply = nullptr;
    const bool sent = call != nullptr && sd_bus_message_new_method_return(call, &reply) >= 0 &&
                      BusDictionary::append(reply, dictionary) >= 0 &&
                      sd_bus_send(bus, reply, nullptr) >= 0;
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    loop_->written();
    return sent;
}

bool BusReply::fail(const char* name, const char* text) {
    std::lock_guard guard(loop_->mutex());
    sd_bus* bus = loop_->bus();
    if (sent_ || bus == nullptr) {
        return false;
    }
    sent_ = true;
    sd_bus_message* call = this->call(bus);
    const bool sent = call != nullptr && sd_bus_reply_method_errorf(call, name, "%s", text) >= 0;
    sd_bus_message_unref(call);
    loop_->written();
    return sent;
}

bool BusWork::waitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return idle.wait_until(lock, deadline, [this] { return running == 0; });
}

BusPeer::BusPeer(std::shared_ptr<BusLoop> loop, std::string name, std::shared_ptr<BusWork> work)
    : loop_(std::move(loop)), name_(std::move(name)), work_(std::move(work)),
      queue_(DispatchQueue::create("peer " + name_, DispatchQueue::Kind::serial)),
      caller_(std::make_shared<const std::string>(name_)) {}

BusPeer::~BusPeer() {
    std::lock_guard guard(loop_->mutex());
    for (auto& taken : waiting_) {
        drop(taken);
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
    if (requirementAttached_ && admission_ == Admission::refused) {
        sd_bus_reply_method_errorf(call, SD_BUS_ERROR_ACCESS_DENIED, "%s", refusal);
        return;
    }
    auto taken = take(call);
    if (!taken) {
        return;
    }
    if (!requirementAttached_ || admission_ == Admission::admitted) {
        hand(std::move(*taken));
        return;
    }
    waiting_.push_back(std::move(*taken));
    if (admission_ == Admission::unknown) {
        ask();
    }
}

std::optional<BusPeer::Taken> BusPeer::take(sd_bus_message* call) {
    Taken taken;
    if (!sd_bus_message_has_signature(call, "a{sv}")) {
        return std::nullopt; // not an envelope: no answer at all
    }
    switch (BusDictionary::read(call, taken.dictionary, HelperEnvelope::sizeLimit)) {
    case BusDictionary::Read::read:
        break;
    case BusDictionary::Read::malformed:
        return std::nullopt;
    case BusDictionary::Read::tooLarge:
        sd_bus_reply_method_errorf(call, SD_BUS_ERROR_LIMITS_EXCEEDED,
                                   "A message to the helper holds at most %zu bytes",
                                   HelperEnvelope::sizeLimit);
        return std::nullopt;
    }
    taken.bytes = bytesOf(taken.dictionary);
    std::lock_guard guard(work_->mutex);
    const bool fitsPeer =
        backlog_->count == 0 ||
        (backlog_->count < peerBacklogCount && backlog_->bytes + taken.bytes <= peerBacklogBytes);
    const std::size_t room = allBacklogBytes + (backlog_->count == 0 ? firstCallBytes : 0);
    const bool fitsAll = work_->bytes == 0 || work_->bytes + taken.bytes <= room;
    if (!fitsPeer || !fitsAll) {
        sd_bus_reply_method_errorf(call, SD_BUS_ERROR_LIMITS_EXCEEDED,
                                   "Too many calls to the helper are waiting; try again later");
        return std::nullopt;
    }
    ++backlog_->count;
    backlog_->bytes += taken.bytes;
    ++work_->running;
    work_->bytes += taken.bytes;
    // Only where the reply goes is kept, so that the call itself (which may be large) is not.
    std::uint64_t cookie = 0;
    sd_bus_message_get_cookie(call, &cookie);
    taken.dictionary.setReplyTarget(std::make_shared<BusReply>(loop_, caller_, cookie));
    return taken;
}

void BusPeer::drop(Taken& taken) {
    taken.dictionary = XPCDictionary{};
    std::lock_guard guard(work_->mutex);
    --backlog_->count;
    backlog_->bytes -= taken.bytes;
    work_->bytes -= taken.bytes;
    if (--work_->running == 0) {
        work_->idle.notify_all();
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
    std::deque<Taken> calls;
    calls.swap(waiting_);
    // Without an answer the calls so far are answered with an error, and the next call asks
    // again.
    admission_ = !admitted   ? Admission::unknown
                 : *admitted ? Admission::admitted
                             : Admission::refused;
    for (auto& taken : calls) {
        if (admission_ == Admission::admitted) {
            hand(std::move(taken));
            continue;
        }
        if (auto reply = std::static_pointer_cast<BusReply>(taken.dictionary.replyTarget())) {
            if (admission_ == Admission::refused) {
                reply->fail(SD_BUS_ERROR_ACCESS_DENIED, refusal);
            } else {
                reply->fail(SD_BUS_ERROR_TIMEOUT, "The bus did not say in time who is calling");
            }
        }
        drop(taken);
    }
}

void BusPeer::hand(Taken taken) {
    auto item = [handler = handler_, message = std::move(taken.dictionary), bytes = taken.bytes,
                 backlog = backlog_, work = work_, loop = loop_]() mutable {
        // A peer that has left is not served: nobody waits for the answer, and a paste would
        // land wherever its user has gone on to. Its departure may have arrived behind this call
        // and not been read yet (the bus thread stops reading once it has work to run, and a
        // stopped helper finds both waiting when it resumes): what has arrived is read first.
        // Nor is any peer once the bus has gone: no answer can reach it, and its caller has
        // already been told the call failed.
        try {
            if (!backlog->gone) {
                loop->readArrived();
            }
            if (!backlog->gone && loop->serving()) {
                // The call may wait its turn behind others' (one chord at a time), and the peer
                // may leave meanwhile: the one who acts for it asks again right before it does.
                const HelperCallerWait::Scope waits([&backlog, &loop] {
                    loop->readArrived();
                    return !backlog->gone && loop->serving();
                });
                handler(message);
            }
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
    run(std::move(item));
}

void BusPeer::run(std::function<void()> item) {
    // With nothing of this peer under way, the loop runs the work itself once it has let go of
    // the bus (handing the bus to a standby thread should it take long); else it waits its turn
    // on the peer's queue.
    if (loop_->mayRunHere()) {
        if (queue_->asyncClaiming(std::move(item))) {
            loop_->runHere(queue_);
        }
    } else {
        queue_->async(std::move(item));
    }
}

std::shared_ptr<DispatchQueue> BusPeer::departures() {
    static const auto queue = DispatchQueue::create("peer departures", DispatchQueue::Kind::serial);
    return queue;
}

void BusPeer::end() {
    backlog_->gone = true;
    for (auto& taken : waiting_) {
        drop(taken);
    }
    waiting_.clear();
    // Told after the peer's messages still under way, never on a thread of its own: on the bus
    // thread when it may run work, behind the peer's work when there is some, else on one queue
    // for all departures. Many peers leaving at once so start no thread each, even while the bus
    // thread is busy and the standby dispatches their departures.
    if (handler_) {
        auto told = [handler = handler_] { handler(XPCError{XPCError::Kind::invalid}); };
        if (loop_->mayRunHere()) {
            run(std::move(told));
        } else if (queue_->asyncClaiming(std::move(told))) {
            departures()->async([queue = queue_] { queue->runClaimed(); });
        }
    }
    handler_ = nullptr;
}

} // namespace kestrio
