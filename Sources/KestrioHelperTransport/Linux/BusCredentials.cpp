/*
 * Asks the bus driver for the credentials of connection `name` and waits for its reply. It walks
 * the reply's a{sv} dictionary to find the user, and `runsAsThisUser` compares that user with this
 * process's effective user.
 */
#include "BusCredentials.h"

#include <cstdint>
#include <cstring>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace kestrio {

namespace {

constexpr const char* driverName = "org.freedesktop.DBus";
constexpr const char* driverPath = "/org/freedesktop/DBus";

} // namespace

std::optional<uid_t> BusCredentials::connectionUser(sd_bus* bus, const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::optional<uid_t> user;
    // A failed call or a reply that is not an array skips the walk, so `user` stays empty. The
    // error and the reply are still released below.
    if (sd_bus_call_method(bus, driverName, driverPath, driverName, "GetConnectionCredentials",
                           &error, &reply, "s", name) >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "{sv}") > 0) {
        while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
            const char* key = nullptr;
            if (sd_bus_message_read(reply, "s", &key) < 0) {
                break;
            }
            std::uint32_t value = 0;
            // Other keys have their variant skipped so that the next entry can be entered. Any
            // read error ends the walk but keeps a user already found.
            if (std::strcmp(key, "UnixUserID") == 0 &&
                sd_bus_message_read(reply, "v", "u", &value) >= 0) {
                user = value;
            } else if (sd_bus_message_skip(reply, "v") < 0) {
                break;
            }
            if (sd_bus_message_exit_container(reply) < 0) {
                break;
            }
        }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return user;
}

bool BusCredentials::runsAsThisUser(sd_bus* bus, const char* name) {
    const auto user = connectionUser(bus, name);
    // No answer from the bus counts as a different user.
    return user && *user == geteuid();
}

} // namespace kestrio
