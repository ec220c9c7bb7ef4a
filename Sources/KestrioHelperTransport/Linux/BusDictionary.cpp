#include "BusDictionary.h"

#include <cstring>
#include <systemd/sd-bus.h>

namespace kestrio {

// Element by element rather than through the format-string calls, which parse their formats
// and the signature again for every value: this runs for every message, both ways.

bool BusDictionary::read(sd_bus_message* message, XPCDictionary& dictionary) {
    if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}") <= 0) {
        return false;
    }
    int r = 0;
    while ((r = sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &key) <= 0) {
            return false;
        }
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(message, &type, &contents) <= 0) {
            return false;
        }
        if (contents != nullptr && std::strcmp(contents, "s") == 0) {
            const char* value = nullptr;
            if (sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, "s") <= 0 ||
                sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &value) <= 0 ||
                sd_bus_message_exit_container(message) < 0) {
                return false;
            }
            dictionary.setString(key, value);
        } else {
            if (sd_bus_message_skip(message, "v") < 0) {
                return false;
            }
            dictionary.setNonString(key);
        }
        if (sd_bus_message_exit_container(message) < 0) {
            return false;
        }
    }
    return r >= 0 && sd_bus_message_exit_container(message) >= 0;
}

int BusDictionary::append(sd_bus_message* message, const XPCDictionary& dictionary) {
    int r = sd_bus_message_open_container(message, SD_BUS_TYPE_ARRAY, "{sv}");
    for (const auto& [key, value] : dictionary.values()) {
        if (r < 0 || !value) {
            continue;
        }
        r = sd_bus_message_open_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv");
        if (r >= 0) {
            r = sd_bus_message_append_basic(message, SD_BUS_TYPE_STRING, key.c_str());
        }
        if (r >= 0) {
            r = sd_bus_message_open_container(message, SD_BUS_TYPE_VARIANT, "s");
        }
        if (r >= 0) {
            r = sd_bus_message_append_basic(message, SD_BUS_TYPE_STRING, value->c_str());
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(message);
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(message);
        }
    }
    return r < 0 ? r : sd_bus_message_close_container(message);
}

} // namespace kestrio
