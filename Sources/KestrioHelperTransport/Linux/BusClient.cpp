#include "BusClient.h"

#include "BusDictionary.h"
#include "BusDriver.h"
#include "BusLoop.h"
#include "BusNames.h"
#include "HelperEnvelope.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrio {

namespace {

using namespace std::chrono_literals;

// How long the bus keeps a call open. The client stops waiting much sooner and then lets the
// connection go, which ends the call with it.
constexpr auto callTimeout = 25s;
// How long the bus may take to say who answered.
constexpr auto credentialsTimeout = 2s;

} // namespace

struct BusClient::Core {
    using Completion = std::function<void(XPCEvent)>;
    struct Pending {
        Core* core;
        std::uint64_t id;
        sd_bus_slot* slot = nullptr;
        Completion complete;
    };
    enum class Trust { asking, trusted, untrusted };

    Core(std::shared_ptr<DispatchQueue> queue, const std::string& service)
        : queue(std::move(queue)), busName(BusNames::busName(service)),
          path(BusNames::objectPath(busName)), interface(BusNames::interfaceName(busName)) {}

    ~Core() {
        std::lock_guard guard(loop->mutex());
        release();
    }

    const std::shared_ptr<BusLoop> loop = BusLoop::create();
    const std::shared_ptr<DispatchQueue> queue;
    const std::string busName, path, interface;
    std::atomic<bool> requirementAttached = false;
    std::mutex handlerMutex;
    EventHandler handler;

    // With the bus held.
    bool started = false;
    bool serving = false;
    bool cancelled = false;
    sd_bus_slot* ownerSlot = nullptr;
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, std::unique_ptr<Pending>> pending;
    std::map<std::string, Trust> owners;
    // Replies whose sender's user is still being asked about.
    std::vector<std::pair<sd_bus_message*, std::unique_ptr<Pending>>> unchecked;

    // A completion that runs `handler` on `replies`.
    static Completion onQueue(std::shared_ptr<DispatchQueue> replies, EventHandler handler) {
        return [replies = std::move(replies), handler = std::move(handler)](XPCEvent event) {
            replies->async([handler, event = std::move(event)] { handler(event); });
        };
    }

    static void fail(Pending& call, XPCError::Kind kind = XPCError::Kind::invalid) {
        auto complete = std::move(call.complete);
        complete(XPCError{kind});
    }

    void emit(XPCEvent event) {
        EventHandler copy;
        {
            std::lock_guard guard(handlerMutex);
            copy = handler;
        }
        if (copy) {
            queue->async([copy, event = std::move(event)] { copy(event); });
        }
    }

    void start(const std::shared_ptr<Core>& self) {
        started = true;
        if (!loop->open()) {
            emit(XPCError{XPCError::Kind::invalid});
            return;
        }
        const std::string rule = "type='signal',sender='org.freedesktop.DBus',path='/org/"
                                 "freedesktop/DBus',interface='org.freedesktop.DBus',member="
                                 "'NameOwnerChanged',arg0='" +
                                 busName + "'";
        sd_bus_add_match_async(loop->bus(), &ownerSlot, rule.c_str(), &Core::onOwnerChanged,
                               &BusDriver::ignoreFailure, this);
        try {
            std::thread([self] { self->serve(); }).detach();
            serving = true;
        } catch (const std::system_error&) {
            emit(XPCError{XPCError::Kind::invalid});
        }
    }

    // The connection's own thread: waits on the bus until cancelled or the bus goes.
    void serve() {
        const int status = loop->run();
        std::lock_guard guard(loop->mutex());
        serving = false;
        release();
        if (status != 0 && !cancelled) {
            emit(XPCError{XPCError::Kind::invalid});
        }
    }

    // Fails every call still open and lets go of what was made on the bus.
    void release() {
        ownerSlot = sd_bus_slot_unref(ownerSlot);
        for (auto& [id, call] : pending) {
            sd_bus_slot_unref(call->slot);
            fail(*call);
        }
        pending.clear();
        for (auto& [reply, call] : unchecked) {
            sd_bus_message_unref(reply);
            fail(*call);
        }
        unchecked.clear();
    }

    // Writes the call; `complete` runs once, with the bus held, with the reply or an error.
    // Returns the call's number.
    std::uint64_t send(const XPCDictionary& dictionary, Completion complete) {
        sd_bus* bus = loop->bus();
        auto call =
            std::make_unique<Pending>(Pending{this, nextId++, nullptr, std::move(complete)});
        const std::uint64_t id = call->id;
        if (bus == nullptr || !serving || cancelled) {
            fail(*call);
            return id;
        }
        sd_bus_message* message = nullptr;
        int r = sd_bus_message_new_method_call(bus, &message, busName.c_str(), path.c_str(),
                                               interface.c_str(), BusNames::method);
        if (r >= 0) {
            r = BusDictionary::append(message, dictionary);
        }
        if (r >= 0) {
            r = sd_bus_call_async(
                bus, &call->slot, message, &Core::onReply, call.get(),
                static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(callTimeout).count()));
        }
        sd_bus_message_unref(message);
        if (r < 0) {
            fail(*call);
            return id;
        }
        pending[id] = std::move(call);
        return id;
    }

    // Lets go of a call whose caller stopped waiting.
    void forget(std::uint64_t id) {
        const auto found = pending.find(id);
        if (found != pending.end()) {
            sd_bus_slot_unref(found->second->slot);
            pending.erase(found);
        }
        for (auto it = unchecked.begin(); it != unchecked.end(); ++it) {
            if (it->second->id == id) {
                sd_bus_message_unref(it->first);
                unchecked.erase(it);
                break;
            }
        }
    }

    static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* call = static_cast<Pending*>(userdata);
        call->core->receive(call->id, reply);
        return 1;
    }

    void receive(std::uint64_t id, sd_bus_message* reply) {
        const auto found = pending.find(id);
        if (found == pending.end()) {
            return;
        }
        std::unique_ptr<Pending> call = std::move(found->second);
        pending.erase(found);
        call->slot = sd_bus_slot_unref(call->slot);

        if (sd_bus_message_is_method_error(reply, nullptr)) {
            const sd_bus_error* error = sd_bus_message_get_error(reply);
            auto kind = XPCError::Kind::interrupted;
            if (sd_bus_error_has_name(error, SD_BUS_ERROR_ACCESS_DENIED)) {
                kind = XPCError::Kind::peerRequirementFailed;
            } else if (sd_bus_error_has_name(error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                       sd_bus_error_has_name(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
                kind = XPCError::Kind::invalid;
            }
            fail(*call, kind);
            return;
        }
        const char* sender = sd_bus_message_get_sender(reply);
        if (!requirementAttached) {
            deliver(reply, std::move(call));
            return;
        }
        if (sender == nullptr) {
            fail(*call, XPCError::Kind::peerRequirementFailed);
            return;
        }
        const auto known = owners.find(sender);
        if (known != owners.end() && known->second != Trust::asking) {
            if (known->second == Trust::trusted) {
                deliver(reply, std::move(call));
            } else {
                fail(*call, XPCError::Kind::peerRequirementFailed);
            }
            return;
        }
        // The reply's sender must run as this user; each unique name is asked about once.
        unchecked.emplace_back(sd_bus_message_ref(reply), std::move(call));
        if (known == owners.end()) {
            owners[sender] = Trust::asking;
            const std::string name = sender;
            if (!BusDriver::askUser(loop->bus(), name, credentialsTimeout,
                                    [this, name](std::optional<uid_t> user) {
                                        checked(name, user && *user == geteuid());
                                    })) {
                checked(name, false);
            }
        }
    }

    void checked(const std::string& name, bool trusted) {
        owners[name] = trusted ? Trust::trusted : Trust::untrusted;
        auto replies = std::move(unchecked);
        unchecked.clear();
        for (auto& [reply, call] : replies) {
            const char* sender = sd_bus_message_get_sender(reply);
            if (sender != nullptr && name == sender) {
                if (trusted) {
                    deliver(reply, std::move(call));
                } else {
                    fail(*call, XPCError::Kind::peerRequirementFailed);
                }
                sd_bus_message_unref(reply);
            } else {
                unchecked.emplace_back(reply, std::move(call));
            }
        }
    }

    void deliver(sd_bus_message* reply, std::unique_ptr<Pending> call) {
        XPCDictionary dictionary;
        if (sd_bus_message_has_signature(reply, "a{sv}") &&
            BusDictionary::read(reply, dictionary, HelperEnvelope::sizeLimit) !=
                BusDictionary::Read::read) {
            dictionary = XPCDictionary{}; // what cannot be read counts as an empty reply
        }
        auto complete = std::move(call->complete);
        complete(std::move(dictionary));
    }

    static int onOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
        const char* name = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;
        if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) >= 0 &&
            oldOwner != nullptr && *oldOwner != '\0') {
            // The helper this connection talked to has gone. A call still open hears it from its
            // own error reply; told twice, the client could drop the connection its next try has
            // just opened.
            auto* core = static_cast<Core*>(userdata);
            if (core->pending.empty() && core->unchecked.empty()) {
                core->emit(XPCError{XPCError::Kind::interrupted});
            }
        }
        return 0;
    }
};

BusClient::BusClient(std::shared_ptr<DispatchQueue> queue, const std::string& service)
    : core_(std::make_shared<Core>(std::move(queue), service)) {}

BusClient::~BusClient() {
    cancel();
}

int BusClient::setPeerCodeSigningRequirement(const std::string&) {
    core_->requirementAttached = true;
    return 0;
}

void BusClient::setEventHandler(EventHandler handler) {
    std::lock_guard guard(core_->handlerMutex);
    core_->handler = std::move(handler);
}

void BusClient::resume() {
    std::lock_guard guard(core_->loop->mutex());
    if (!core_->started && !core_->cancelled) {
        core_->start(core_);
    }
}

void BusClient::cancel() {
    {
        std::lock_guard guard(core_->loop->mutex());
        core_->cancelled = true;
    }
    // The connection's thread closes the bus and fails what is still open.
    core_->loop->exit();
}

void BusClient::sendMessageWithReply(const XPCDictionary& message,
                                     std::shared_ptr<DispatchQueue> replies, EventHandler handler) {
    std::lock_guard guard(core_->loop->mutex());
    core_->send(message, Core::onQueue(std::move(replies), std::move(handler)));
    core_->loop->written();
}

std::optional<XPCEvent>
BusClient::sendMessageWithReplySync(const XPCDictionary& message, std::shared_ptr<DispatchQueue>,
                                    std::chrono::steady_clock::duration timeout) {
    // The caller reads its own reply: no thread hands it over.
    std::unique_lock lock(core_->loop->mutex());
    std::optional<XPCEvent> reply;
    const auto id = core_->send(message, [&reply](XPCEvent event) { reply = std::move(event); });
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!core_->loop->readUntil(lock, deadline, [&reply] { return reply.has_value(); })) {
        core_->forget(id);
        if (!reply && core_->loop->bus() == nullptr) {
            reply = XPCError{XPCError::Kind::invalid}; // the connection has gone
        }
    }
    return reply;
}

} // namespace kestrio
