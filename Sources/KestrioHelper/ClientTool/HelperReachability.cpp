/*
 * Explains to a person why a call to the helper's bus name got no answer, asking only the session
 * bus driver. whyNoAnswer opens the bus with a one-second limit and asks GetNameOwner. It then
 * asks for either the owner's Unix user or the activatable names, and picks one message from those
 * answers. noSessionBus builds the message when the bus cannot be opened, and each driver reply is
 * held in a Reply that unrefs it.
 */
#include "HelperReachability.h"

#include "Linux/SessionBus.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace kestrio {

namespace {

// The driver answers at this name, and the same string serves as the interface of its methods.
constexpr const char* driver = "org.freedesktop.DBus";
constexpr const char* driverPath = "/org/freedesktop/DBus";

using Reply = std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)>;

// A call to the bus driver; none when it failed, `error` then names why.
Reply call(sd_bus* bus, const char* method, sd_bus_error* error, const char* name = nullptr) {
    sd_bus_message* reply = nullptr;
    const int r =
        name ? sd_bus_call_method(bus, driver, driverPath, driver, method, error, &reply, "s", name)
             : sd_bus_call_method(bus, driver, driverPath, driver, method, error, &reply, "");
    // A failed call yields an empty Reply, so callers test the pointer and read `error` for the
    // reason.
    return Reply(r >= 0 ? reply : nullptr, &sd_bus_message_unref);
}

std::optional<std::uint32_t> ownerUser(sd_bus* bus, const std::string& name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const Reply reply = call(bus, "GetConnectionUnixUser", &error, name.c_str());
    sd_bus_error_free(&error);
    std::uint32_t user = 0;
    // A failed call or an unreadable reply gives no user, which whyNoAnswer treats like the same
    // user.
    if (!reply || sd_bus_message_read(reply.get(), "u", &user) < 0) {
        return std::nullopt;
    }
    return user;
}

bool isActivatable(sd_bus* bus, const std::string& name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const Reply reply = call(bus, "ListActivatableNames", &error);
    sd_bus_error_free(&error);
    char** names = nullptr;
    if (!reply || sd_bus_message_read_strv(reply.get(), &names) < 0) {
        return false;
    }
    bool found = false;
    // The loop does not stop at a match, so every entry of the array that sd-bus allocated is
    // freed before the array itself.
    for (char** entry = names; entry != nullptr && *entry != nullptr; ++entry) {
        found = found || name == *entry;
        std::free(*entry);
    }
    std::free(names);
    return found;
}

} // namespace

std::string HelperReachability::noSessionBus(int error) {
    if (error == -ETIMEDOUT) {
        return "the session bus did not answer";
    }
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string where;
    // The address variable wins over the runtime directory; with only
    // XDG_RUNTIME_DIR=/run/user/1000 set, the text says " at /run/user/1000/bus".
    if (address != nullptr && *address != '\0') {
        where = std::string(" at ") + address;
    } else if (runtime != nullptr && *runtime != '\0') {
        where = std::string(" at ") + runtime + "/bus";
    } else {
        // What the bus library calls "no medium": nothing says where a session bus would be.
        return "no session bus: neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set, as "
               "they are in a desktop login";
    }
    // `error` is negative, so it is negated to match the positive errno constants.
    switch (-error) {
    case ENOENT:
    case ECONNREFUSED:
        return "no session bus" + where + ": nothing is listening there";
    case EACCES:
    case EPERM:
        return "no session bus" + where + ": this user may not connect to it";
    default:
        return "no session bus" + where + ": " + std::strerror(-error);
    }
}

std::optional<std::string> HelperReachability::whyNoAnswer(const std::string& busName,
                                                           bool waitedOut) {
    const auto session = SessionBus::open(std::chrono::seconds(1));
    if (!session) {
        return noSessionBus(SessionBus::lastError());
    }
    sd_bus* bus = session->get();

    sd_bus_error error = SD_BUS_ERROR_NULL;
    const Reply owner = call(bus, "GetNameOwner", &error, busName.c_str());
    // NameHasNoOwner means the bus worked but nobody holds the name; the message is copied first
    // because freeing the error releases it.
    const bool noOwner = sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.NameHasNoOwner");
    std::string failure = error.message ? error.message : "";
    sd_bus_error_free(&error);
    if (!owner && !noOwner) {
        return "the session bus did not answer (" + failure + ")";
    }
    if (owner) {
        const auto user = ownerUser(bus, busName);
        // An owner whose user could not be read counts as this user.
        if (user && *user != geteuid()) {
            return "the helper's name " + busName + " is held by a process of another user";
        }
        if (waitedOut) {
            return "the helper did not answer in time";
        }
        return std::nullopt;
    }
    // With no owner, whether the name is activatable separates a missing registration from a
    // helper that failed to start.
    if (!isActivatable(bus, busName)) {
        return "no helper is registered for " + busName +
               " on the session bus (open the helper once to set it up)";
    }
    return waitedOut ? "the helper did not answer in time"
                     : "the helper registered for " + busName + " did not start";
}

} // namespace kestrio
