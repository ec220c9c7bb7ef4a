#include "BusDictionary.h"

#include <cstring>
#include <systemd/sd-bus.h>

namespace kestrio {

bool BusDictionary::read(sd_bus_message* message, XPCDictionary& dictionary) {
    if (sd_bus_message_enter_container(message, 'a', "{sv}") <= 0) {
        return false;
    }
    int r = 0;
    while ((r = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(message, "s", &key) < 0) {
            return false;
        }
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(message, &type, &contents) < 0) {
            return false;
        }
        if (contents != nullptr && std::strcmp(contents, "s") == 0) {
            const char* value = nullptr;
            if (sd_bus_message_read(message, "v", "s", &value) < 0) {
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
    int r = sd_bus_message_open_container(message, 'a', "{sv}");
    for (const auto& [key, value] : dictionary.values()) {
        if (r >= 0 && value) {
            r = sd_bus_message_append(message, "{sv}", key.c_str(), "s", value->c_str());
        }
    }
    return r < 0 ? r : sd_bus_message_close_container(message);
}

} // namespace kestrio
