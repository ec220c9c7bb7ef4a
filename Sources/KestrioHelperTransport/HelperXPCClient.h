#pragma once

#include "HelperCapability.h"
#include "HelperMessage.h"
#include "XPCPlatform.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace kestrio {

/// Kestrio's side of the link. Connects lazily to the helper's service, demands the helper
/// requirement of whatever answers there, sends one request at a time and waits for the reply
/// at most `replyTimeout` after sending. Failures end in no announcement or false.
///
/// Calls on one client are made from one thread at a time.
class HelperXPCClient : public std::enable_shared_from_this<HelperXPCClient> {
public:
    static constexpr std::chrono::seconds replyTimeout{2};

    /// Computes the service name, the helper requirement and the queues; makes no connection.
    /// `identifierPrefix` labels the queues. `timeout` exists for tests of the waiting rules.
    HelperXPCClient(const std::string& appGroup, const std::string& teamIdentifier,
                    const std::string& identifierPrefix, std::shared_ptr<XPCPlatform> platform,
                    std::chrono::steady_clock::duration timeout = replyTimeout);
    ~HelperXPCClient();

    HelperXPCClient(const HelperXPCClient&) = delete;
    HelperXPCClient& operator=(const HelperXPCClient&) = delete;

    /// The helper's announcement, or none.
    std::optional<HelperAnnouncement> announcement();

    /// Asks the helper to perform `capability`; its `accepted` answer, or false.
    bool perform(HelperCapability capability);

    /// Cancels the current connection, if any; the next call opens a new one.
    void disconnect();

private:
    struct Replied {
        std::optional<HelperMessage> message;
    };
    struct TimedOut {};
    using Exchange = std::variant<Replied, TimedOut>;

    void open();
    Exchange exchange(const HelperMessage& message);
    bool hasConnection();

    const std::string service_;
    const std::string requirement_;
    std::shared_ptr<XPCConnection> connection_;
    std::shared_ptr<DispatchQueue> queue_;
    std::shared_ptr<DispatchQueue> replies_;
    std::mutex lock_;
    std::shared_ptr<XPCPlatform> platform_;
    const std::chrono::steady_clock::duration timeout_;
};

} // namespace kestrio
