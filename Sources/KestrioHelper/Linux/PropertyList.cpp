#include "PropertyList.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace kestrio {

namespace {

// A bundle's property lists are a few hundred bytes; anything far larger is not one, and a
// list that large could nest deeper than the parser's recursion can take.
constexpr std::size_t maxSize = 64 * 1024;

// The parser of libplist 2.2 takes three arguments; from 2.3 on it takes a fourth, where it
// writes the format it found (not needed here).
template <typename Parse> void parse(Parse from, const std::string& data, plist_t* root) {
    const auto size = static_cast<uint32_t>(data.size());
    if constexpr (std::is_invocable_v<Parse, const char*, uint32_t, plist_t*>) {
        from(data.data(), size, root);
    } else {
        from(data.data(), size, root, nullptr);
    }
}

std::optional<std::string> stringValue(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
        return std::nullopt;
    }
    char* text = nullptr;
    plist_get_string_val(node, &text);
    if (text == nullptr) {
        return std::nullopt;
    }
    std::string result(text);
    std::free(text);
    return result;
}

} // namespace

PropertyList::PropertyList(void* root) : root_(root, [](void* node) { plist_free(node); }) {}

std::optional<PropertyList> PropertyList::read(const std::string& path) {
    // Opened without waiting (a FIFO or a device at the path would hold the reader), and read
    // only when it is a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    std::string data;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        static_cast<std::size_t>(info.st_size) <= maxSize) {
        data.resize(static_cast<std::size_t>(info.st_size));
        std::size_t got = 0;
        while (got < data.size()) {
            const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        data.resize(got);
    }
    close(fd);
    if (data.empty()) {
        return std::nullopt;
    }
    plist_t root = nullptr;
    parse(plist_from_memory, data, &root);
    if (root == nullptr) {
        return std::nullopt;
    }
    PropertyList list(root);
    if (plist_get_node_type(root) != PLIST_DICT) {
        return std::nullopt;
    }
    return list;
}

std::optional<std::string> PropertyList::string(const char* key) const {
    return stringValue(plist_dict_get_item(root_.get(), key));
}

std::optional<std::string> PropertyList::firstKeyOf(const char* key) const {
    plist_t dict = plist_dict_get_item(root_.get(), key);
    if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT ||
        plist_dict_get_size(dict) == 0) {
        return std::nullopt;
    }
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(dict, &iterator);
    char* name = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dict, iterator, &name, &value);
    std::free(iterator);
    if (name == nullptr) {
        return std::nullopt;
    }
    std::string result(name);
    std::free(name);
    return result;
}

} // namespace kestrio
