/*
 * Checks that a service name becomes a bus name, and that this bus name then yields the object
 * path and the interface name.
 */
#include "BusNames.h"

#include <gtest/gtest.h>

namespace kestrio {
namespace {

TEST(BusNames, ServiceNamesBecomeValidBusNames) {
    // Hyphens stay in bus names but become underscores in paths and interfaces; an element led by
    // a digit gains a leading underscore; "é", two UTF-8 bytes, becomes two underscores.
    const struct {
        std::string service, busName, objectPath, interfaceName;
    } cases[] = {
        {"group.com.kestrio.Kestrio.helper", "group.com.kestrio.Kestrio.helper",
         "/group/com/kestrio/Kestrio/helper", "group.com.kestrio.Kestrio.helper"},
        {"group.com.my-company.Kestrio.helper", "group.com.my-company.Kestrio.helper",
         "/group/com/my_company/Kestrio/helper", "group.com.my_company.Kestrio.helper"},
        {"group.com.1password.Kestrio.helper", "group.com._1password.Kestrio.helper",
         "/group/com/_1password/Kestrio/helper", "group.com._1password.Kestrio.helper"},
        {"group.com.ex+ample.K\u00e9strio.helper", "group.com.ex_ample.K__strio.helper",
         "/group/com/ex_ample/K__strio/helper", "group.com.ex_ample.K__strio.helper"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BusNames::busName(c.service), c.busName);
        // Path and interface are derived from the bus name, not the service.
        EXPECT_EQ(BusNames::objectPath(c.busName), c.objectPath);
        EXPECT_EQ(BusNames::interfaceName(c.busName), c.interfaceName);
    }
}

} // namespace
} // namespace kestrio
