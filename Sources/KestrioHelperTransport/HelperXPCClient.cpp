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

bool HelperXPCClient::hasConnection() {
    std::lock_guard guard(lock_);
    return connection_ != nullptr;
}

void HelperXPCClient::open() {
    std::shared_ptr<XPCConnection> old;
    {
        std::lock_guard guard(lock_);
        old = std::move(connection_);
    }
    if (old) {
        old->cancel();
    }

    auto connection = platform_->createMachService(service_, queue_, 0);
    if (connection->setPeerCodeSigningRequirement(requirement_) != 0) {
        connection->cancel();
        return;
    }
    connection->setEventHandler([weakSelf = weak_from_this()](const XPCEvent& event) {
        if (!std::holds_alternative<XPCError>(event)) {
            return;
        }
        if (const auto self = weakSelf.lock()) {
            // Whichever connection of this client failed, the next call starts afresh.
            std::shared_ptr<XPCConnection> released;
            std::lock_guard guard(self->lock_);
            released = std::move(self->connection_);
        }
    });
    connection->resume();

    std::lock_guard guard(lock_);
    connection_ = std::move(connection);
}

HelperXPCClient::Exchange HelperXPCClient::exchange(const HelperMessage& message) {
    std::shared_ptr<XPCConnection> connection;
    {
        std::lock_guard guard(lock_);
        connection = connection_;
    }
    if (!connection) {
        return Replied{};
    }

    XPCDictionary request;
    HelperEnvelope::put(message, request);
    // The deadline counts from the moment the request has been handed over.
    const auto reply = connection->sendMessageWithReplySync(request, replies_, timeout_);
    if (reply) {
        const auto* dictionary = std::get_if<XPCDictionary>(&*reply);
        if (dictionary != nullptr && dictionary->string(HelperEnvelope::payloadKey)) {
            return Replied{HelperEnvelope::message(*dictionary)};
        }
        return Replied{};
    }
    std::shared_ptr<XPCConnection> released;
    {
        std::lock_guard guard(lock_);
        released = std::move(connection_);
    }
    return TimedOut{};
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

    if (!hasConnection()) {
        open();
    }
    const Exchange first = exchange(HelperMessage::hello());
    if (std::holds_alternative<TimedOut>(first)) {
        return std::nullopt;
    }
    if (auto result = announced(first)) {
        return result;
    }
    open();
    return announced(exchange(HelperMessage::hello()));
}

bool HelperXPCClient::perform(HelperCapability capability) {
    const auto accepted = [](const Exchange& outcome) -> std::optional<bool> {
        const auto* replied = std::get_if<Replied>(&outcome);
        if (replied && replied->message) {
            if (const auto* response = replied->message->as<HelperMessage::Response>()) {
                return response->accepted;
            }
        }
        return std::nullopt;
    };

    const HelperMessage request = HelperMessage::request(capability);
    if (!hasConnection()) {
        open();
    }
    const Exchange first = exchange(request);
    if (std::holds_alternative<TimedOut>(first)) {
        return false;
    }
    if (auto result = accepted(first)) {
        return *result;
    }
    open();
    return accepted(exchange(request)).value_or(false);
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
