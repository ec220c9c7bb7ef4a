/*
 * Checks that HelperLaunchSource::detect reports launchd only when XPC_SERVICE_NAME in the given
 * environment map equals the label exactly, and user otherwise.
 */
#include "HelperLaunchSource.h"

#include <gtest/gtest.h>

namespace kestrio {
namespace {

// A trailing space, an extra prefix, a different letter case, an empty value or a lowercase
// variable name each give user. Other variables such as HOME do not matter.
TEST(HelperLaunchSource, AgentOnlyForTheExactLabel) {
    const std::string label = "com.example.KestrioHelper";
    using Env = std::map<std::string, std::string>;
    const struct {
        Env environment;
        HelperLaunchSource expected;
    } cases[] = {
        {{}, HelperLaunchSource::user},
        {{{"HOME", "/home/a"}}, HelperLaunchSource::user},
        {{{"XPC_SERVICE_NAME", label}}, HelperLaunchSource::launchd},
        {{{"HOME", "/home/a"}, {"XPC_SERVICE_NAME", label}}, HelperLaunchSource::launchd},
        {{{"XPC_SERVICE_NAME", label + " "}}, HelperLaunchSource::user},
        {{{"XPC_SERVICE_NAME", "x" + label}}, HelperLaunchSource::user},
        {{{"XPC_SERVICE_NAME", "com.example.kestriohelper"}}, HelperLaunchSource::user},
        {{{"XPC_SERVICE_NAME", ""}}, HelperLaunchSource::user},
        {{{"xpc_service_name", label}}, HelperLaunchSource::user},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HelperLaunchSource::detect(c.environment, label), c.expected);
    }
}

} // namespace
} // namespace kestrio
