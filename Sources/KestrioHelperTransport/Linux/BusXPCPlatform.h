#pragma once

#include "XPCPlatform.h"

#include <chrono>
#include <memory>

namespace kestrio {

class BusLoop;
struct BusWork;

/// The link over the user's session bus. The listener publishes the service's bus name on the
/// main loop; each client connection is a bus connection of its own, with a thread of its own
/// that waits on it. Peers are admitted when the bus attests that they run as this process's own
/// user.
class BusXPCPlatform final : public XPCPlatform {
public:
    /// Must be created on the thread that will run the main loop.
    BusXPCPlatform();
    ~BusXPCPlatform() override;

    std::shared_ptr<DispatchQueue> mainQueue() override { return mainQueue_; }

    std::shared_ptr<XPCConnection> createMachService(const std::string& service,
                                                     std::shared_ptr<DispatchQueue> queue,
                                                     std::uint64_t flags) override;

    /// Serves the main queue and the listener's bus until the bus goes (1) or the listener
    /// cannot take its name (0).
    int runMainLoop();

    /// Waits until no message handed to a peer's queue is still being handled, or until
    /// `deadline`; true when none is.
    bool waitForHandlers(std::chrono::steady_clock::time_point deadline);

private:
    std::shared_ptr<BusLoop> mainLoop_;
    std::shared_ptr<DispatchQueue> mainQueue_;
    std::shared_ptr<BusWork> work_;
};

} // namespace kestrio
