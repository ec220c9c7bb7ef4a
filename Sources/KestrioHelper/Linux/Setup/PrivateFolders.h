#pragma once

#include <string>

namespace kestrio {

/// Makes every missing folder of the absolute `path`, each private to the user (0700); folders
/// that exist are left as they are. The error number when one could not be made, else 0.
int makePrivateFolders(const std::string& path);

} // namespace kestrio
