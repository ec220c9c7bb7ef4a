#include "HelperXPCListener.h"

#include "HelperCodeRequirement.h"
#include "HelperDeclineNote.h"
#include "HelperEnvelope.h"
#include "HelperXPCName.h"

namespace kestrio {

HelperXPCListener::HelperXPCListener(const std::string& appGroup, const std::string& teamIdentifier,
                                     const std::string& appBundleIdentifier,
                                     std::shared_ptr<XPCPlatform> platform)
    : service_(HelperXPCName::service(appGroup)),
      requirement_(HelperCodeRequirement::app(teamIdentifier, appBundleIdentifier)),
      platform_(std::move(platform)) {}

void HelperXPCListener::start(HelperCallbacks callbacks) {
    auto connection =
        platform_->createMachService(service_, platform_->mainQueue(), XPCPlatform::listenerFlag);
    connection->setEventHandler(
        [weakSelf = weak_from_this(), callbacks = std::move(callbacks)](const XPCEvent& event) {
            const auto self = weakSelf.lock();
            if (!self) {
                return;
            }
            if (const auto* peer = std::get_if<std::shared_ptr<XPCConnection>>(&event)) {
                self->accept(*peer, callbacks);
            }
            // Any other event is an error on the listener connection: nothing to do about it.
        });
    connection->resume();
    listener_ = std::move(connection);
}

void HelperXPCListener::accept(const std::shared_ptr<XPCConnection>& peer,
                               const HelperCallbacks& callbacks) {
    if (peer->setPeerCodeSigningRequirement(requirement_) != 0) {
        peer->cancel();
        return;
    }
    // The handler keeps the peer connection alive to reply on it; the platform lets go of the
    // handler when the peer has gone.
    peer->setEventHandler(
        [callbacks, peer](const XPCEvent& event) { handle(event, callbacks, *peer); });
    peer->resume();
}

void HelperXPCListener::handle(const XPCEvent& event, const HelperCallbacks& callbacks,
                               XPCConnection& peer) {
    const auto* received = std::get_if<XPCDictionary>(&event);
    if (received == nullptr) {
        return; // the peer has gone, or failed the requirement
    }
    const auto message = HelperEnvelope::message(*received);
    if (!message) {
        return;
    }
    auto reply = received->createReply();
    if (!reply) {
        return; // the sender asked for no reply: nothing is performed either
    }
    HelperDeclineNote::take(); // nothing noted before this request is its reason
    const auto answer =
        HelperExchange::answer(*message, callbacks, HelperEnvelope::deadline(*received));
    const auto declined = HelperDeclineNote::take();
    if (!answer) {
        return;
    }
    HelperEnvelope::put(*answer, *reply);
    if (declined) {
        reply->setString(HelperEnvelope::declinedKey, *declined);
    }
    peer.sendMessage(*reply);
}

} // namespace kestrio
