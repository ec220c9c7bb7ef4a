#pragma once

#include "XPCPlatform.h"

#include <cstddef>

struct sd_bus_message;

namespace kestrio {

/// The envelope as it travels on the bus: an a{sv} dictionary.
struct BusDictionary {
    BusDictionary() = delete;

    enum class Read {
        read,
        /// The message holds no a{sv} dictionary.
        malformed,
        /// Its keys and values come to more than the limit; nothing of it was copied.
        tooLarge,
    };

    /// Reads an a{sv} dictionary whose keys and values come to at most `limit` bytes: strings
    /// and unsigned 64-bit integers as such, values of other kinds kept as such. Values of other
    /// kinds count their contents too, and every entry at least one byte. The size is known
    /// before anything is copied out of the message, and reading stops once it is past `limit`.
    static Read read(sd_bus_message* message, XPCDictionary& dictionary, std::size_t limit);

    /// Appends the string and integer values of `dictionary` as an a{sv} dictionary (strings as
    /// `s`, integers as `t`); negative on failure.
    static int append(sd_bus_message* message, const XPCDictionary& dictionary);
};

} // namespace kestrio
