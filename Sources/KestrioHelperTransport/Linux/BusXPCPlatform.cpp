#include "BusXPCPlatform.h"

#include "BusNames.h"

#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <thread>
#include <unistd.h>

namespace kestrio {

namespace {

constexpr const char* driverName = "org.freedesktop.DBus";
constexpr const char* driverPath = "/org/freedesktop/DBus";

// Messages of one peer waiting for their turn beyond this many are dropped unanswered, so that a
// flood from one peer cannot grow the helper without bound; its calls simply time out.
constexpr int peerBacklogLimit = 256;

// Reads an a{sv} dictionary; values that are not strings are kept as such. False when the
// message does not hold one.
bool readDictionary(sd_bus_message* message, XPCDictionary& dictionary) {
    if (sd_bus_message_enter_container(message, 'a', "{sv}") <= 0) {
        return false;
    }
    int r = 0;
    while ((r = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(message, "s", &key) < 0) {
            return false;
        }
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(message, &type, &contents) < 0) {
            return false;
        }
        if (contents != nullptr && std::strcmp(contents, "s") == 0) {
            const char* value = nullptr;
            if (sd_bus_message_read(message, "v", "s", &value) < 0) {
                return false;
            }
            dictionary.setString(key, value);
        } else {
            if (sd_bus_message_skip(message, "v") < 0) {
                return false;
            }
            dictionary.setNonString(key);
        }
        if (sd_bus_message_exit_container(message) < 0) {
            return false;
        }
    }
    return r >= 0 && sd_bus_message_exit_container(message) >= 0;
}

// Appends the string values of `dictionary` as an a{sv} dictionary.
int appendDictionary(sd_bus_message* message, const XPCDictionary& dictionary) {
    int r = sd_bus_message_open_container(message, 'a', "{sv}");
    for (const auto& [key, value] : dictionary.values()) {
        if (r >= 0 && value) {
            r = sd_bus_message_append(message, "{sv}", key.c_str(), "s", value->c_str());
        }
    }
    return r < 0 ? r : sd_bus_message_close_container(message);
}

// The user the bus says runs the connection `name`, asked of the bus driver.
std::optional<uid_t> connectionUser(sd_bus* bus, const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::optional<uid_t> user;
    if (sd_bus_call_method(bus, driverName, driverPath, driverName, "GetConnectionCredentials",
                           &error, &reply, "s", name) >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "{sv}") > 0) {
        while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
            const char* key = nullptr;
            if (sd_bus_message_read(reply, "s", &key) < 0) {
                break;
            }
            std::uint32_t value = 0;
            if (std::strcmp(key, "UnixUserID") == 0 &&
                sd_bus_message_read(reply, "v", "u", &value) >= 0) {
                user = value;
            } else if (sd_bus_message_skip(reply, "v") < 0) {
                break;
            }
            if (sd_bus_message_exit_container(reply) < 0) {
                break;
            }
        }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return user;
}

bool runsAsThisUser(sd_bus* bus, const char* name) {
    const auto user = connectionUser(bus, name);
    return user && *user == geteuid();
}

// ---- The listener's side ----------------------------------------------------------------------

// A received call that still wants its reply. It is released on the loop that owns the bus.
struct PendingCall {
    BusLoop& loop;
    sd_bus_message* call;
    PendingCall(BusLoop& l, sd_bus_message* m) : loop(l), call(sd_bus_message_ref(m)) {}
    ~PendingCall() {
        if (loop.isLoopThread()) {
            sd_bus_message_unref(call);
        } else {
            loop.post([call = call] { sd_bus_message_unref(call); });
        }
    }
};

class BusListener;

class BusPeer final : public XPCConnection {
public:
    BusPeer(BusLoop& loop, std::string name)
        : loop_(loop), name_(std::move(name)),
          queue_(DispatchQueue::create("peer " + name_, DispatchQueue::Kind::serial)) {}

    int setPeerCodeSigningRequirement(const std::string&) override {
        requirementAttached_ = true;
        return 0;
    }
    void setEventHandler(EventHandler handler) override { handler_ = std::move(handler); }
    void resume() override { resumed_ = true; }
    void cancel() override {
        cancelled_ = true;
        handler_ = nullptr;
    }

    void sendMessage(const XPCDictionary& reply) override {
        auto call = std::static_pointer_cast<PendingCall>(reply.replyTarget());
        if (!call) {
            return;
        }
        loop_.post([call, reply] {
            sd_bus_message* message = nullptr;
            if (sd_bus_message_new_method_return(call->call, &message) >= 0 &&
                appendDictionary(message, reply) >= 0) {
                sd_bus_send(nullptr, message, nullptr);
            }
            sd_bus_message_unref(message);
        });
    }

    void sendMessageWithReply(const XPCDictionary&, std::shared_ptr<DispatchQueue> replies,
                              EventHandler handler) override {
        replies->async([handler] { handler(XPCError{XPCError::Kind::invalid}); });
    }

    // Loop thread only, from here on.

    bool isServed() const { return resumed_ && !cancelled_ && handler_; }

    /// Whether the peer may be served; its credentials are asked of the bus once.
    bool isAdmitted(sd_bus* bus) {
        if (!requirementAttached_) {
            return true;
        }
        if (!admitted_) {
            admitted_ = runsAsThisUser(bus, name_.c_str());
        }
        return *admitted_;
    }

    void deliver(XPCDictionary message) {
        if (backlog_->load() >= peerBacklogLimit) {
            return;
        }
        ++*backlog_;
        queue_->async([handler = handler_, message = std::move(message), backlog = backlog_] {
            handler(message);
            --*backlog;
        });
    }

    /// The peer has left the bus: its handler hears it once, then is let go.
    void end() {
        if (handler_) {
            queue_->async([handler = handler_] { handler(XPCError{XPCError::Kind::invalid}); });
        }
        handler_ = nullptr;
    }

private:
    BusLoop& loop_;
    const std::string name_;
    std::shared_ptr<DispatchQueue> queue_;
    EventHandler handler_;
    bool requirementAttached_ = false;
    bool resumed_ = false;
    bool cancelled_ = false;
    std::optional<bool> admitted_;
    std::shared_ptr<std::atomic<int>> backlog_ = std::make_shared<std::atomic<int>>(0);
};

class BusListener final : public XPCConnection {
public:
    // Its events are delivered on `loop`, which is the main queue's; a new peer is accepted at
    // once, before the peer's first message is looked at.
    BusListener(BusLoop& loop, const std::string& service)
        : loop_(loop), busName_(BusNames::busName(service)), path_(BusNames::objectPath(busName_)),
          interface_(BusNames::interfaceName(busName_)) {}

    ~BusListener() override {
        sd_bus_slot_unref(objectSlot_);
        sd_bus_slot_unref(ownerSlot_);
        sd_bus_flush_close_unref(bus_);
    }

    int setPeerCodeSigningRequirement(const std::string&) override { return 0; }
    void setEventHandler(EventHandler handler) override { handler_ = std::move(handler); }
    void cancel() override {}
    void sendMessage(const XPCDictionary&) override {}
    void sendMessageWithReply(const XPCDictionary&, std::shared_ptr<DispatchQueue> replies,
                              EventHandler handler) override {
        replies->async([handler] { handler(XPCError{XPCError::Kind::invalid}); });
    }

    void resume() override {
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

private:
    bool publish() {
        // Without its bus the helper can serve no one: the main loop ends with the connection,
        // as the service manager would end the process.
        return sd_bus_open_user(&bus_) >= 0 && sd_bus_set_exit_on_disconnect(bus_, 1) >= 0 &&
               sd_bus_attach_event(bus_, loop_.event(), 0) >= 0 &&
               sd_bus_match_signal(bus_, &ownerSlot_, driverName, driverPath, driverName,
                                   "NameOwnerChanged", &BusListener::onOwnerChanged, this) >= 0 &&
               sd_bus_add_object(bus_, &objectSlot_, path_.c_str(), &BusListener::onCall, this) >=
                   0 &&
               sd_bus_request_name(bus_, busName_.c_str(), 0) >= 0;
    }

    static int onCall(sd_bus_message* message, void* userdata, sd_bus_error*) {
        return static_cast<BusListener*>(userdata)->receive(message);
    }

    int receive(sd_bus_message* message) {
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
            !readDictionary(message, dictionary)) {
            return 1; // not an envelope: no answer at all
        }
        if (sd_bus_message_get_expect_reply(message) > 0) {
            dictionary.setReplyTarget(std::make_shared<PendingCall>(loop_, message));
        }
        peer->deliver(std::move(dictionary));
        return 1;
    }

    static int onOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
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

    BusLoop& loop_;
    const std::string busName_, path_, interface_;
    EventHandler handler_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* objectSlot_ = nullptr;
    sd_bus_slot* ownerSlot_ = nullptr;
    std::map<std::string, std::shared_ptr<BusPeer>> peers_;
};

// ---- The client's side ------------------------------------------------------------------------

class BusClient final : public XPCConnection {
public:
    BusClient(std::shared_ptr<DispatchQueue> queue, const std::string& service)
        : queue_(std::move(queue)), busName_(BusNames::busName(service)),
          path_(BusNames::objectPath(busName_)), interface_(BusNames::interfaceName(busName_)) {}

    ~BusClient() override {
        cancel();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    int setPeerCodeSigningRequirement(const std::string&) override {
        requirementAttached_ = true;
        return 0;
    }
    void setEventHandler(EventHandler handler) override {
        std::lock_guard guard(handlerMutex_);
        handler_ = std::move(handler);
    }

    void resume() override {
        if (thread_.joinable() || closed_) {
            return;
        }
        loop_.post([this] { connect(); });
        thread_ = std::thread([this] { loop_.run(); });
    }

    void cancel() override {
        if (closed_.exchange(true)) {
            return;
        }
        if (thread_.joinable()) {
            loop_.post([this] { close(); });
        }
    }

    void sendMessage(const XPCDictionary&) override {}

    void sendMessageWithReply(const XPCDictionary& message, std::shared_ptr<DispatchQueue> replies,
                              EventHandler handler) override {
        if (closed_ || !thread_.joinable()) {
            replies->async([handler] { handler(XPCError{XPCError::Kind::invalid}); });
            return;
        }
        loop_.post([this, message, replies = std::move(replies), handler = std::move(handler)] {
            send(message, replies, handler);
        });
    }

private:
    struct Pending {
        BusClient* client;
        std::uint64_t id;
        sd_bus_slot* slot = nullptr;
        std::shared_ptr<DispatchQueue> replies;
        EventHandler handler;
    };

    void connect() {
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
                            "org.freedesktop.DBus.Local", "Disconnected",
                            &BusClient::onDisconnected, this);
    }

    void send(const XPCDictionary& dictionary, const std::shared_ptr<DispatchQueue>& replies,
              const EventHandler& handler) {
        if (bus_ == nullptr) {
            replies->async([handler] { handler(XPCError{XPCError::Kind::invalid}); });
            return;
        }
        auto pending =
            std::make_unique<Pending>(Pending{this, nextId_++, nullptr, replies, handler});
        sd_bus_message* message = nullptr;
        int r = sd_bus_message_new_method_call(bus_, &message, busName_.c_str(), path_.c_str(),
                                               interface_.c_str(), BusNames::method);
        if (r >= 0) {
            r = appendDictionary(message, dictionary);
        }
        if (r >= 0) {
            r = sd_bus_call_async(bus_, &pending->slot, message, &BusClient::onReply, pending.get(),
                                  0);
        }
        sd_bus_message_unref(message);
        if (r < 0) {
            replies->async([handler] { handler(XPCError{XPCError::Kind::invalid}); });
            return;
        }
        pending_[pending->id] = std::move(pending);
    }

    static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* pending = static_cast<Pending*>(userdata);
        pending->client->receive(pending->id, reply);
        return 1;
    }

    void receive(std::uint64_t id, sd_bus_message* reply) {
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
                readDictionary(reply, dictionary);
            }
            event = std::move(dictionary);
        }
        pending->replies->async(
            [handler = std::move(pending->handler), event = std::move(event)] { handler(event); });
    }

    // The reply's sender must run as this user; each unique name is asked about once.
    bool isTrusted(const char* sender) {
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
        const bool trusted = runsAsThisUser(bus_, sender);
        owners_[sender] = trusted;
        return trusted;
    }

    static int onOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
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

    static int onDisconnected(sd_bus_message*, void* userdata, sd_bus_error*) {
        auto* self = static_cast<BusClient*>(userdata);
        self->failPending();
        self->emit(XPCError{XPCError::Kind::invalid});
        return 0;
    }

    void emit(XPCEvent event) {
        EventHandler handler;
        {
            std::lock_guard guard(handlerMutex_);
            handler = handler_;
        }
        if (handler) {
            queue_->async([handler, event = std::move(event)] { handler(event); });
        }
    }

    void failPending() {
        for (auto& [id, pending] : pending_) {
            sd_bus_slot_unref(pending->slot);
            pending->replies->async([handler = std::move(pending->handler)] {
                handler(XPCError{XPCError::Kind::invalid});
            });
        }
        pending_.clear();
    }

    void close() {
        failPending();
        ownerSlot_ = sd_bus_slot_unref(ownerSlot_);
        disconnectSlot_ = sd_bus_slot_unref(disconnectSlot_);
        bus_ = sd_bus_flush_close_unref(bus_);
        sd_event_exit(loop_.event(), 0);
    }

    std::shared_ptr<DispatchQueue> queue_;
    const std::string busName_, path_, interface_;
    BusLoop loop_;
    std::thread thread_;
    std::atomic<bool> closed_ = false;
    std::atomic<bool> requirementAttached_ = false;
    std::mutex handlerMutex_;
    EventHandler handler_;

    // Loop thread only.
    sd_bus* bus_ = nullptr;
    sd_bus_slot* ownerSlot_ = nullptr;
    sd_bus_slot* disconnectSlot_ = nullptr;
    std::uint64_t nextId_ = 0;
    std::map<std::uint64_t, std::unique_ptr<Pending>> pending_;
    std::map<std::string, bool> owners_;
};

} // namespace

BusXPCPlatform::BusXPCPlatform() : mainQueue_(mainLoop_.queue("main")) {}

BusXPCPlatform::~BusXPCPlatform() = default;

std::shared_ptr<XPCConnection>
BusXPCPlatform::createMachService(const std::string& service, std::shared_ptr<DispatchQueue> queue,
                                  std::uint64_t flags) {
    if (flags & listenerFlag) {
        return std::make_shared<BusListener>(mainLoop_, service);
    }
    return std::make_shared<BusClient>(std::move(queue), service);
}

} // namespace kestrio
