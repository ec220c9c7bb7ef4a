#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kestrio {

/// The helper running on the session bus, as the bus knows it: the owner of the helper's bus
/// name. Setup ends it when the registration goes or is made anew, as unregistering a login
/// agent ends its job: whichever copy of the bundle it was started from, since the name it owns
/// is the one every copy registers.
struct RunningAgent {
    RunningAgent() = delete;

    /// What became of the helper.
    enum class Ending {
        notRunning, // no one owns the name, or there is no bus
        stranger,   // the owner runs as another user or is not the helper's job: left alone
        ended,      // signalled, and gone within the deadline (killed, if it had to be)
        lingering,  // signalled and killed, but still there
    };

    /// The job of a bundle: its launch label and the bundle's folder.
    struct Job {
        std::string label;
        std::string bundlePath;
        /// Only a helper running from another copy than `bundlePath` is ended; this copy's own
        /// is left running (and told as not running).
        bool anotherCopyOnly = false;
    };

    /// What `end` did, and to which copy.
    struct Result {
        Ending ending = Ending::notRunning;
        /// The bundle the helper that was signalled ran from, when it is another copy than the
        /// job's own bundle; empty otherwise.
        std::string otherCopy;
        friend bool operator==(const Result&, const Result&) = default;
    };

    /// Ends the owner of `busName` when the bus attests that it runs as this process's user and
    /// it is the helper's job (its label, from any bundle): it is sent SIGTERM and waited for
    /// until `deadline`; one still there then is sent SIGKILL and waited for half a second more.
    /// Every bus call is bounded by the same deadline.
    static Result end(const std::string& busName, const Job& job,
                      std::chrono::milliseconds deadline = std::chrono::milliseconds(2000));

    /// The bundle a process runs from when it is the job of `label` as /proc shows it: the label
    /// is given to it as the activation line does (`--job-label=LABEL`) or in XPC_SERVICE_NAME of
    /// its environment, and its executable (the link's text, which ends in " (deleted)" once the
    /// file was replaced or removed) lies at Contents/MacOS/ of a bundle. Arguments and
    /// environment are the NUL-separated contents of its cmdline and environ files.
    static std::optional<std::string> bundleOfJob(const std::string& executableLink,
                                                  const std::string& arguments,
                                                  const std::string& environment,
                                                  const std::string& label);
};

} // namespace kestrio
