#pragma once

#include <functional>

namespace kestrio {

/// Whether the caller of the request being answered on this thread still waits for its answer.
/// Only the transport can tell (a caller may leave while its request waits for its turn behind
/// another), and only what acts for the request knows the last moment before it acts: the
/// transport tells for the request it runs on this thread, and the side that acts asks right
/// before acting, so that nothing is done for a caller that has gone.
struct HelperCallerWait {
    using Check = std::function<bool()>;

    /// While alive, `check` tells for the request answered on this thread; the one it replaced
    /// tells again afterwards.
    class Scope {
    public:
        explicit Scope(Check check);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Check previous_;
    };

    /// False only when the caller is known to have gone; true where nobody tells (or the check
    /// fails), so that a request is never dropped for want of an answer.
    static bool stillWaits() noexcept;
};

} // namespace kestrio
