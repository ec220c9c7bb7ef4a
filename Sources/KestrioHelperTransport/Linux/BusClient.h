#pragma once

#include "XPCPlatform.h"

#include <memory>
#include <string>

namespace kestrio {

/// A client connection: a bus connection of its own that calls the service's name and checks
/// that whoever answers runs as this process's own user. The caller's thread writes its call
/// with the bus held and, waiting for its reply, reads the bus itself; the connection has no
/// thread of its own, and nothing is read while no caller waits. Cancelling closes the bus at
/// once, without a flush, and fails every call still open.
class BusClient final : public XPCConnection {
public:
    BusClient(std::shared_ptr<DispatchQueue> queue, const std::string& service);
    ~BusClient() override;

    int setPeerCodeSigningRequirement(const std::string&) override;
    void setEventHandler(EventHandler handler) override;
    void resume() override;
    void cancel() override;
    void sendMessage(const XPCDictionary&) override {}
    void sendMessageWithReply(const XPCDictionary& message, std::shared_ptr<DispatchQueue> replies,
                              EventHandler handler) override;
    std::optional<XPCEvent>
    sendMessageWithReplySync(const XPCDictionary& message, std::shared_ptr<DispatchQueue> replies,
                             std::chrono::steady_clock::duration timeout) override;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

} // namespace kestrio
