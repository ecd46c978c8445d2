// The X11 permission checks on a private X server and bus.

#include <gtest/gtest.h>

#include "platform/linux/a11y_status.h"
#include "platform/linux/x11_host_permissions.h"
#include "tests/support/atspi_session.h"
#include "tests/support/dbus_buses.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/xvfb_display.h"

namespace qs {
namespace {

TEST(X11HostPermissions, ADisplayWithShmAndXtestGrantsCaptureAndPosting) {
  XvfbDisplay display;
  ASSERT_TRUE(display.running()) << display.error();
  ScopedEnvironment env;
  env.set("WAYLAND_DISPLAY", nullptr);
  env.set("XDG_SESSION_TYPE", "x11");
  X11HostPermissions permissions(display.name());
  EXPECT_TRUE(permissions.screenCapture());
  EXPECT_TRUE(permissions.inputPosting());

  // The same display inside a Wayland session shows only X11's own windows: no capture.
  env.set("XDG_SESSION_TYPE", "wayland");
  EXPECT_FALSE(permissions.screenCapture());
}

TEST(X11HostPermissions, NoDisplayGrantsNothing) {
  ScopedEnvironment env;
  env.set("WAYLAND_DISPLAY", nullptr);
  env.set("XDG_SESSION_TYPE", nullptr);
  X11HostPermissions permissions(":4093");
  EXPECT_FALSE(permissions.screenCapture());
  EXPECT_FALSE(permissions.inputPosting());
}

TEST(A11yStatus, ReadsAndSetsTheLaunchersFlag) {
  XvfbDisplay display;
  ASSERT_TRUE(display.running()) << display.error();
  AtspiSession session(display.name());
  ASSERT_TRUE(session.error().empty()) << session.error();
  ASSERT_EQ(A11yStatus::isEnabled(), true);
  EXPECT_TRUE(X11HostPermissions(display.name()).accessibility());
  ASSERT_TRUE(A11yStatus::setEnabled(false));
  EXPECT_EQ(A11yStatus::isEnabled(), false);
  EXPECT_FALSE(X11HostPermissions(display.name()).accessibility());
  ASSERT_TRUE(A11yStatus::setEnabled(true));
  EXPECT_EQ(A11yStatus::isEnabled(), true);
}

TEST(A11yStatus, ABusWithoutTheLauncherReadsAsUnknown) {
  DbusBuses buses;
  ASSERT_TRUE(buses.running()) << buses.error();
  auto scope = buses.use();
  std::string error;
  EXPECT_EQ(A11yStatus::isEnabled(&error), std::nullopt);
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(X11HostPermissions(":4093").accessibility());
}

}  // namespace
}  // namespace qs
