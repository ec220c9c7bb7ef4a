#include "BusClient.h"

#include "BusDictionary.h"
#include "BusDriver.h"
#include "BusNames.h"
#include "ClientBus.h"
#include "HelperEnvelope.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <systemd/sd-bus.h>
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

// Whether an error reply comes from the bus itself, refusing the call before any connection
// received it: the name had no owner (or its service could not be started), or the bus's policy
// or limits refused the call. A `NoReply` from the bus (the recipient left without replying) or
// any error from the recipient says nothing of the kind.
bool refusedByBus(sd_bus_message* reply) {
    const char* sender = sd_bus_message_get_sender(reply);
    if (sender == nullptr || std::string_view(sender) != "org.freedesktop.DBus") {
        return false;
    }
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    if (error == nullptr || error->name == nullptr) {
        return false;
    }
    const std::string_view name = error->name;
    return name == SD_BUS_ERROR_SERVICE_UNKNOWN || name == SD_BUS_ERROR_NAME_HAS_NO_OWNER ||
           name == SD_BUS_ERROR_ACCESS_DENIED || name == SD_BUS_ERROR_LIMITS_EXCEEDED ||
           name.starts_with("org.freedesktop.DBus.Error.Spawn.");
}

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
        std::lock_guard guard(bus.mutex());
        release();
    }

    ClientBus bus;
    const std::shared_ptr<DispatchQueue> queue;
    const std::string busName, path, interface;
    std::atomic<bool> requirementAttached = false;
    std::mutex handlerMutex;
    EventHandler handler;

    // With the bus held.
    bool started = false;
    bool cancelled = false;
    bool goneTold = false;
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

    void start() {
        started = true;
        if (!bus.open()) {
            emit(XPCError{XPCError::Kind::invalid});
        }
    }

    // After a caller found the bus gone: the handler hears it once, unless it was cancelled.
    void noteGone() {
        if (bus.bus() == nullptr && !cancelled && !goneTold) {
            goneTold = true;
            release();
            emit(XPCError{XPCError::Kind::invalid});
        }
    }

    // Fails every call still open and lets go of what was made on the bus.
    void release() {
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
        sd_bus* connection = bus.bus();
        auto call =
            std::make_unique<Pending>(Pending{this, nextId++, nullptr, std::move(complete)});
        const std::uint64_t id = call->id;
        if (connection == nullptr || cancelled) {
            fail(*call, cancelled ? XPCError::Kind::invalid : XPCError::Kind::undelivered);
            return id;
        }
        sd_bus_message* message = nullptr;
        int r = sd_bus_message_new_method_call(connection, &message, busName.c_str(), path.c_str(),
                                               interface.c_str(), BusNames::method);
        if (r >= 0) {
            r = BusDictionary::append(message, dictionary);
        }
        if (r >= 0) {
            r = sd_bus_call_async(
                connection, &call->slot, message, &Core::onReply, call.get(),
                static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(callTimeout).count()));
        }
        sd_bus_message_unref(message);
        if (r < 0) {
            // Not queued on the bus: nothing of it was written.
            fail(*call, XPCError::Kind::undelivered);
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
            if (refusedByBus(reply)) {
                kind = XPCError::Kind::undelivered;
            } else if (sd_bus_error_has_name(error, SD_BUS_ERROR_ACCESS_DENIED)) {
                kind = XPCError::Kind::peerRequirementFailed;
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
            if (!BusDriver::askUser(bus.bus(), name, credentialsTimeout,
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
    std::lock_guard guard(core_->bus.mutex());
    if (!core_->started && !core_->cancelled) {
        core_->start();
    }
}

void BusClient::cancel() {
    std::lock_guard guard(core_->bus.mutex());
    core_->cancelled = true;
    // Nothing is flushed: closing never waits for the bus. Callers waiting on it wake now.
    core_->bus.close();
    core_->release();
}

void BusClient::sendMessageWithReply(const XPCDictionary& message,
                                     std::shared_ptr<DispatchQueue> replies, EventHandler handler) {
    // Written now, in the order of the calls; read on `replies`, which waits for the reply as
    // long as the bus keeps the call open.
    auto reply = std::make_shared<std::optional<XPCEvent>>();
    std::uint64_t id = 0;
    {
        std::lock_guard guard(core_->bus.mutex());
        id = core_->send(message, [reply](XPCEvent event) { *reply = std::move(event); });
    }
    replies->async([core = core_, reply, id, handler = std::move(handler)] {
        std::unique_lock lock(core->bus.mutex());
        if (!core->bus.readUntil(lock, std::chrono::steady_clock::now() + callTimeout,
                                 [&reply] { return reply->has_value(); })) {
            core->forget(id);
            core->noteGone();
        }
        XPCEvent event =
            reply->has_value() ? std::move(**reply) : XPCEvent(XPCError{XPCError::Kind::invalid});
        lock.unlock();
        handler(event);
    });
}

std::optional<XPCEvent>
BusClient::sendMessageWithReplySync(const XPCDictionary& message, std::shared_ptr<DispatchQueue>,
                                    std::chrono::steady_clock::duration timeout) {
    // The caller reads its own reply: no thread hands it over.
    std::unique_lock lock(core_->bus.mutex());
    std::optional<XPCEvent> reply;
    const auto id = core_->send(message, [&reply](XPCEvent event) { reply = std::move(event); });
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!core_->bus.readUntil(lock, deadline, [&reply] { return reply.has_value(); })) {
        core_->forget(id);
        if (!reply && core_->bus.bus() == nullptr) {
            // The connection has gone under the call, which may have been delivered.
            reply = XPCError{XPCError::Kind::interrupted};
        }
        core_->noteGone();
    }
    return reply;
}

} // namespace kestrio
