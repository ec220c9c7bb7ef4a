#include "BusDictionary.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <systemd/sd-bus.h>
#include <variant>
#include <vector>

namespace kestrio {

namespace {

// Reads past the next complete value of `message`, adding its bytes to `bytes`, and stops as soon
// as they come to more than `limit` (the message is then left mid-value). Arrays of fixed-size
// numbers are measured in place; anything else is walked element by element, each element
// counting at least one byte, so the walk ends within `limit` elements however the value is
// made. Returns what peeking or reading returned: 0 at the end of the enclosing container.
int skipCounting(sd_bus_message* message, std::size_t& bytes, std::size_t limit) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(message, &type, &contents);
    if (r <= 0) {
        return r;
    }
    switch (type) {
    case SD_BUS_TYPE_STRING:
    case SD_BUS_TYPE_OBJECT_PATH:
    case SD_BUS_TYPE_SIGNATURE: {
        const char* text = nullptr;
        r = sd_bus_message_read_basic(message, type, &text);
        bytes += (r > 0 && text != nullptr ? std::strlen(text) : 0) + 1;
        return r;
    }
    case SD_BUS_TYPE_ARRAY:
    case SD_BUS_TYPE_VARIANT:
    case SD_BUS_TYPE_STRUCT:
    case SD_BUS_TYPE_DICT_ENTRY:
        break;
    default: {
        std::uint64_t value = 0; // wide enough for every other basic type
        bytes += sizeof value;
        return sd_bus_message_read_basic(message, type, &value);
    }
    }
    if (type == SD_BUS_TYPE_ARRAY && contents != nullptr && std::strlen(contents) == 1 &&
        std::strchr("ybnqiuxtd", contents[0]) != nullptr) {
        const void* elements = nullptr;
        std::size_t size = 0;
        r = sd_bus_message_read_array(message, contents[0], &elements, &size);
        bytes += size + 1;
        return r;
    }
    r = sd_bus_message_enter_container(message, type, contents);
    if (r <= 0) {
        return r < 0 ? r : -EBADMSG;
    }
    bytes += 1;
    while (bytes <= limit) {
        r = skipCounting(message, bytes, limit);
        if (r < 0) {
            return r;
        }
        if (r == 0) {
            return sd_bus_message_exit_container(message) < 0 ? -EBADMSG : 1;
        }
    }
    return 1; // too large: left where the walk stopped
}

} // namespace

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
        } else if (skipCounting(message, bytes, limit) <= 0) {
            return Read::malformed;
        }
        // Every entry counts, an empty one too, so that a flood of them is refused as well.
        bytes += std::max<std::size_t>(entry.key.size(), 1);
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
