#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kestrio {

/// The helper running on the session bus, as the bus knows it: the owner of the helper's bus
/// name. Setup ends it when the registration goes, as unregistering a login agent ends its job.
struct RunningAgent {
    RunningAgent() = delete;

    /// What became of the helper.
    enum class Ending {
        notRunning, // no one owns the name, or there is no bus
        stranger,   // the owner runs as another user or is not this bundle's job: left alone
        ended,      // signalled, and gone within the deadline
        lingering,  // signalled, but still there at the deadline
    };

    /// The job of a bundle: its launch label and the bundle's folder.
    struct Job {
        std::string label;
        std::string bundlePath;
    };

    /// Ends the owner of `busName` when the bus attests that it runs as this process's user and
    /// it is `job`: it is sent SIGTERM and waited for until `deadline`. Every bus call is bounded
    /// by the same deadline.
    static Ending end(const std::string& busName, const Job& job,
                      std::chrono::milliseconds deadline = std::chrono::milliseconds(2000));

    /// Whether a process is `job` as /proc shows it: its executable (the link's text, which
    /// ends in " (deleted)" once the file was replaced or removed) lies inside the bundle, whose
    /// path is given resolved, and the label is given to it as the activation line does
    /// (`--job-label=LABEL`) or in XPC_SERVICE_NAME of its environment. Arguments and
    /// environment are the NUL-separated contents of its cmdline and environ files.
    static bool isJob(const std::string& executableLink, const std::string& arguments,
                      const std::string& environment, const std::string& label,
                      const std::string& resolvedBundle);
};

} // namespace kestrio
