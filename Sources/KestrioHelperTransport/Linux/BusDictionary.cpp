#include "BusDictionary.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <systemd/sd-bus.h>
#include <variant>
#include <vector>

namespace kestrio {

// Element by element rather than through the format-string calls, which parse their formats
// and the signature again for every value: this runs for every message, both ways.

BusDictionary::Read BusDictionary::read(sd_bus_message* message, XPCDictionary& dictionary,
                                        std::size_t limit) {
    if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}") <= 0) {
        return Read::malformed;
    }
    // Strings are looked at in place first (the bus library hands out pointers into the
    // message), so that an oversized dictionary is refused before any of it is copied.
    struct Entry {
        std::string_view key;
        std::variant<std::string_view, std::uint64_t, XPCDictionary::Other> value;
    };
    std::vector<Entry> entries;
    std::size_t bytes = 0;
    int r = 0;
    while ((r = sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
        const char* key = nullptr;
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &key) <= 0 ||
            sd_bus_message_peek_type(message, &type, &contents) <= 0) {
            return Read::malformed;
        }
        Entry entry{key, XPCDictionary::Other{}};
        if (contents != nullptr && std::strcmp(contents, "s") == 0) {
            const char* value = nullptr;
            if (sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, "s") <= 0 ||
                sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &value) <= 0 ||
                sd_bus_message_exit_container(message) < 0) {
                return Read::malformed;
            }
            entry.value = std::string_view(value);
            bytes += std::get<std::string_view>(entry.value).size();
        } else if (contents != nullptr && std::strcmp(contents, "t") == 0) {
            std::uint64_t value = 0;
            if (sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, "t") <= 0 ||
                sd_bus_message_read_basic(message, SD_BUS_TYPE_UINT64, &value) <= 0 ||
                sd_bus_message_exit_container(message) < 0) {
                return Read::malformed;
            }
            entry.value = value;
            bytes += sizeof value;
        } else if (sd_bus_message_skip(message, "v") < 0) {
            return Read::malformed;
        }
        bytes += entry.key.size();
        if (bytes > limit) {
            return Read::tooLarge;
        }
        if (sd_bus_message_exit_container(message) < 0) {
            return Read::malformed;
        }
        entries.push_back(entry);
    }
    if (r < 0 || sd_bus_message_exit_container(message) < 0) {
        return Read::malformed;
    }
    for (const auto& entry : entries) {
        std::string key(entry.key);
        if (const auto* text = std::get_if<std::string_view>(&entry.value)) {
            dictionary.setString(std::move(key), std::string(*text));
        } else if (const auto* number = std::get_if<std::uint64_t>(&entry.value)) {
            dictionary.setUInt64(std::move(key), *number);
        } else {
            dictionary.setNonString(std::move(key));
        }
    }
    return Read::read;
}

int BusDictionary::append(sd_bus_message* message, const XPCDictionary& dictionary) {
    int r = sd_bus_message_open_container(message, SD_BUS_TYPE_ARRAY, "{sv}");
    for (const auto& [key, value] : dictionary.values()) {
        const auto* text = std::get_if<std::string>(&value);
        const auto* number = std::get_if<std::uint64_t>(&value);
        if (r < 0 || (text == nullptr && number == nullptr)) {
            continue;
        }
        r = sd_bus_message_open_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv");
        if (r >= 0) {
            r = sd_bus_message_append_basic(message, SD_BUS_TYPE_STRING, key.c_str());
        }
        if (r >= 0) {
            r = sd_bus_message_open_container(message, SD_BUS_TYPE_VARIANT, text ? "s" : "t");
        }
        if (r >= 0) {
            r = text ? sd_bus_message_append_basic(message, SD_BUS_TYPE_STRING, text->c_str())
                     : sd_bus_message_append_basic(message, SD_BUS_TYPE_UINT64, number);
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
