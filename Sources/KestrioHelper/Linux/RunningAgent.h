#pragma once

#include <chrono>
#include <string>

namespace kestrio {

/// The helper running on the session bus, as the bus knows it: the owner of the helper's bus
/// name. Setup ends it when the registration goes, as unregistering a login agent ends its job.
struct RunningAgent {
    RunningAgent() = delete;

    /// What became of the helper.
    enum class Ending {
        notRunning, // no one owns the name, or there is no bus
        stranger,   // the owner runs as another user or from another executable: left alone
        ended,      // signalled, and gone within the deadline
        lingering,  // signalled, but still there at the deadline
    };

    /// Ends the owner of `busName` when the bus attests that it runs as this process's user and
    /// its executable is `executable` (compared in resolved form): it is sent SIGTERM and waited
    /// for until `deadline`. Every bus call is bounded by the same deadline.
    static Ending end(const std::string& busName, const std::string& executable,
                      std::chrono::milliseconds deadline = std::chrono::milliseconds(2000));
};

} // namespace kestrio
