#include "WriteAll.h"

#include <cerrno>
#include <unistd.h>

namespace kestrio {

int writeAll(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return EIO; // no progress and no error of the system's to report
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

} // namespace kestrio
