#pragma once

#include "BusLoop.h"
#include "BusPeer.h"
#include "XPCPlatform.h"

#include <map>
#include <memory>
#include <string>
#include <systemd/sd-bus.h>

namespace kestrio {

/// The listener's end of the link: owns the service's name on the bus and turns each new unique
/// name that calls it into a peer connection.
class BusListener final : public XPCConnection {
public:
    // Its events are delivered on `loop`, which is the main queue's; a new peer is accepted at
    // once, before the peer's first message is looked at.
    BusListener(BusLoop& loop, const std::string& service);
    ~BusListener() override;

    int setPeerCodeSigningRequirement(const std::string&) override { return 0; }
    void setEventHandler(EventHandler handler) override { handler_ = std::move(handler); }
    void cancel() override {}
    void sendMessage(const XPCDictionary&) override {}
    void sendMessageWithReply(const XPCDictionary&, std::shared_ptr<DispatchQueue> replies,
                              EventHandler handler) override;
    void resume() override;

private:
    bool publish();
    static int onCall(sd_bus_message* message, void* userdata, sd_bus_error*);
    int receive(sd_bus_message* message);
    static int onOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*);

    BusLoop& loop_;
    const std::string busName_, path_, interface_;
    EventHandler handler_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* objectSlot_ = nullptr;
    sd_bus_slot* ownerSlot_ = nullptr;
    std::map<std::string, std::shared_ptr<BusPeer>> peers_;
};

} // namespace kestrio
