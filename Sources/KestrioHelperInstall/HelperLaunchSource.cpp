/*
 * Reads XPC_SERVICE_NAME from the given environment: a value equal to the label gives launchd, and
 * a missing key or any other value gives user.
 */
#include "HelperLaunchSource.h"

namespace kestrio {

HelperLaunchSource HelperLaunchSource::detect(const std::map<std::string, std::string>& environment,
                                              std::string_view label) {
    const auto found = environment.find("XPC_SERVICE_NAME");
    if (found == environment.end()) {
        return user;
    }
    return found->second == label ? launchd : user;
}

} // namespace kestrio
