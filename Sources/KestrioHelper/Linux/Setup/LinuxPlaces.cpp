#include "LinuxPlaces.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

namespace kestrio {

std::string LinuxPlaces::applicationsFolder() {
    struct stat info {};
    if (stat(systemApplications_.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return systemApplications_;
    }
    const std::string own = homeDirectory_() + "/Applications";
    mkdir(own.c_str(), 0755); // an existing folder stays as it is; a failure shows in the opener
    return own;
}

std::string LinuxPlaces::resolvedPath(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr),
                                                           &std::free);
    if (real) {
        return real.get();
    }
    // A path that does not exist (yet): its folder resolved, its last name kept.
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) {
        return path;
    }
    return resolvedPath(path.substr(0, slash)) + path.substr(slash);
}

} // namespace kestrio
