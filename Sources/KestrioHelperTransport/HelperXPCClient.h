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
/// requirement of whatever answers there, sends a request and waits for the reply at most
/// `replyTimeout` after sending; the request tells the helper when that wait ends, and the helper
/// performs nothing after it. Failures end in no announcement or false. A paste is performed at
/// most once: one that went unanswered is reported false, though the helper may have performed
/// it before it left (killed after typing, say) or before the call was cancelled.
///
/// When it tries again: a call is sent a second time, on a fresh connection and under the first
/// call's deadline (never a new one), only while that deadline has not passed, and only
/// - for `perform`, when the first call provably reached no helper: the bus answered that the
///   service's name had no owner or could not be started, or refused the call before delivering
///   it, or the call could not be written at all. Never after a cancel (`disconnect()`), a reply
///   that cannot be read, a helper that left without replying, a connection lost under the call,
///   or a wait that ran out: the helper may have typed the paste then, and a second call could
///   type it twice.
/// - for `announcement`, which performs nothing, after any failure but a cancel or a wait that
///   ran out.
///
/// A client may be shared by threads calling at once: they share its connection. A call that
/// fails on it replaces that connection only (a caller that finds it replaced already uses the
/// new one), and callers still waiting on the old connection keep it until they are answered.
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

    /// The helper's answer to a request, and the reason it gave beside a declining answer (for
    /// this client alone, see `HelperDeclineNote`), when it gave one.
    struct Performed {
        bool accepted = false;
        std::optional<std::string> declined;

        bool operator==(const Performed&) const = default;
    };
    /// As `perform`, with the helper's reason.
    Performed performExplained(HelperCapability capability);

    /// Cancels the current connection, if any; the next call opens a new one.
    void disconnect();

private:
    struct Replied {
        std::optional<HelperMessage> message;
        std::optional<std::string> declined;
    };
    struct TimedOut {};
    struct Failed {
        XPCError::Kind kind = XPCError::Kind::invalid;
    };
    using Exchange = std::variant<Replied, TimedOut, Failed>;
    using Deadline = std::chrono::steady_clock::time_point;

    // The connection in use, or none.
    std::shared_ptr<XPCConnection> current();
    // A new connection in place of `failed` (none for the first), or the one another caller has
    // put there meanwhile; none when it cannot be made.
    std::shared_ptr<XPCConnection> open(const std::shared_ptr<XPCConnection>& failed);
    // Lets go of `failed` unless it has been replaced already.
    void release(const std::shared_ptr<XPCConnection>& failed);
    Exchange exchange(const std::shared_ptr<XPCConnection>& connection,
                      const HelperMessage& message, Deadline deadline);

    const std::string service_;
    const std::string requirement_;
    std::shared_ptr<XPCConnection> connection_;
    std::shared_ptr<DispatchQueue> queue_;
    std::shared_ptr<DispatchQueue> replies_;
    std::mutex lock_;
    // Held while a connection is made, so that callers whose tries failed at once make one.
    std::mutex openLock_;
    std::shared_ptr<XPCPlatform> platform_;
    const std::chrono::steady_clock::duration timeout_;
};

} // namespace kestrio
