/*
 * Platform hands out connections from createMachService: a ListenerConnection when the flags carry
 * listenerFlag, otherwise a ClientConnection numbered by creation order. Each request sent on a
 * client connection is recorded, then answered as the Platform's script says: queued at once, held
 * until cancel or destruction, or sent from a detached thread after a delay. Platform counts the
 * delayed replies so settle can wait for them, under one mutex shared with the connections. The
 * listener tracks its peers weakly and ends any still alive when it goes.
 */
#pragma once

// An in-process stand-in for the link's platform, scriptable from tests: a listener whose peers
// the test connects and feeds, and a helper on the far side of client connections that answers
// each request as the test says.

#include "HelperEnvelope.h"
#include "XPCPlatform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrio::fake {

// ---- The listener's side ----------------------------------------------------------------------

class PeerConnection final : public XPCConnection {
public:
    // What setPeerCodeSigningRequirement reports back; connectPeer sets it so a test can make the
    // requirement fail.
    int requirementResult = 0;
    std::string requirement;
    bool resumed = false;
    bool cancelled = false;
    // Only what the peer sent during the latest deliver, which clears it first.
    std::vector<XPCDictionary> sent;

    int setPeerCodeSigningRequirement(const std::string& text) override {
        requirement = text;
        return requirementResult;
    }
    void setEventHandler(EventHandler handler) override { handler_ = std::move(handler); }
    void resume() override { resumed = true; }
    void cancel() override { cancelled = true; }
    void sendMessage(const XPCDictionary& message) override { sent.push_back(message); }
    void sendMessageWithReply(const XPCDictionary&, std::shared_ptr<DispatchQueue>,
                              EventHandler) override {}

    bool hasHandler() const { return static_cast<bool>(handler_); }

    /// Delivers a dictionary as the peer's next message; returns the replies it produced.
    std::vector<XPCDictionary> deliver(XPCDictionary message, bool expectsReply = true) {
        // A placeholder reply target makes the message one that awaits a reply; without it the
        // handler sees a plain message.
        if (expectsReply) {
            message.setReplyTarget(std::make_shared<int>(0));
        }
        // Only replies sent synchronously inside the handler call end up in the returned vector.
        sent.clear();
        if (handler_) {
            handler_(message);
        }
        return sent;
    }

    /// Ends the peer the way the platform does: an error event, then the handler is let go.
    void end() {
        if (handler_) {
            handler_(XPCError{XPCError::Kind::invalid});
        }
        // Afterwards deliver and end do nothing, and hasHandler is false.
        handler_ = nullptr;
    }

private:
    EventHandler handler_;
};

class ListenerConnection final : public XPCConnection {
public:
    // Peers still served when the listener goes end as the platform would end them, which lets
    // go of their handlers.
    ~ListenerConnection() override {
        // Weak pointers let peers the test has dropped go; those are skipped here.
        for (const auto& weak : peers_) {
            if (auto peer = weak.lock()) {
                peer->end();
            }
        }
    }

    std::string service;
    std::uint64_t flags = 0;
    // A count rather than a flag, so a test sees repeated resumes.
    int resumeCount = 0;

    int setPeerCodeSigningRequirement(const std::string&) override { return 0; }
    void setEventHandler(EventHandler handler) override { handler_ = std::move(handler); }
    void resume() override { ++resumeCount; }
    void cancel() override {}
    void sendMessage(const XPCDictionary&) override {}
    void sendMessageWithReply(const XPCDictionary&, std::shared_ptr<DispatchQueue>,
                              EventHandler) override {}

    /// A new peer connects; the listener's handler sees it as a new connection event.
    std::shared_ptr<PeerConnection> connectPeer(int requirementResult = 0) {
        auto peer = std::make_shared<PeerConnection>();
        // The listener's handler gets a base-class pointer to this same peer, so the returned
        // pointer can deliver to what the handler stored.
        peers_.push_back(peer);
        peer->requirementResult = requirementResult;
        if (handler_) {
            handler_(std::shared_ptr<XPCConnection>(peer));
        }
        return peer;
    }

    void sendError() {
        if (handler_) {
            // Delivered synchronously on the calling thread, not on a queue.
            handler_(XPCError{XPCError::Kind::interrupted});
        }
    }

private:
    EventHandler handler_;
    std::vector<std::weak_ptr<PeerConnection>> peers_;
};

// ---- The client's side ------------------------------------------------------------------------

/// How the far side treats one request.
struct Behaviour {
    enum class Kind {
        answer,      // the right reply: announce to hello, response to request
        wrongKind,   // a reply of the wrong kind
        noPayload,   // a reply dictionary without "payload"
        nonString,   // "payload" holds no string
        undecodable, // "payload" holds text that is no message
        error,       // the reply handler gets an error: the helper went away
        undelivered, // the reply handler gets an error: the request reached no helper
        never,       // no reply until the connection goes
    };
    Kind kind = Kind::answer;
    // Zero queues the reply at once; anything more sends it from its own thread after that long.
    std::chrono::milliseconds delay{0};
    // Read only for an answer to a request that is not a hello.
    bool accepted = true;
};

class ClientConnection;

class Platform final : public XPCPlatform, public std::enable_shared_from_this<Platform> {
public:
    using Script = std::function<Behaviour(const HelperMessage& request, int index)>;

    // The reply to a hello under answer, and the wrong-kind reply to any other request.
    HelperAnnouncement announcement{
        1, "1.2.3", {HelperCapability::paste}, {HelperCapability::paste}};
    // What every client connection returns from setPeerCodeSigningRequirement while the platform
    // lives.
    int requirementResult = 0;
    // Called once per request with a zero-based index counted across all client connections; the
    // default answers each request rightly and at once.
    Script script = [](const HelperMessage&, int) { return Behaviour{}; };

    std::shared_ptr<DispatchQueue> mainQueue() override { return main_; }

    std::shared_ptr<XPCConnection> createMachService(const std::string& service,
                                                     std::shared_ptr<DispatchQueue> queue,
                                                     std::uint64_t flags) override;

    // What happened, for the test to inspect.
    struct Sent {
        // The connection's id, which is its position in connections().
        int connection;
        std::optional<HelperMessage> message;
        std::optional<std::chrono::steady_clock::time_point> deadline;
    };
    // Copies under the lock, so a test may read while delayed threads still record.
    std::vector<Sent> sent() {
        std::lock_guard guard(mutex);
        return sent_;
    }
    std::vector<std::shared_ptr<ClientConnection>> connections() {
        std::lock_guard guard(mutex);
        return connections_;
    }
    // Only the most recent listener; another listener call replaces it.
    std::shared_ptr<ListenerConnection> listener;
    std::string lastService;
    std::shared_ptr<DispatchQueue> lastQueue;

    /// Waits until every delayed reply has been handed to its queue.
    void settle() {
        // Only delayed replies are counted: immediate and held ones never make this wait, and a
        // reply handed to its queue may not have run yet.
        std::unique_lock lock(mutex);
        idle_.wait(lock, [this] { return inFlight_ == 0; });
    }

    // Used by connections.
    std::mutex mutex;
    void recordSend(int connection, const XPCDictionary& request) {
        std::lock_guard guard(mutex);
        sent_.push_back(
            {connection, HelperEnvelope::message(request), HelperEnvelope::deadline(request)});
    }
    int nextIndex() {
        std::lock_guard guard(mutex);
        // Post-increment: the first request gets index 0, the next 1.
        return requests_++;
    }
    void beginFlight() {
        std::lock_guard guard(mutex);
        ++inFlight_;
    }
    void endFlight() {
        std::lock_guard guard(mutex);
        --inFlight_;
        // Wakes settle, which rechecks that the count reached zero.
        idle_.notify_all();
    }

private:
    // The one serial queue that every mainQueue call returns.
    std::shared_ptr<DispatchQueue> main_ =
        DispatchQueue::create("main", DispatchQueue::Kind::serial);
    std::vector<Sent> sent_;
    std::vector<std::shared_ptr<ClientConnection>> connections_;
    std::condition_variable idle_;
    int requests_ = 0;
    int inFlight_ = 0;
};

class ClientConnection final : public XPCConnection,
                               public std::enable_shared_from_this<ClientConnection> {
public:
    // A weak link, since the platform already holds each connection strongly in connections_.
    ClientConnection(std::weak_ptr<Platform> platform, int id, std::shared_ptr<DispatchQueue> queue)
        : platform_(std::move(platform)), id_(id), queue_(std::move(queue)) {}

    // Requests held under never fail with an invalid error when the connection goes.
    ~ClientConnection() override { failPending(); }

    int id() const { return id_; }
    std::atomic<bool> resumed = false;
    std::atomic<bool> cancelled = false;
    std::string requirement;

    int setPeerCodeSigningRequirement(const std::string& text) override {
        requirement = text;
        auto platform = platform_.lock();
        return platform ? platform->requirementResult : 0;
    }
    void setEventHandler(EventHandler handler) override {
        std::lock_guard guard(mutex_);
        handler_ = std::move(handler);
    }
    void resume() override { resumed = true; }
    // The flag is set before pending requests fail, so a send racing with this sees it and answers
    // invalid itself.
    void cancel() override {
        cancelled = true;
        failPending();
    }
    void sendMessage(const XPCDictionary&) override {}

    void sendMessageWithReply(const XPCDictionary& message, std::shared_ptr<DispatchQueue> replies,
                              EventHandler handler) override {
        auto platform = platform_.lock();
        const auto request = HelperEnvelope::message(message);
        // Recording and drawing an index come before the cancelled check, so sent() and the
        // script's index count requests on cancelled connections too.
        platform->recordSend(id_, message);
        const Behaviour behaviour = platform->script(*request, platform->nextIndex());

        if (cancelled) {
            replies->async([handler] { handler(XPCError{XPCError::Kind::invalid}); });
            return;
        }
        // Held in pending_ until cancel or the destructor fails them; makeReply never sees this
        // kind from here.
        if (behaviour.kind == Behaviour::Kind::never) {
            std::lock_guard guard(mutex_);
            pending_.push_back({replies, handler});
            return;
        }
        XPCEvent reply = makeReply(*platform, *request, behaviour);
        if (behaviour.delay.count() == 0) {
            replies->async([handler, reply] { handler(reply); });
            return;
        }
        // The flight is counted before the thread starts, so settle cannot return early. The
        // thread holds the connection alive. If it is cancelled during the sleep, the reply turns
        // into an invalid error: with a 50 ms delay and a cancel at 20 ms, the handler gets
        // invalid.
        platform->beginFlight();
        // As on the real link, cancelling fails what is still on its way.
        std::thread([self = shared_from_this(), platform, replies, handler, reply,
                     delay = behaviour.delay] {
            std::this_thread::sleep_for(delay);
            const XPCEvent arrived =
                self->cancelled ? XPCEvent(XPCError{XPCError::Kind::invalid}) : reply;
            replies->async([handler, arrived] { handler(arrived); });
            // Ends the flight only after the reply is queued, so settle returns once it is handed
            // over.
            platform->endFlight();
        }).detach();
    }

    /// An error event on this connection, delivered on its queue.
    void sendError(XPCError::Kind kind = XPCError::Kind::interrupted) {
        // The handler is copied under the lock and called outside it; with no handler set, nothing
        // is sent.
        EventHandler handler;
        {
            std::lock_guard guard(mutex_);
            handler = handler_;
        }
        if (handler) {
            // Uses the connection's own queue from creation, not any request's reply queue.
            queue_->async([handler, kind] { handler(XPCError{kind}); });
        }
    }

private:
    static XPCEvent makeReply(Platform& platform, const HelperMessage& request,
                              const Behaviour& behaviour) {
        XPCDictionary reply;
        const bool isHello = request.as<HelperMessage::Hello>() != nullptr;
        switch (behaviour.kind) {
        case Behaviour::Kind::answer:
            // A hello gets the platform's announcement; any other request gets a paste response
            // carrying accepted.
            HelperEnvelope::put(
                isHello ? HelperMessage::announce(platform.announcement)
                        : HelperMessage::response(HelperCapability::paste, behaviour.accepted),
                reply);
            break;
        case Behaviour::Kind::wrongKind:
            // Swaps the two: a hello gets a response and any other request an announcement.
            HelperEnvelope::put(isHello ? HelperMessage::response(HelperCapability::paste, true)
                                        : HelperMessage::announce(platform.announcement),
                                reply);
            break;
        case Behaviour::Kind::noPayload:
            // The dictionary holds only an unrelated string key.
            reply.setString("other", "x");
            break;
        case Behaviour::Kind::nonString:
            reply.setNonString(HelperEnvelope::payloadKey);
            break;
        case Behaviour::Kind::undecodable:
            // An object cut short before its closing brace.
            reply.setString(HelperEnvelope::payloadKey, "{\"kind\":\"announce\"");
            break;
        case Behaviour::Kind::error:
        // Never reaches here only if makeReply is called with it some other way.
        case Behaviour::Kind::never:
            return XPCError{XPCError::Kind::interrupted};
        case Behaviour::Kind::undelivered:
            return XPCError{XPCError::Kind::undelivered};
        }
        return reply;
    }

    void failPending() {
        std::vector<std::pair<std::shared_ptr<DispatchQueue>, EventHandler>> pending;
        {
            std::lock_guard guard(mutex_);
            // Swapping under the lock empties pending_, so each held request fails once and
            // handlers run without the mutex held.
            pending.swap(pending_);
        }
        for (auto& [replies, handler] : pending) {
            replies->async([handler = handler] { handler(XPCError{XPCError::Kind::invalid}); });
        }
    }

    std::weak_ptr<Platform> platform_;
    const int id_;
    std::shared_ptr<DispatchQueue> queue_;
    std::mutex mutex_;
    // Guarded by mutex_ because sendError may read it while the test sets another.
    EventHandler handler_;
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, EventHandler>> pending_;
};

inline std::shared_ptr<XPCConnection>
Platform::createMachService(const std::string& service, std::shared_ptr<DispatchQueue> queue,
                            std::uint64_t flags) {
    lastService = service;
    lastQueue = queue;
    // Each listener call replaces listener; client calls add a new connection instead.
    if (flags & listenerFlag) {
        listener = std::make_shared<ListenerConnection>();
        listener->service = service;
        listener->flags = flags;
        return listener;
    }
    // The lock keeps the id and the push together: ids run 0, 1, 2 in creation order.
    std::lock_guard guard(mutex);
    auto connection = std::make_shared<ClientConnection>(
        weak_from_this(), static_cast<int>(connections_.size()), queue);
    connections_.push_back(connection);
    return connection;
}

} // namespace kestrio::fake
