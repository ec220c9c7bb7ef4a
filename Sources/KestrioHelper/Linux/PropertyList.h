#pragma once

#include <memory>
#include <optional>
#include <string>

namespace kestrio {

/// A property-list file of the bundle, read with libplist (XML or binary).
class PropertyList {
public:
    /// The file's top-level dictionary; none when the file is missing, too large to be a bundle's
    /// property list, unreadable, or not a dictionary.
    static std::optional<PropertyList> read(const std::string& path);

    /// The string under `key`; none when it is absent or not a string.
    std::optional<std::string> string(const char* key) const;

    /// The first key of the dictionary under `key`; none when there is no such dictionary.
    std::optional<std::string> firstKeyOf(const char* key) const;

private:
    explicit PropertyList(void* root);
    std::shared_ptr<void> root_;
};

} // namespace kestrio
