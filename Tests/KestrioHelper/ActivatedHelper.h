#pragma once

// The built helper as the bus starts it on demand, and the command-line client that calls it.

#include "BusNames.h"
#include "HelperXPCName.h"
#include "KestrioHelperSettings.h"
#include "Support/VirtualDisplay.h"

#include <string>

namespace kestrio::testing {

inline const std::string client = KESTRIO_CLIENT;
inline const std::string bundle = KESTRIO_BUNDLE;
inline const std::string helperBusName =
    BusNames::busName(HelperXPCName::service(settings::appGroup));

/// The activation line that registration writes, pointing at the built bundle.
inline std::string activationExec() {
    return "\"" + bundle +
           "/Contents/MacOS/KestrioHelper\" --job-label=" + settings::helperBundleIdentifier;
}

inline const std::string authorizedHello =
    R"({"kind":"announce","contract":1,"version":"1.0.0","capabilities":["paste"],"authorized":["paste"]})"
    "\n";
inline const std::string unauthorizedHello =
    R"({"kind":"announce","contract":1,"version":"1.0.0","capabilities":["paste"],"authorized":[]})"
    "\n";

inline Run hello() {
    return run(client + " hello");
}
inline Run paste() {
    return run(client + " paste");
}

} // namespace kestrio::testing
