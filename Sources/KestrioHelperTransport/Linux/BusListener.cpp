#include "BusListener.h"

#include "BusDictionary.h"
#include "BusNames.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

namespace kestrio {

namespace {

constexpr const char* driverName = "org.freedesktop.DBus";
constexpr const char* driverPath = "/org/freedesktop/DBus";

} // namespace

BusListener::BusListener(BusLoop& loop, const std::string& service)
    : loop_(loop), busName_(BusNames::busName(service)), path_(BusNames::objectPath(busName_)),
      interface_(BusNames::interfaceName(busName_)) {}

BusListener::~BusListener() {
    sd_bus_slot_unref(objectSlot_);
    sd_bus_slot_unref(ownerSlot_);
    sd_bus_flush_close_unref(bus_);
}

void BusListener::sendMessageWithReply(const XPCDictionary&, std::shared_ptr<DispatchQueue> replies,
                                       EventHandler handler) {
    replies->async([handler] { handler(XPCError{XPCError::Kind::invalid}); });
}

void BusListener::resume() {
    loop_.post([this] {
        if (!publish()) {
            if (handler_) {
                handler_(XPCError{XPCError::Kind::invalid});
            }
            // A helper that cannot take its name on the bus can serve no one (the bus may have
            // gone while it was being started): it ends, as it does when the bus goes later.
            sd_event_exit(loop_.event(), 0);
        }
    });
}

bool BusListener::publish() {
    // Without its bus the helper can serve no one: the main loop ends with the connection,
    // as the service manager would end the process.
    return sd_bus_open_user(&bus_) >= 0 && sd_bus_set_exit_on_disconnect(bus_, 1) >= 0 &&
           sd_bus_attach_event(bus_, loop_.event(), 0) >= 0 &&
           sd_bus_match_signal(bus_, &ownerSlot_, driverName, driverPath, driverName,
                               "NameOwnerChanged", &BusListener::onOwnerChanged, this) >= 0 &&
           sd_bus_add_object(bus_, &objectSlot_, path_.c_str(), &BusListener::onCall, this) >= 0 &&
           sd_bus_request_name(bus_, busName_.c_str(), 0) >= 0;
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
    auto& peer = peers_[sender];
    if (!peer) {
        peer = std::make_shared<BusPeer>(loop_, sender);
        if (handler_) {
            handler_(std::shared_ptr<XPCConnection>(peer));
        }
    }
    if (!peer->isServed()) {
        return 1;
    }
    if (!peer->isAdmitted(bus_)) {
        sd_bus_reply_method_errorf(message, SD_BUS_ERROR_ACCESS_DENIED,
                                   "Only the helper's own user may call it");
        return 1;
    }
    XPCDictionary dictionary;
    if (!sd_bus_message_has_signature(message, "a{sv}") ||
        !BusDictionary::read(message, dictionary)) {
        return 1; // not an envelope: no answer at all
    }
    if (sd_bus_message_get_expect_reply(message) > 0) {
        dictionary.setReplyTarget(std::make_shared<PendingCall>(loop_, message));
    }
    peer->deliver(std::move(dictionary));
    return 1;
}

int BusListener::onOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<BusListener*>(userdata);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0 ||
        newOwner == nullptr || *newOwner != '\0') {
        return 0;
    }
    const auto found = self->peers_.find(name);
    if (found != self->peers_.end()) {
        found->second->end();
        self->peers_.erase(found);
    }
    return 0;
}

} // namespace kestrio
