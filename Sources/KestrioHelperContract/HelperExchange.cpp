#include "HelperExchange.h"

namespace kestrio {

std::optional<HelperMessage> HelperExchange::answer(const HelperMessage& message,
                                                    const HelperCallbacks& callbacks) {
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
            return HelperMessage::response(request->capability,
                                           callbacks.perform(request->capability));
        }
    } catch (...) {
        // A callback that fails has no answer to give; the message goes unanswered.
    }
    return std::nullopt;
}

} // namespace kestrio
