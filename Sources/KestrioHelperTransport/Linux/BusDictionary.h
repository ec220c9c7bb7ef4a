#pragma once

#include "XPCPlatform.h"

struct sd_bus_message;

namespace kestrio {

/// The envelope as it travels on the bus: an a{sv} dictionary.
struct BusDictionary {
    BusDictionary() = delete;

    /// Reads an a{sv} dictionary; values that are not strings are kept as such. False when the
    /// message does not hold one.
    static bool read(sd_bus_message* message, XPCDictionary& dictionary);

    /// Appends the string values of `dictionary` as an a{sv} dictionary; negative on failure.
    static int append(sd_bus_message* message, const XPCDictionary& dictionary);
};

} // namespace kestrio
