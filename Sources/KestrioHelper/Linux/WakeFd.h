#pragma once

#include <cstdint>
#include <unistd.h>

namespace kestrio::wakefd {

/// Makes the event descriptor `fd` readable, so that whoever polls it wakes.
inline void notify(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(fd, &one, sizeof one);
}

/// Reads `fd` back to not readable (a non-blocking descriptor: never waits).
inline void drain(int fd) {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(fd, &count, sizeof count);
}

} // namespace kestrio::wakefd
