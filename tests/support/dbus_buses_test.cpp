/*
 * Checks the buses from outside, by running dbus-send through the shell, so the child finds a bus
 * only through the environment variables it inherits. The first test follows one fixture through
 * its scope, the restored variables and its end; the second holds two fixtures at once and
 * compares their addresses.
 */
#include "tests/support/dbus_buses.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace qs {
namespace {

// dbus-send's exit status for a call to the bus driver on `bus` ("--system" or "--session").
int askBusDriver(const char* bus) {
  std::string command = "dbus-send ";
  command += bus;
  command += " --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId >/dev/null 2>&1";
  return std::system(command.c_str());
}

// The marker tells an unset variable from one set to an empty string.
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "(unset)";
}

// One variable starts set and the other unset, so the test covers both putting an old value back
// and removing a variable.
TEST(DbusBusesTest, ScopePointsProgramsAtBothBusesAndRestoresTheEnvironment) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system", 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // A copy that outlives the fixture, whose own string is gone when the old address is tried
  // again.
  std::string systemAddress;
  {
    DbusBuses buses;
    ASSERT_TRUE(buses.running()) << buses.error();
    EXPECT_NE(buses.systemAddress(), buses.sessionAddress());
    systemAddress = buses.systemAddress();
    {
      DbusBuses::Scope scope = buses.use();
      EXPECT_EQ(variable("DBUS_SYSTEM_BUS_ADDRESS"), buses.systemAddress());
      EXPECT_EQ(variable("DBUS_SESSION_BUS_ADDRESS"), buses.sessionAddress());
      EXPECT_EQ(askBusDriver("--system"), 0);
      EXPECT_EQ(askBusDriver("--session"), 0);
    }
    EXPECT_EQ(variable("DBUS_SYSTEM_BUS_ADDRESS"), "unix:path=/nonexistent/system");
    EXPECT_EQ(variable("DBUS_SESSION_BUS_ADDRESS"), "(unset)");
  }
  // Once the object ends, its daemons no longer answer.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", systemAddress.c_str(), 1);
  EXPECT_NE(askBusDriver("--system"), 0);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(DbusBusesTest, TwoFixturesDoNotShareBuses) {
  DbusBuses first;
  DbusBuses second;
  ASSERT_TRUE(first.running()) << first.error();
  ASSERT_TRUE(second.running()) << second.error();
  EXPECT_NE(first.systemAddress(), second.systemAddress());
  EXPECT_NE(first.sessionAddress(), second.sessionAddress());
}

}  // namespace
}  // namespace qs
