#include "BusPeer.h"

#include "BusCredentials.h"
#include "BusDictionary.h"

#include <systemd/sd-bus.h>

namespace kestrio {

namespace {

// Messages of one peer waiting for their turn beyond this many are dropped unanswered, so that a
// flood from one peer cannot grow the helper without bound; its calls simply time out.
constexpr int peerBacklogLimit = 256;

} // namespace

PendingCall::PendingCall(BusLoop& l, sd_bus_message* m) : loop(l), call(sd_bus_message_ref(m)) {}

PendingCall::~PendingCall() {
    if (loop.isLoopThread()) {
        sd_bus_message_unref(call);
    } else {
        loop.post([call = call] { sd_bus_message_unref(call); });
    }
}

BusPeer::BusPeer(BusLoop& loop, std::string name)
    : loop_(loop), name_(std::move(name)),
      queue_(DispatchQueue::create("peer " + name_, DispatchQueue::Kind::serial)) {}

int BusPeer::setPeerCodeSigningRequirement(const std::string&) {
    requirementAttached_ = true;
    return 0;
}

void BusPeer::cancel() {
    cancelled_ = true;
    handler_ = nullptr;
}

void BusPeer::sendMessage(const XPCDictionary& reply) {
    auto call = std::static_pointer_cast<PendingCall>(reply.replyTarget());
    if (!call) {
        return;
    }
    loop_.post([call, reply] {
        sd_bus_message* message = nullptr;
        if (sd_bus_message_new_method_return(call->call, &message) >= 0 &&
            BusDictionary::append(message, reply) >= 0) {
            sd_bus_send(nullptr, message, nullptr);
        }
        sd_bus_message_unref(message);
    });
}

void BusPeer::sendMessageWithReply(const XPCDictionary&, std::shared_ptr<DispatchQueue> replies,
                                   EventHandler handler) {
    replies->async([handler] { handler(XPCError{XPCError::Kind::invalid}); });
}

bool BusPeer::isAdmitted(sd_bus* bus) {
    if (!requirementAttached_) {
        return true;
    }
    if (!admitted_) {
        admitted_ = BusCredentials::runsAsThisUser(bus, name_.c_str());
    }
    return *admitted_;
}

void BusPeer::deliver(XPCDictionary message) {
    if (backlog_->load() >= peerBacklogLimit) {
        return;
    }
    ++*backlog_;
    queue_->async([handler = handler_, message = std::move(message), backlog = backlog_] {
        handler(message);
        --*backlog;
    });
}

void BusPeer::end() {
    if (handler_) {
        queue_->async([handler = handler_] { handler(XPCError{XPCError::Kind::invalid}); });
    }
    handler_ = nullptr;
}

} // namespace kestrio
