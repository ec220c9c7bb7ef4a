/*
 * Makes an absolute path's folders prefix by prefix with mode 0700, stopping at the first mkdir
 * failure other than EEXIST.
 */
#include "PrivateFolders.h"

#include <cerrno>
#include <sys/stat.h>

namespace kestrio {

int makePrivateFolders(const std::string& path) {
    if (path.empty() || path.front() != '/') {
        return EINVAL;
    }
    // For "/a//b/", the prefixes are "/a", "/a/" (skipped), "/a//b" and then the whole path
    // through substr(0, npos), also skipped because it ends in "/".
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string folder = path.substr(0, end);
        if (!folder.empty() && folder.back() != '/' && mkdir(folder.c_str(), 0700) != 0 &&
            errno != EEXIST) {
            return errno;
        }
        if (end == std::string::npos) {
            return 0;
        }
    }
}

} // namespace kestrio
