#include "HelperExchange.h"

namespace kestrio {

std::optional<HelperMessage> HelperExchange::answer(const HelperMessage& message,
                                                    const HelperCallbacks& callbacks) {
    if (message.as<HelperMessage::Hello>()) {
        return HelperMessage::announce(callbacks.announce());
    }
    if (const auto* request = message.as<HelperMessage::Request>()) {
        return HelperMessage::response(request->capability, callbacks.perform(request->capability));
    }
    return std::nullopt;
}

} // namespace kestrio
