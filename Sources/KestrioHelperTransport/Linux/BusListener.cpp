#include "BusListener.h"

#include "BusDriver.h"
#include "BusNames.h"

namespace kestrio {

namespace {

using namespace std::chrono_literals;

constexpr auto driverTimeout = 5s;

} // namespace

BusListener::BusListener(std::shared_ptr<BusLoop> loop, const std::string& service,
                         std::shared_ptr<BusWork> work)
    : loop_(std::move(loop)), busName_(BusNames::busName(service)),
      path_(BusNames::objectPath(busName_)), interface_(BusNames::interfaceName(busName_)),
      work_(std::move(work)) {}

BusListener::~BusListener() {
    std::lock_guard guard(loop_->mutex());
    sd_bus_slot_unref(objectSlot_);
    sd_bus_slot_unref(nameSlot_);
    for (auto& [name, tracked] : peers_) {
        sd_bus_slot_unref(tracked.ownerSlot);
        tracked.peer->end();
    }
    peers_.clear();
}

void BusListener::sendMessageWithReply(const XPCDictionary&, std::shared_ptr<DispatchQueue> replies,
                                       EventHandler handler) {
    replies->async([handler] { handler(XPCError{XPCError::Kind::invalid}); });
}

void BusListener::resume() {
    loop_->post([weakSelf = weak_from_this()] {
        if (auto self = weakSelf.lock()) {
            std::lock_guard guard(self->loop_->mutex());
            if (!self->publish()) {
                self->fail();
            }
        }
    });
}

void BusListener::fail() {
    if (handler_) {
        handler_(XPCError{XPCError::Kind::invalid});
    }
    // A helper that cannot take its name on the bus can serve no one (the bus may have gone
    // while it was being started): it ends, as it does when the bus goes later.
    loop_->exit();
}

bool BusListener::publish() {
    // Nothing here waits for the bus: the name is asked for, and the helper ends when the bus
    // refuses it or the connection goes.
    if (!loop_->open()) {
        return false;
    }
    sd_bus* bus = loop_->bus();
    return sd_bus_add_object(bus, &objectSlot_, path_.c_str(), &BusListener::onCall, this) >= 0 &&
           sd_bus_request_name_async(
               bus, &nameSlot_, busName_.c_str(), 0,
               [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
                   if (sd_bus_message_is_method_error(reply, nullptr)) {
                       static_cast<BusListener*>(userdata)->fail();
                   }
                   return 1;
               },
               this) >= 0;
}

int BusListener::onCall(sd_bus_message* message, void* userdata, sd_bus_error*) {
    return static_cast<BusListener*>(userdata)->receive(message);
}

int BusListener::receive(sd_bus_message* message) {
    if (!sd_bus_message_is_method_call(message, interface_.c_str(), BusNames::method)) {
        return 0; // the bus library answers what is not ours
    }
    const char* sender = sd_bus_message_get_sender(message);
    if (sender == nullptr) {
        return 1;
    }
    auto& tracked = peers_[sender];
    if (!tracked.peer) {
        tracked.peer = std::make_shared<BusPeer>(loop_, sender, work_);
        track(tracked);
        if (handler_) {
            handler_(std::shared_ptr<XPCConnection>(tracked.peer));
        }
    }
    tracked.peer->receive(message);
    return 1;
}

void BusListener::track(Tracked& tracked) {
    sd_bus* bus = loop_->bus();
    const std::string& name = tracked.peer->name();
    const std::string rule = "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/"
                             "DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                             "arg0='" +
                             name + "'";
    sd_bus_add_match_async(bus, &tracked.ownerSlot, rule.c_str(), &BusListener::onOwnerChanged,
                           &BusDriver::ignoreFailure, this);
    // The peer may have left before the bus took the rule; the bus answers this after taking it.
    BusDriver::askHasOwner(bus, name, driverTimeout,
                           [weakSelf = weak_from_this(), name](std::optional<bool> has) {
                               auto self = weakSelf.lock();
                               if (self && has && !*has) {
                                   self->forget(name);
                               }
                           });
}

int BusListener::onOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) >= 0 &&
        newOwner != nullptr && *newOwner == '\0') {
        static_cast<BusListener*>(userdata)->forget(name);
    }
    return 0;
}

void BusListener::forget(const std::string& name) {
    const auto found = peers_.find(name);
    if (found == peers_.end()) {
        return;
    }
    {
        Tracked tracked = std::move(found->second);
        peers_.erase(found);
        sd_bus_slot_unref(tracked.ownerSlot);
        tracked.peer->end();
    }
    // What the peer's calls took from the heap and gave back goes back to the system a moment
    // after the last of a burst of departures, so that the helper waits at its idle size.
    loop_->releaseHeapSoon();
}

} // namespace kestrio
