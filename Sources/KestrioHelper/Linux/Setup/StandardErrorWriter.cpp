#include "StandardErrorWriter.h"

#include <unistd.h>

namespace kestrio {

void StandardErrorWriter::write(const std::string& text) {
    // One write, so lines of concurrent writers do not interleave.
    (void)!::write(STDERR_FILENO, text.data(), text.size());
}

} // namespace kestrio
