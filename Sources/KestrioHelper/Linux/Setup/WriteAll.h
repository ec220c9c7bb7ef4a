#pragma once

#include <string_view>

namespace kestrio {

/// Writes all of `text` to `fd`, again after a short write or an interrupted one. 0 when all was
/// written, else the error number: the system's, or EIO when the file took no more bytes.
int writeAll(int fd, std::string_view text);

} // namespace kestrio
