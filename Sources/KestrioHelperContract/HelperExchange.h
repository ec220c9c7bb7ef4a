#pragma once

#include "HelperCapability.h"
#include "HelperMessage.h"

#include <functional>
#include <optional>

namespace kestrio {

/// The behaviour that the answering side plugs into the protocol. Copies share the same two
/// functions and whatever they captured.
struct HelperCallbacks {
    /// Produces the announcement that answers `hello`.
    std::function<HelperAnnouncement()> announce;
    /// Performs a requested capability; true when it was performed.
    std::function<bool(HelperCapability)> perform;
};

/// The rule by which the helper answers an incoming message.
struct HelperExchange {
    HelperExchange() = delete;

    /// The reply to `message`, or none when the message is not one that gets a reply. `hello`
    /// calls `announce` once; `request` calls `perform` once; nothing else calls anything.
    static std::optional<HelperMessage> answer(const HelperMessage& message,
                                               const HelperCallbacks& callbacks);
};

} // namespace kestrio
