#pragma once

#include "Dispatch.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrio {

/// A dictionary as it crosses the link: string keys whose values are strings, unsigned 64-bit
/// integers, or something else (which this system never writes, but may receive). A dictionary
/// received as a request also carries the platform's record of that request, from which its reply
/// is made.
class XPCDictionary {
public:
    /// A value of a kind this system does not read.
    struct Other {
        friend bool operator==(const Other&, const Other&) = default;
    };
    using Value = std::variant<std::string, std::uint64_t, Other>;

    /// The string under `key`; none when the key is absent or holds no string.
    std::optional<std::string> string(const std::string& key) const {
        return get<std::string>(key);
    }

    /// The unsigned integer under `key`; none when the key is absent or holds none.
    std::optional<std::uint64_t> uint64(const std::string& key) const {
        return get<std::uint64_t>(key);
    }

    void setString(std::string key, std::string value) {
        values_[std::move(key)] = std::move(value);
    }

    void setUInt64(std::string key, std::uint64_t value) { values_[std::move(key)] = value; }

    /// Puts a value of another kind under `key`.
    void setNonString(std::string key) { values_[std::move(key)] = Other{}; }

    /// The reply dictionary bound to this received request, or none when the sender asked for no
    /// reply (or this dictionary was not received as a request).
    std::optional<XPCDictionary> createReply() const {
        if (!replyTarget_) {
            return std::nullopt;
        }
        XPCDictionary reply;
        reply.replyTarget_ = replyTarget_;
        return reply;
    }

    /// For platform adapters: the record of the request a reply goes back to.
    const std::shared_ptr<void>& replyTarget() const { return replyTarget_; }
    void setReplyTarget(std::shared_ptr<void> target) { replyTarget_ = std::move(target); }

    const std::map<std::string, Value>& values() const { return values_; }

private:
    template <class T> std::optional<T> get(const std::string& key) const {
        const auto found = values_.find(key);
        if (found == values_.end()) {
            return std::nullopt;
        }
        if (const auto* value = std::get_if<T>(&found->second)) {
            return *value;
        }
        return std::nullopt;
    }

    std::map<std::string, Value> values_;
    std::shared_ptr<void> replyTarget_;
};

/// An error event on a connection.
struct XPCError {
    enum class Kind {
        /// The other end went away; a later message may reach a new one.
        interrupted,
        /// The connection can never be used again (cancelled, or the service does not exist).
        invalid,
        /// The other end failed the peer requirement.
        peerRequirementFailed,
        /// The message provably reached no one: the service had no owner, or the system refused
        /// the message before delivering it (or it was never written). It may be sent again.
        undelivered,
    };
    Kind kind = Kind::invalid;
    friend bool operator==(const XPCError&, const XPCError&) = default;
};

class XPCConnection;

/// What a connection's event handler or a reply handler receives.
using XPCEvent = std::variant<std::shared_ptr<XPCConnection>, XPCDictionary, XPCError>;

/// One end of the link: a listener (whose events are new peer connections), a peer connection
/// accepted by a listener, or a client connection to a named service.
class XPCConnection {
public:
    using EventHandler = std::function<void(const XPCEvent&)>;

    virtual ~XPCConnection() = default;

    /// Attaches the requirement the other end must meet; 0 when attached.
    virtual int setPeerCodeSigningRequirement(const std::string& requirement) = 0;
    virtual void setEventHandler(EventHandler handler) = 0;
    virtual void resume() = 0;
    virtual void cancel() = 0;

    /// Sends a reply made by `XPCDictionary::createReply`.
    virtual void sendMessage(const XPCDictionary& message) = 0;

    /// Sends a request; `handler` runs exactly once on `replies`, with the reply dictionary or
    /// an error.
    virtual void sendMessageWithReply(const XPCDictionary& message,
                                      std::shared_ptr<DispatchQueue> replies,
                                      EventHandler handler) = 0;

    /// Sends a request and waits on the calling thread for its reply: the reply dictionary or an
    /// error, or none when `timeout` (counted from the moment the request has been handed over)
    /// passed first; a reply that comes later lands where nobody looks. This one waits on a
    /// semaphore for `sendMessageWithReply`'s handler, run on `replies`; a platform may wait for
    /// the reply itself instead, as long as the outcome is the same.
    virtual std::optional<XPCEvent>
    sendMessageWithReplySync(const XPCDictionary& message, std::shared_ptr<DispatchQueue> replies,
                             std::chrono::steady_clock::duration timeout);
};

inline std::optional<XPCEvent>
XPCConnection::sendMessageWithReplySync(const XPCDictionary& message,
                                        std::shared_ptr<DispatchQueue> replies,
                                        std::chrono::steady_clock::duration timeout) {
    // Where the reply handler leaves the reply for the waiting caller. It lives until both have
    // let go of it, so a late reply still has a place to land.
    struct ReplyBox {
        std::mutex lock;
        std::optional<XPCEvent> reply;
        DispatchSemaphore arrived;
    };
    auto box = std::make_shared<ReplyBox>();
    sendMessageWithReply(message, std::move(replies), [box](const XPCEvent& reply) {
        {
            std::lock_guard guard(box->lock);
            box->reply = reply;
        }
        box->arrived.signal();
    });
    if (!box->arrived.wait(std::chrono::steady_clock::now() + timeout)) {
        return std::nullopt;
    }
    std::lock_guard guard(box->lock);
    return box->reply;
}

/// The services the listener and the client are built on.
class XPCPlatform {
public:
    static constexpr std::uint64_t listenerFlag = 1;

    virtual ~XPCPlatform() = default;

    /// The queue served by the main run loop.
    virtual std::shared_ptr<DispatchQueue> mainQueue() = 0;

    /// A connection for the named service whose events arrive on `queue`: with `listenerFlag`
    /// the service is published and its events are new peer connections; without, a client
    /// connection to it.
    virtual std::shared_ptr<XPCConnection> createMachService(const std::string& service,
                                                             std::shared_ptr<DispatchQueue> queue,
                                                             std::uint64_t flags) = 0;
};

} // namespace kestrio
