#pragma once

#include <optional>
#include <string>

namespace kestrio {

/// Why a call to the helper got no answer, as the session bus tells it. Asked only after a call
/// failed; it asks the bus driver alone (never the helper, so nothing is started), each call
/// within one second.
struct HelperReachability {
    HelperReachability() = delete;

    /// One line for a person: no session bus; no helper registered for `busName`; a helper of
    /// another user holding the name; the helper did not answer in time. None when the helper
    /// is there, runs as this user and `waitedOut` is false: then it did answer.
    static std::optional<std::string> whyNoAnswer(const std::string& busName, bool waitedOut);

    /// One line for a person on why the session bus could not be had: `error` is the negative
    /// errno of the attempt; where the bus would be is read from the environment.
    static std::string noSessionBus(int error);
};

} // namespace kestrio
