#include "BusClient.h"

#include "BusCredentials.h"
#include "BusDictionary.h"
#include "BusNames.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

namespace kestrio {

BusClient::BusClient(std::shared_ptr<DispatchQueue> queue, const std::string& service)
    : queue_(std::move(queue)), busName_(BusNames::busName(service)),
      path_(BusNames::objectPath(busName_)), interface_(BusNames::interfaceName(busName_)) {}

BusClient::~BusClient() {
    cancel();
    if (thread_.joinable()) {
        thread_.join();
    }
}

int BusClient::setPeerCodeSigningRequirement(const std::string&) {
    requirementAttached_ = true;
    return 0;
}
void BusClient::setEventHandler(EventHandler handler) {
    std::lock_guard guard(handlerMutex_);
    handler_ = std::move(handler);
}

void BusClient::resume() {
    if (thread_.joinable() || closed_) {
        return;
    }
    loop_.post([this] { connect(); });
    thread_ = std::thread([this] { loop_.run(); });
}

void BusClient::cancel() {
    if (closed_.exchange(true)) {
        return;
    }
    if (thread_.joinable()) {
        loop_.post([this] { close(); });
    }
}

void BusClient::sendMessageWithReply(const XPCDictionary& message,
                                     std::shared_ptr<DispatchQueue> replies, EventHandler handler) {
    if (closed_ || !thread_.joinable()) {
        replies->async([handler] { handler(XPCError{XPCError::Kind::invalid}); });
        return;
    }
    loop_.post([this, message, replies = std::move(replies), handler = std::move(handler)] {
        send(message, replies, handler);
    });
}

void BusClient::connect() {
    if (sd_bus_open_user(&bus_) < 0 || sd_bus_attach_event(bus_, loop_.event(), 0) < 0) {
        bus_ = sd_bus_unref(bus_);
        emit(XPCError{XPCError::Kind::invalid});
        return;
    }
    const std::string ownerRule = "type='signal',sender='org.freedesktop.DBus',path='/org/"
                                  "freedesktop/DBus',interface='org.freedesktop.DBus',member="
                                  "'NameOwnerChanged',arg0='" +
                                  busName_ + "'";
    sd_bus_add_match(bus_, &ownerSlot_, ownerRule.c_str(), &BusClient::onOwnerChanged, this);
    sd_bus_match_signal(bus_, &disconnectSlot_, nullptr, "/org/freedesktop/DBus/Local",
                        "org.freedesktop.DBus.Local", "Disconnected", &BusClient::onDisconnected,
                        this);
}

void BusClient::send(const XPCDictionary& dictionary, const std::shared_ptr<DispatchQueue>& replies,
                     const EventHandler& handler) {
    if (bus_ == nullptr) {
        replies->async([handler] { handler(XPCError{XPCError::Kind::invalid}); });
        return;
    }
    auto pending = std::make_unique<Pending>(Pending{this, nextId_++, nullptr, replies, handler});
    sd_bus_message* message = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &message, busName_.c_str(), path_.c_str(),
                                           interface_.c_str(), BusNames::method);
    if (r >= 0) {
        r = BusDictionary::append(message, dictionary);
    }
    if (r >= 0) {
        r = sd_bus_call_async(bus_, &pending->slot, message, &BusClient::onReply, pending.get(), 0);
    }
    sd_bus_message_unref(message);
    if (r < 0) {
        replies->async([handler] { handler(XPCError{XPCError::Kind::invalid}); });
        return;
    }
    pending_[pending->id] = std::move(pending);
}

int BusClient::onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* pending = static_cast<Pending*>(userdata);
    pending->client->receive(pending->id, reply);
    return 1;
}

void BusClient::receive(std::uint64_t id, sd_bus_message* reply) {
    const auto found = pending_.find(id);
    if (found == pending_.end()) {
        return;
    }
    std::unique_ptr<Pending> pending = std::move(found->second);
    pending_.erase(found);
    sd_bus_slot_unref(pending->slot);

    XPCEvent event = XPCError{XPCError::Kind::interrupted};
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        if (sd_bus_error_has_name(error, SD_BUS_ERROR_ACCESS_DENIED)) {
            event = XPCError{XPCError::Kind::peerRequirementFailed};
        } else if (sd_bus_error_has_name(error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                   sd_bus_error_has_name(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
            event = XPCError{XPCError::Kind::invalid};
        }
    } else if (!isTrusted(sd_bus_message_get_sender(reply))) {
        event = XPCError{XPCError::Kind::peerRequirementFailed};
    } else {
        XPCDictionary dictionary;
        if (sd_bus_message_has_signature(reply, "a{sv}")) {
            BusDictionary::read(reply, dictionary);
        }
        event = std::move(dictionary);
    }
    pending->replies->async(
        [handler = std::move(pending->handler), event = std::move(event)] { handler(event); });
}

// The reply's sender must run as this user; each unique name is asked about once.
bool BusClient::isTrusted(const char* sender) {
    if (!requirementAttached_) {
        return true;
    }
    if (sender == nullptr) {
        return false;
    }
    const auto known = owners_.find(sender);
    if (known != owners_.end()) {
        return known->second;
    }
    const bool trusted = BusCredentials::runsAsThisUser(bus_, sender);
    owners_[sender] = trusted;
    return trusted;
}

int BusClient::onOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) >= 0 &&
        oldOwner != nullptr && *oldOwner != '\0') {
        // The helper this connection talked to has gone.
        static_cast<BusClient*>(userdata)->emit(XPCError{XPCError::Kind::interrupted});
    }
    return 0;
}

int BusClient::onDisconnected(sd_bus_message*, void* userdata, sd_bus_error*) {
    auto* self = static_cast<BusClient*>(userdata);
    self->failPending();
    self->emit(XPCError{XPCError::Kind::invalid});
    return 0;
}

void BusClient::emit(XPCEvent event) {
    EventHandler handler;
    {
        std::lock_guard guard(handlerMutex_);
        handler = handler_;
    }
    if (handler) {
        queue_->async([handler, event = std::move(event)] { handler(event); });
    }
}

void BusClient::failPending() {
    for (auto& [id, pending] : pending_) {
        sd_bus_slot_unref(pending->slot);
        pending->replies->async([handler = std::move(pending->handler)] {
            handler(XPCError{XPCError::Kind::invalid});
        });
    }
    pending_.clear();
}

void BusClient::close() {
    failPending();
    ownerSlot_ = sd_bus_slot_unref(ownerSlot_);
    disconnectSlot_ = sd_bus_slot_unref(disconnectSlot_);
    bus_ = sd_bus_flush_close_unref(bus_);
    sd_event_exit(loop_.event(), 0);
}

} // namespace kestrio
