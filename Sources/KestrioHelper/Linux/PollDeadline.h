#pragma once

#include <algorithm>
#include <chrono>

namespace kestrio {

/// The poll(2) timeout that ends at `deadline`: the milliseconds left, rounded up (so that a wait
/// never wakes just before its deadline to wait again for nothing), at least 0 and at most a
/// minute (a longer wait is simply polled again).
inline int pollTimeoutUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
}

} // namespace kestrio
