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
/// name that calls it into a peer connection. It follows only the names of its peers, so it does
/// not wake for other names coming and going on the bus.
class BusListener final : public XPCConnection, public std::enable_shared_from_this<BusListener> {
public:
    // Its events are delivered on `loop`, which is the main queue's; a new peer is accepted at
    // once, before the peer's first message is looked at.
    BusListener(std::shared_ptr<BusLoop> loop, const std::string& service,
                std::shared_ptr<BusWork> work);
    ~BusListener() override;

    int setPeerCodeSigningRequirement(const std::string&) override { return 0; }
    void setEventHandler(EventHandler handler) override { handler_ = std::move(handler); }
    void cancel() override {}
    void sendMessage(const XPCDictionary&) override {}
    void sendMessageWithReply(const XPCDictionary&, std::shared_ptr<DispatchQueue> replies,
                              EventHandler handler) override;
    void resume() override;

private:
    struct Tracked {
        std::shared_ptr<BusPeer> peer;
        sd_bus_slot* ownerSlot = nullptr;
    };

    bool publish();
    void fail();
    static int onCall(sd_bus_message* message, void* userdata, sd_bus_error*);
    int receive(sd_bus_message* message);
    void track(Tracked& tracked);
    static int onOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*);
    void forget(const std::string& name);

    std::shared_ptr<BusLoop> loop_;
    const std::string busName_, path_, interface_;
    std::shared_ptr<BusWork> work_;
    EventHandler handler_;
    sd_bus_slot* objectSlot_ = nullptr;
    sd_bus_slot* nameSlot_ = nullptr;
    std::map<std::string, Tracked> peers_;
};

} // namespace kestrio
