#pragma once

#include "BusLoop.h"
#include "XPCPlatform.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

struct sd_bus;
struct sd_bus_message;

namespace kestrio {

/// A received call that still wants its reply. It is released on the loop that owns the bus.
struct PendingCall {
    BusLoop& loop;
    sd_bus_message* call;
    PendingCall(BusLoop& loop, sd_bus_message* call);
    ~PendingCall();
};

/// One peer of the listener: a unique name on the bus whose calls are handled one at a time, in
/// order, on a serial queue of its own.
class BusPeer final : public XPCConnection {
public:
    BusPeer(BusLoop& loop, std::string name);

    int setPeerCodeSigningRequirement(const std::string&) override;
    void setEventHandler(EventHandler handler) override { handler_ = std::move(handler); }
    void resume() override { resumed_ = true; }
    void cancel() override;
    void sendMessage(const XPCDictionary& reply) override;
    void sendMessageWithReply(const XPCDictionary&, std::shared_ptr<DispatchQueue> replies,
                              EventHandler handler) override;

    // Loop thread only, from here on.

    bool isServed() const { return resumed_ && !cancelled_ && handler_; }

    /// Whether the peer may be served; its credentials are asked of the bus once.
    bool isAdmitted(sd_bus* bus);

    void deliver(XPCDictionary message);

    /// The peer has left the bus: its handler hears it once, then is let go.
    void end();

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

} // namespace kestrio
