#include "HelperExchange.h"

namespace kestrio {

std::optional<HelperMessage> HelperExchange::answer(const HelperMessage& message,
                                                    const HelperCallbacks& callbacks,
                                                    HelperDeadline deadline) {
    try {
        if (message.as<HelperMessage::Hello>()) {
            if (!callbacks.announce) {
                return std::nullopt;
            }
            return HelperMessage::announce(callbacks.announce());
        }
        if (const auto* request = message.as<HelperMessage::Request>()) {
            if (!callbacks.perform) {
                return std::nullopt;
            }
            // Nobody waits for the answer any more: nothing is performed, so that a request
            // that arrives late, or a retry behind it, never acts after its sender gave up.
            if (deadline && std::chrono::steady_clock::now() >= *deadline) {
                return HelperMessage::response(request->capability, false);
            }
            return HelperMessage::response(request->capability,
                                           callbacks.perform(request->capability, deadline));
        }
    } catch (...) {
        // A callback that fails has no answer to give; the message goes unanswered.
    }
    return std::nullopt;
}

} // namespace kestrio
