#include "HelperXPCClient.h"

#include "HelperCodeRequirement.h"
#include "HelperEnvelope.h"
#include "HelperXPCName.h"

namespace kestrio {

HelperXPCClient::HelperXPCClient(const std::string& appGroup, const std::string& teamIdentifier,
                                 const std::string& identifierPrefix,
                                 std::shared_ptr<XPCPlatform> platform,
                                 std::chrono::steady_clock::duration timeout)
    : service_(HelperXPCName::service(appGroup)),
      requirement_(HelperCodeRequirement::helper(teamIdentifier)),
      queue_(DispatchQueue::create(identifierPrefix + ".helper.xpc", DispatchQueue::Kind::serial)),
      replies_(DispatchQueue::create(identifierPrefix + ".helper.xpc.replies",
                                     DispatchQueue::Kind::concurrent)),
      platform_(std::move(platform)), timeout_(timeout) {}

HelperXPCClient::~HelperXPCClient() {
    disconnect();
}

std::shared_ptr<XPCConnection> HelperXPCClient::current() {
    std::lock_guard guard(lock_);
    return connection_;
}

void HelperXPCClient::release(const std::shared_ptr<XPCConnection>& failed) {
    std::lock_guard guard(lock_);
    if (connection_ == failed) {
        connection_ = nullptr;
    }
}

std::shared_ptr<XPCConnection> HelperXPCClient::open(const std::shared_ptr<XPCConnection>& failed) {
    std::lock_guard opening(openLock_);
    {
        // Another caller may have replaced the failed connection already: that one is used.
        std::lock_guard guard(lock_);
        if (connection_ && connection_ != failed) {
            return connection_;
        }
        // Not cancelled: callers still waiting on it keep it until they are answered, and the
        // last of them lets it go.
        connection_ = nullptr;
    }

    auto connection = platform_->createMachService(service_, queue_, 0);
    if (connection->setPeerCodeSigningRequirement(requirement_) != 0) {
        connection->cancel();
        return nullptr;
    }
    connection->setEventHandler(
        [weakSelf = weak_from_this(), which = connection.get()](const XPCEvent& event) {
            if (!std::holds_alternative<XPCError>(event)) {
                return;
            }
            if (const auto self = weakSelf.lock()) {
                // The next call starts afresh, unless this connection was replaced already.
                std::shared_ptr<XPCConnection> released;
                std::lock_guard guard(self->lock_);
                if (self->connection_.get() == which) {
                    released = std::move(self->connection_);
                }
            }
        });
    connection->resume();

    std::lock_guard guard(lock_);
    connection_ = connection;
    return connection;
}

HelperXPCClient::Exchange
HelperXPCClient::exchange(const std::shared_ptr<XPCConnection>& connection,
                          const HelperMessage& message, Deadline deadline) {
    if (!connection) {
        return Failed{XPCError::Kind::undelivered}; // nothing was sent
    }
    XPCDictionary request;
    HelperEnvelope::put(message, request);
    // The helper is told when this wait ends, and acts on nothing after it: a request that
    // reaches it late, say behind a stalled bus, is answered false and performs nothing.
    HelperEnvelope::putDeadline(deadline, request);
    const auto reply = connection->sendMessageWithReplySync(
        request, replies_, deadline - std::chrono::steady_clock::now());
    if (!reply) {
        release(connection);
        return TimedOut{};
    }
    if (const auto* error = std::get_if<XPCError>(&*reply)) {
        return Failed{error->kind};
    }
    const auto* dictionary = std::get_if<XPCDictionary>(&*reply);
    if (dictionary != nullptr && dictionary->string(HelperEnvelope::payloadKey)) {
        return Replied{HelperEnvelope::message(*dictionary),
                       dictionary->string(HelperEnvelope::declinedKey)};
    }
    return Replied{};
}

std::optional<HelperAnnouncement> HelperXPCClient::announcement() {
    const auto announced = [](const Exchange& outcome) -> std::optional<HelperAnnouncement> {
        const auto* replied = std::get_if<Replied>(&outcome);
        if (replied && replied->message) {
            if (const auto* announce = replied->message->as<HelperMessage::Announce>()) {
                return announce->announcement;
            }
        }
        return std::nullopt;
    };

    const Deadline deadline = std::chrono::steady_clock::now() + timeout_;
    auto connection = current();
    if (!connection) {
        connection = open(nullptr);
    }
    const Exchange first = exchange(connection, HelperMessage::hello(), deadline);
    if (auto result = announced(first)) {
        return result;
    }
    // A hello performs nothing: it is asked again after any failure but a cancel or the end of
    // the wait.
    const auto* failed = std::get_if<Failed>(&first);
    if (std::holds_alternative<TimedOut>(first) ||
        (failed && failed->kind == XPCError::Kind::invalid) ||
        std::chrono::steady_clock::now() >= deadline) {
        return std::nullopt;
    }
    return announced(exchange(open(connection), HelperMessage::hello(), deadline));
}

bool HelperXPCClient::perform(HelperCapability capability) {
    return performExplained(capability).accepted;
}

HelperXPCClient::Performed HelperXPCClient::performExplained(HelperCapability capability) {
    const auto performed = [](const Exchange& outcome) -> std::optional<Performed> {
        const auto* replied = std::get_if<Replied>(&outcome);
        if (replied && replied->message) {
            if (const auto* response = replied->message->as<HelperMessage::Response>()) {
                return Performed{response->accepted,
                                 response->accepted ? std::nullopt : replied->declined};
            }
        }
        return std::nullopt;
    };

    const HelperMessage request = HelperMessage::request(capability);
    const Deadline deadline = std::chrono::steady_clock::now() + timeout_;
    auto connection = current();
    if (!connection) {
        connection = open(nullptr);
    }
    const Exchange first = exchange(connection, request, deadline);
    if (auto result = performed(first)) {
        return *result;
    }
    // Sent again only when the first call reached no helper: whatever else went wrong, the
    // helper may have typed the paste already. The second call waits for the first one's
    // deadline, and the helper is told that same deadline.
    const auto* failed = std::get_if<Failed>(&first);
    if (!failed || failed->kind != XPCError::Kind::undelivered ||
        std::chrono::steady_clock::now() >= deadline) {
        return {};
    }
    return performed(exchange(open(connection), request, deadline)).value_or(Performed{});
}

void HelperXPCClient::disconnect() {
    std::shared_ptr<XPCConnection> connection;
    {
        std::lock_guard guard(lock_);
        connection = std::move(connection_);
    }
    if (connection) {
        connection->cancel();
    }
}

} // namespace kestrio
