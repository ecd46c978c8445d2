// The host server's accessibility request over the real permission checks: on a desktop whose
// accessibility bus has accessibility off, as a stock desktop without a screen reader has it, and on
// desktops without one. The desktop's setting is only ever read here, never switched.

#include <gtest/gtest.h>

#include <optional>

#include "platform/linux/a11y_status.h"
#include "platform/linux/x11_host_permissions.h"
#include "tests/host/server/server_harness.h"
#include "tests/support/atspi_session.h"
#include "tests/support/dbus_buses.h"
#include "tests/support/recording_diagnostic_sink.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xvfb_display.h"

namespace qs::test {
namespace {

constexpr const char* askingLine = "accessibility permission missing: asking the user";

// The server over the real checks of the given display; `asked` counts its requests.
HostServer& makeServer(ServerHarness& harness, const std::string& display, int& asked) {
  harness.services().permissions = std::make_shared<X11HostPermissions>(display);
  harness.services().askForAccessibility = [&asked] { ++asked; };
  HostServer& server = harness.make();
  server.start();
  harness.settle();
  return server;
}

void authenticate(ServerHarness& harness, HostServer& server) {
  server.accept(harness.idleConnection(), 47801);
  harness.settle();
  harness.made().back()->raise(HostSession::Authenticated{"Phone", "AQ==", CipherSuite::classic});
  harness.settle();
}

TEST(AccessibilityRequest, TheFirstAuthenticationAsksOncePerRunAndLeavesTheSettingAsItWas) {
  XvfbDisplay display;
  ASSERT_TRUE(display.running()) << display.error();
  AtspiSession bus(display.name());
  ASSERT_EQ(bus.error(), "");
  ASSERT_TRUE(A11yStatus::setEnabled(false));

  ScopedDiagnosticRecorder log;
  ServerHarness harness;
  int asked = 0;
  HostServer& server = makeServer(harness, display.name(), asked);
  // Mouse and keyboard work through XTEST whatever desktop accessibility says.
  EXPECT_TRUE(server.accessibilityGranted());
  EXPECT_FALSE(server.desktopAccessibility());
  EXPECT_FALSE(log.contains(askingLine));

  authenticate(harness, server);
  EXPECT_EQ(A11yStatus::isEnabled(), false);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(log.with(askingLine).size(), 1u);
  EXPECT_FALSE(server.desktopAccessibility());

  // Switched on at the computer: the next refresh shows it, and nobody is asked again.
  ASSERT_TRUE(A11yStatus::setEnabled(true));
  authenticate(harness, server);
  EXPECT_TRUE(server.desktopAccessibility());
  ASSERT_TRUE(A11yStatus::setEnabled(false));
  authenticate(harness, server);
  EXPECT_EQ(A11yStatus::isEnabled(), false);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(log.with(askingLine).size(), 1u);
}

TEST(AccessibilityRequest, WithoutAnAccessibilityBusTheLineIsWrittenAndTheSessionGoesOn) {
  XvfbDisplay display;
  ASSERT_TRUE(display.running()) << display.error();
  TempFolder runtime("qs-no-bus");
  DbusBuses buses;
  ASSERT_TRUE(buses.running()) << buses.error();
  struct Case {
    const char* name;
    bool sessionBus;  // a session bus without the accessibility launcher, or no bus at all
  };
  for (const Case c : {Case{"no session bus", false}, Case{"no accessibility launcher", true}}) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment env;
    std::optional<decltype(buses.use())> scope;
    if (c.sessionBus) {
      scope.emplace(buses.use());
    } else {
      env.set("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + runtime.path() + "/bus").c_str());
      env.set("XDG_RUNTIME_DIR", runtime.path().c_str());
    }
    ScopedDiagnosticRecorder log;
    ServerHarness harness;
    int asked = 0;
    HostServer& server = makeServer(harness, display.name(), asked);
    authenticate(harness, server);
    authenticate(harness, server);
    EXPECT_EQ(log.with(askingLine).size(), 1u);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(server.desktopAccessibility());
    EXPECT_TRUE(server.accessibilityGranted());
    EXPECT_EQ(server.status(), "Connected to Phone");
  }
}

}  // namespace
}  // namespace qs::test
