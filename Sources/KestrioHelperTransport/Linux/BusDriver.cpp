/*
 * Finds and opens the user's session bus, and asks the bus driver questions without blocking.
 * `ask` builds a one-string method call, sends it asynchronously and passes the reply to a
 * heap-held reader that the call's slot frees when it goes. `askUser` and `askHasOwner` wrap `ask`
 * and turn the reply into an optional answer. `readCredentials` parses the credentials dictionary.
 */
#include "BusDriver.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <systemd/sd-bus.h>

namespace kestrio {

std::optional<std::string> BusDriver::sessionBusAddress() {
    // An empty variable counts as unset. For example, XDG_RUNTIME_DIR=/run/user/1000 gives
    // "unix:path=/run/user/1000/bus".
    if (const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS"); session && *session) {
        return session;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        return std::string("unix:path=") + runtime + "/bus";
    }
    return std::nullopt;
}

sd_bus* BusDriver::openSessionBus() {
    const auto address = sessionBusAddress();
    if (!address) {
        return nullptr;
    }
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) {
        return nullptr;
    }
    // These settings are made before `sd_bus_start`, which only begins connecting. Any failure
    // releases the half-made bus so that no caller gets one.
    if (sd_bus_set_address(bus, address->c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_negotiate_fds(bus, 0) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

namespace {

constexpr const char* driverName = "org.freedesktop.DBus";
constexpr const char* driverPath = "/org/freedesktop/DBus";

using Reader = std::function<void(sd_bus_message*)>;

// Calls a driver method with one string argument; `read` runs once with the reply (an error
// reply when the driver did not answer in time).
bool ask(sd_bus* bus, const char* member, const std::string& argument,
         std::chrono::microseconds timeout, Reader read) {
    sd_bus_message* call = nullptr;
    sd_bus_slot* slot = nullptr;
    // The reader lives on the heap so that it outlives this call, because its raw pointer is the
    // async call's userdata.
    auto* held = new Reader(std::move(read));
    int r = sd_bus_message_new_method_call(bus, &call, driverName, driverPath, driverName, member);
    if (r >= 0) {
        r = sd_bus_message_append(call, "s", argument.c_str());
    }
    if (r >= 0) {
        r = sd_bus_call_async(
            bus, &slot, call,
            [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
                (*static_cast<Reader*>(userdata))(reply);
                // Returning 1 marks the reply as handled.
                return 1;
            },
            held, static_cast<std::uint64_t>(timeout.count()));
    }
    // The message is dropped here on every path, whether or not sending it succeeded.
    sd_bus_message_unref(call);
    if (r < 0) {
        // No slot took the reader, so it is freed here or it would leak.
        delete held;
        return false;
    }
    // The bus owns the question from here on, and lets go of the reader with it.
    sd_bus_slot_set_destroy_callback(slot,
                                     [](void* userdata) { delete static_cast<Reader*>(userdata); });
    // A floating slot is kept by the bus itself, so dropping this reference does not cancel the
    // call. The destroy callback frees the reader once the reply has run or the bus has gone.
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
    return true;
}

} // namespace

std::optional<BusDriver::Credentials> BusDriver::readCredentials(sd_bus_message* reply) {
    if (sd_bus_message_is_method_error(reply, nullptr) ||
        sd_bus_message_enter_container(reply, 'a', "{sv}") <= 0) {
        return std::nullopt;
    }
    Credentials credentials;
    // Unknown keys are skipped, and missing ones leave their field empty. A reply without
    // UnixUserID still gives Credentials, only with no user. A read error stops the walk but keeps
    // what was read.
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(reply, "s", &key) < 0) {
            break;
        }
        std::uint32_t value = 0;
        if (std::strcmp(key, "UnixUserID") == 0 &&
            sd_bus_message_read(reply, "v", "u", &value) >= 0) {
            credentials.user = static_cast<uid_t>(value);
        } else if (std::strcmp(key, "ProcessID") == 0 &&
                   sd_bus_message_read(reply, "v", "u", &value) >= 0) {
            // Both values arrive as 32-bit unsigned integers and are cast to the system types.
            credentials.process = static_cast<pid_t>(value);
        } else if (sd_bus_message_skip(reply, "v") < 0) {
            break;
        }
        if (sd_bus_message_exit_container(reply) < 0) {
            break;
        }
    }
    return credentials;
}

bool BusDriver::askUser(sd_bus* bus, const std::string& name, std::chrono::microseconds timeout,
                        std::function<void(std::optional<uid_t>)> answer) {
    return ask(bus, "GetConnectionCredentials", name, timeout,
               [answer = std::move(answer)](sd_bus_message* reply) {
                   const auto credentials = readCredentials(reply);
                   // An error or timeout reply and a missing user both give an empty answer.
                   answer(credentials ? credentials->user : std::nullopt);
               });
}

bool BusDriver::askHasOwner(sd_bus* bus, const std::string& name, std::chrono::microseconds timeout,
                            std::function<void(std::optional<bool>)> answer) {
    return ask(bus, "NameHasOwner", name, timeout,
               [answer = std::move(answer)](sd_bus_message* reply) {
                   int has = 0;
                   // An error reply, a timeout included, gives no answer. The `b` value is read
                   // into an int, as sd-bus stores booleans.
                   if (sd_bus_message_is_method_error(reply, nullptr) ||
                       sd_bus_message_read(reply, "b", &has) < 0) {
                       answer(std::nullopt);
                   } else {
                       answer(has != 0);
                   }
               });
}

} // namespace kestrio
