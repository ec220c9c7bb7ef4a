#pragma once

#include "BusLoop.h"
#include "XPCPlatform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <systemd/sd-bus.h>

namespace kestrio {

/// Where the reply to a received call goes: the caller's unique name and the call's cookie, all a
/// reply is addressed by, so that neither the call (which may be large) nor a message made ahead
/// is kept while the call waits. Sent at most once, from whichever thread answers, with the bus
/// held.
struct BusReply {
    BusReply(std::shared_ptr<BusLoop> loop, std::shared_ptr<const std::string> caller,
             std::uint64_t cookie);
    BusReply(const BusReply&) = delete;
    BusReply& operator=(const BusReply&) = delete;

    /// Sends `dictionary` as the reply. False when it was sent already or the bus has gone.
    bool send(const XPCDictionary& dictionary);

    /// Sends the error `name` with `text` as the reply, with the bus held. False when a reply was
    /// sent already or the bus has gone.
    bool fail(const char* name, const char* text);

private:
    // The call this reply answers, remade from its caller and cookie; null when it cannot be.
    sd_bus_message* call(sd_bus* bus) const;

    std::shared_ptr<BusLoop> loop_;
    std::shared_ptr<const std::string> caller_;
    std::uint64_t cookie_ = 0;
    bool sent_ = false;
};

/// What the listener's peers have handed to their queues and not finished yet: a count for the
/// helper's end, and the bytes they hold, bounded across all peers.
struct BusWork {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
    std::size_t bytes = 0;

    /// Waits until no handed-over message is still being handled, or until `deadline`.
    bool waitIdle(std::chrono::steady_clock::time_point deadline);
};

/// One peer of the listener: a unique name on the bus whose calls are handled one at a time, in
/// order, on a serial queue of its own. Its credentials are asked of the bus once, without
/// waiting: calls that arrive meanwhile wait in order. Every call that wants a reply gets one
/// (an error when it does not fit), except one that is no envelope at all. Once the peer has
/// left, nothing of it is handled any more.
class BusPeer final : public XPCConnection, public std::enable_shared_from_this<BusPeer> {
public:
    BusPeer(std::shared_ptr<BusLoop> loop, std::string name, std::shared_ptr<BusWork> work);
    ~BusPeer() override;

    int setPeerCodeSigningRequirement(const std::string&) override;
    void setEventHandler(EventHandler handler) override { handler_ = std::move(handler); }
    void resume() override { resumed_ = true; }
    void cancel() override;
    void sendMessage(const XPCDictionary& reply) override;
    void sendMessageWithReply(const XPCDictionary&, std::shared_ptr<DispatchQueue> replies,
                              EventHandler handler) override;

    // On the loop thread with the bus held, from here on.

    const std::string& name() const { return name_; }
    bool isServed() const { return resumed_ && !cancelled_ && handler_; }

    /// Takes a call of the service's method from this peer: read (unless larger than an
    /// envelope may be) and counted into the peer's backlog, then handed to the peer's queue or
    /// kept until the peer's credentials are known. A call that does not fit is answered with an
    /// error at once.
    void receive(sd_bus_message* call);

    /// The peer has left the bus: what it sent and is not under way yet is dropped, and its
    /// handler hears it once, then is let go.
    void end();

private:
    enum class Admission { unknown, asking, admitted, refused };

    // A call read and counted into the backlog, not handed over yet: its dictionary, whose reply
    // target says where the reply goes, and what it is counted as.
    struct Taken {
        XPCDictionary dictionary;
        std::size_t bytes = 0;
    };

    std::optional<Taken> take(sd_bus_message* call);
    void ask();
    void admit(std::optional<bool> admitted);
    void hand(Taken taken);
    // Runs `item` on the peer's queue, or on the loop's own thread when it may.
    void run(std::function<void()> item);
    // The queue that tells departures from idle peers while the loop thread may not.
    static std::shared_ptr<DispatchQueue> departures();
    // Counts a call that will not be handled out of the backlog and lets go of it.
    void drop(Taken& taken);

    std::shared_ptr<BusLoop> loop_;
    const std::string name_;
    std::shared_ptr<BusWork> work_;
    std::shared_ptr<DispatchQueue> queue_;
    EventHandler handler_;
    // The peer's unique name, shared by the replies to its calls.
    std::shared_ptr<const std::string> caller_;
    bool requirementAttached_ = false;
    bool resumed_ = false;
    bool cancelled_ = false;
    Admission admission_ = Admission::unknown;
    std::deque<Taken> waiting_;
    // Shared with the work handed to the queue, which counts itself out when it has run; guarded
    // by the work's mutex. `gone` tells that work whether the peer has left.
    struct Backlog {
        int count = 0;
        std::size_t bytes = 0;
        std::atomic<bool> gone = false;
    };
    std::shared_ptr<Backlog> backlog_ = std::make_shared<Backlog>();
};

} // namespace kestrio
