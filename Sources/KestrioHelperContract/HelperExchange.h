#pragma once

#include "HelperCapability.h"
#include "HelperMessage.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestrio {

/// A function whose copies all call the one behaviour, and keep whatever it captured alive for
/// as long as any copy exists. Empty when made from nothing (or from an empty function).
template <class Signature> class HelperSharedFunction;

template <class Result, class... Arguments> class HelperSharedFunction<Result(Arguments...)> {
public:
    HelperSharedFunction() = default;

    template <class Function>
    requires(!std::is_same_v<std::remove_cvref_t<Function>, HelperSharedFunction> &&
             std::is_invocable_r_v<Result, Function&, Arguments...>)
        HelperSharedFunction(Function function) { // NOLINT: made implicitly, like std::function
        std::function<Result(Arguments...)> wrapped(std::move(function));
        if (wrapped) {
            function_ =
                std::make_shared<const std::function<Result(Arguments...)>>(std::move(wrapped));
        }
    }

    explicit operator bool() const { return function_ != nullptr; }

    /// Calls the behaviour; throws std::bad_function_call when empty.
    Result operator()(Arguments... arguments) const {
        if (!function_) {
            throw std::bad_function_call();
        }
        return (*function_)(std::forward<Arguments>(arguments)...);
    }

private:
    std::shared_ptr<const std::function<Result(Arguments...)>> function_;
};

/// The moment the sender of a request stops waiting for its reply; none when it did not say.
using HelperDeadline = std::optional<std::chrono::steady_clock::time_point>;

/// The behaviour that the answering side plugs into the protocol. Copies share the same two
/// functions and whatever they captured.
struct HelperCallbacks {
    /// Produces the announcement that answers `hello`.
    HelperSharedFunction<HelperAnnouncement()> announce;
    /// Performs a requested capability, neither starting nor finishing it after the deadline;
    /// true when it was performed.
    HelperSharedFunction<bool(HelperCapability, HelperDeadline)> perform;
};

/// The rule by which the helper answers an incoming message.
struct HelperExchange {
    HelperExchange() = delete;

    /// The reply to `message`, or none when the message is not one that gets a reply. `hello`
    /// calls `announce` once; `request` calls `perform` once with `deadline`, or, when the
    /// deadline has passed already, not at all and is answered false; nothing else calls
    /// anything. A callback that is empty or throws gives no reply: nothing escapes from here.
    static std::optional<HelperMessage> answer(const HelperMessage& message,
                                               const HelperCallbacks& callbacks,
                                               HelperDeadline deadline = std::nullopt);
};

} // namespace kestrio
