#pragma once

#include "BusLoop.h"
#include "XPCPlatform.h"

#include <memory>

namespace kestrio {

/// The link over the user's session bus. The listener publishes the service's bus name on the
/// main loop; each client connection is a bus connection of its own, served by its own thread.
/// Peers are admitted when the bus attests that they run as this process's own user.
class BusXPCPlatform final : public XPCPlatform {
public:
    /// Must be created on the thread that will run the main loop.
    BusXPCPlatform();
    ~BusXPCPlatform() override;

    std::shared_ptr<DispatchQueue> mainQueue() override { return mainQueue_; }

    std::shared_ptr<XPCConnection> createMachService(const std::string& service,
                                                     std::shared_ptr<DispatchQueue> queue,
                                                     std::uint64_t flags) override;

    /// Serves the main queue and the listener's bus until the loop is told to exit.
    int runMainLoop() { return mainLoop_.run(); }

private:
    BusLoop mainLoop_;
    std::shared_ptr<DispatchQueue> mainQueue_;
};

} // namespace kestrio
