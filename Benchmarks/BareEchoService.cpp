// The anchor of the transport benchmark: the least a bus service can do per call. It owns a
// name and answers every call on its own thread by sending the argument back.
#include <systemd/sd-bus.h>

int main() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
        return 1;
    }
    sd_bus_slot* slot = nullptr;
    sd_bus_add_object(
        bus, &slot, "/org/example/Echo",
        [](sd_bus_message* call, void*, sd_bus_error*) -> int {
            if (!sd_bus_message_is_method_call(call, "org.example.Echo", "Echo")) {
                return 0;
            }
            sd_bus_message* reply = nullptr;
            sd_bus_message_new_method_return(call, &reply);
            sd_bus_message_copy(reply, call, 1);
            sd_bus_send(nullptr, reply, nullptr);
            sd_bus_message_unref(reply);
            return 1;
        },
        nullptr);
    if (sd_bus_request_name(bus, "org.example.Echo", 0) < 0) {
        return 1;
    }
    while (true) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            return 1;
        }
        if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) {
            return 1;
        }
    }
}
