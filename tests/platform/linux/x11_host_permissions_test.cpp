// The X11 permission checks on a private X server and bus, and the connections they keep: one X
// connection and one bus connection across reads (the X server counts its clients through XRes),
// replaced after the server or the bus went away and came back.

#include <gtest/gtest.h>

#include <memory>

#include "platform/linux/a11y_status.h"
#include "platform/linux/a11y_status_reader.h"
#include "platform/linux/x11_host_permissions.h"
#include "tests/support/atspi_session.h"
#include "tests/support/dbus_buses.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/xvfb_display.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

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

// The clients of the X server, the counting connection among them.
int xClients(const std::string& displayName) {
  Display* d = XOpenDisplay(displayName.c_str());
  if (d == nullptr) return -1;
  int count = 0;
  XResClient* clients = nullptr;
  const bool asked = XResQueryClients(d, &count, &clients) != 0;
  if (clients) XFree(clients);
  XCloseDisplay(d);
  return asked ? count : -1;
}

TEST(X11HostPermissions, ReadsKeepOneConnectionAndFollowTheServerAwayAndBack) {
  XvfbDisplay display;
  ASSERT_TRUE(display.running()) << display.error();
  ScopedEnvironment env;
  env.set("WAYLAND_DISPLAY", nullptr);
  env.set("XDG_SESSION_TYPE", "x11");
  const int others = xClients(display.name());  // the server's own and the counter's
  ASSERT_GT(others, 0);
  X11HostPermissions permissions(display.name());
  for (int tick = 0; tick < 10; ++tick) {
    ASSERT_TRUE(permissions.screenCapture()) << tick;
    ASSERT_TRUE(permissions.inputPosting()) << tick;
  }
  EXPECT_EQ(xClients(display.name()), others + 1) << "the reads keep one connection";

  display.stop();
  EXPECT_FALSE(permissions.screenCapture()) << "a server gone away grants nothing";
  EXPECT_FALSE(permissions.inputPosting());

  ASSERT_TRUE(display.restart()) << display.error();
  EXPECT_TRUE(permissions.screenCapture()) << "the server back on the same display is seen at the first read";
  EXPECT_TRUE(permissions.inputPosting());
  EXPECT_EQ(xClients(display.name()), others + 1);

  // Gone and back between two reads: the first read after finds the old connection lost and opens anew.
  ASSERT_TRUE(display.restart()) << display.error();
  EXPECT_TRUE(permissions.inputPosting());
  EXPECT_TRUE(permissions.screenCapture());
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

// The status read of the per-tick probes: one bus connection across reads; a bus that goes away reads
// as unknown, and the next bus (here at a new address, as the environment then names it) is found.
TEST(A11yStatusReader, KeepsOneConnectionAndFollowsTheBusAwayAndBack) {
  XvfbDisplay display;
  ASSERT_TRUE(display.running()) << display.error();
  A11yStatusReader reader;
  X11HostPermissions permissions(display.name());
  auto session = std::make_unique<AtspiSession>(display.name());
  ASSERT_TRUE(session->error().empty()) << session->error();
  for (int tick = 0; tick < 10; ++tick) {
    ASSERT_EQ(reader.isEnabled(), true) << tick;
    ASSERT_TRUE(permissions.accessibility()) << tick;
  }
  EXPECT_EQ(reader.connectionsOpened(), 1u);

  session.reset();
  std::string error;
  EXPECT_EQ(reader.isEnabled(&error), std::nullopt);
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(permissions.accessibility());

  session = std::make_unique<AtspiSession>(display.name());
  ASSERT_TRUE(session->error().empty()) << session->error();
  EXPECT_EQ(reader.isEnabled(), true);
  EXPECT_TRUE(permissions.accessibility());
  ASSERT_TRUE(A11yStatus::setEnabled(false));
  EXPECT_EQ(reader.isEnabled(), false) << "the kept connection reads the flag afresh";
  EXPECT_FALSE(permissions.accessibility());
  const std::uint64_t opened = reader.connectionsOpened();
  EXPECT_EQ(reader.isEnabled(), false);
  EXPECT_EQ(reader.connectionsOpened(), opened);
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
