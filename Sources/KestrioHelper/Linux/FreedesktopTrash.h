#pragma once

#include "HelperSetupServices.h"

#include <string>

namespace kestrio {

/// The user's home trash as the freedesktop.org Trash specification lays it out:
/// <data home>/Trash/info/NAME.trashinfo, created exclusively first, then the item renamed to
/// <data home>/Trash/files/NAME. An item on another device is refused, never copied.
class FreedesktopTrash final : public HelperTrash {
public:
    explicit FreedesktopTrash(std::string dataHome) : dataHome_(std::move(dataHome)) {}

    std::optional<std::string> trashItem(const std::string& path) override;

    /// A path as the Path key of a .trashinfo file writes it: every byte outside the URI's
    /// unreserved characters and "/" percent-encoded.
    static std::string escapedPath(const std::string& path);

private:
    std::string dataHome_;
};

} // namespace kestrio
