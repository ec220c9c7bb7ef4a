/*
 * Builds the helper's service name by appending ".helper" to the app group, and checks whether a
 * service name starts with an app group followed by a dot.
 */
#include "HelperXPCName.h"

namespace kestrio {

std::string HelperXPCName::service(std::string_view forAppGroup) {
    std::string name(forAppGroup);
    name += ".helper";
    return name;
}

bool HelperXPCName::isReachableFromSandbox(std::string_view service, std::string_view appGroup) {
    // The size check keeps the index in range. Given "g", "g.helper" passes but "gx.helper" fails,
    // because the character after the prefix must be '.'.
    return service.size() > appGroup.size() && service.starts_with(appGroup) &&
           service[appGroup.size()] == '.';
}

} // namespace kestrio
