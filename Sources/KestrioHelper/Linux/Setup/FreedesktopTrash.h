#pragma once

#include "HelperSetupServices.h"

#include <string>

namespace kestrio {

/// The trash as the freedesktop.org Trash specification lays it out. An item on the file system
/// of the user's data home goes to the home trash, <data home>/Trash; an item on another file
/// system goes to that file system's own trash at its top folder: $topdir/.Trash/$uid when
/// $topdir/.Trash is a real folder with the sticky bit, else $topdir/.Trash-$uid, which must be
/// the user's own folder. Either way info/NAME.trashinfo is created exclusively first, then the
/// item renamed to files/NAME; nothing is ever copied.
class FreedesktopTrash final : public HelperTrash {
public:
    explicit FreedesktopTrash(std::string dataHome) : dataHome_(std::move(dataHome)) {}

    std::optional<std::string> checkItem(const std::string& path) override;
    std::optional<std::string> trashItem(const std::string& path) override;

    /// A path as the Path key of a .trashinfo file writes it: every byte outside the URI's
    /// unreserved characters and "/" percent-encoded.
    static std::string escapedPath(const std::string& path);

private:
    std::string dataHome_;
};

} // namespace kestrio
