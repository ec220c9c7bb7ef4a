#pragma once

#include "HelperExchange.h"
#include "XPCPlatform.h"

#include <memory>
#include <string>

namespace kestrio {

/// Serves Kestrio in agent mode: publishes the helper's service, admits only peers that meet
/// the app requirement, and answers each request through the callbacks.
class HelperXPCListener : public std::enable_shared_from_this<HelperXPCListener> {
public:
    /// Computes the service name and the app requirement; nothing is published yet.
    HelperXPCListener(const std::string& appGroup, const std::string& teamIdentifier,
                      const std::string& appBundleIdentifier,
                      std::shared_ptr<XPCPlatform> platform);

    HelperXPCListener(const HelperXPCListener&) = delete;
    HelperXPCListener& operator=(const HelperXPCListener&) = delete;

    /// Publishes the service and returns at once; messages are then answered on the platform's
    /// queues. Called once, on the main thread, before the main run loop runs.
    void start(HelperCallbacks callbacks);

private:
    void accept(const std::shared_ptr<XPCConnection>& peer, const HelperCallbacks& callbacks);
    static void handle(const XPCEvent& event, const HelperCallbacks& callbacks,
                       XPCConnection& peer);

    const std::string service_;
    const std::string requirement_;
    std::shared_ptr<XPCConnection> listener_;
    std::shared_ptr<XPCPlatform> platform_;
};

} // namespace kestrio
