// Starts the X server, the window manager and the accessibility bus, points every XDG folder at a
// temporary home, and only then creates QApplication (it binds its display at creation).

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <QApplication>
#include <QFont>
#include <QStyleFactory>
#include <QtTest/QtTest>

#include "tests/app/app_test.h"
#include "tests/support/atspi_session.h"
#include "tests/support/openbox_wm.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xvfb_display.h"

namespace qs::test {

std::vector<AppTestEntry>& appTests() {
  // Registrations are static objects in other source files, whose order of construction is not
  // fixed. A static inside the function is made by the first call, so the list exists whichever
  // registration comes first.
  static std::vector<AppTestEntry> tests;
  return tests;
}

namespace {
AppEnvironment environment;
}

const AppEnvironment& appEnvironment() { return environment; }

}  // namespace qs::test

int main(int argc, char** argv) {
  using qs::test::environment;
  // The display, window manager, accessibility bus and home are locals made before QApplication,
  // so they are destroyed after it and the application never outlives its X server.
  qs::XvfbDisplay display("1280x800x24");
  if (!display.running()) {
    std::cerr << "FAIL: " << display.error() << "\n";
    return 1;
  }
  ::setenv("DISPLAY", display.name().c_str(), 1);
  qs::OpenboxWm wm(display.name());
  if (!wm.error().empty()) {
    std::cerr << "FAIL: " << wm.error() << "\n";
    return 1;
  }
  qs::AtspiSession atspi(display.name());
  if (!atspi.error().empty()) {
    std::cerr << "FAIL: " << atspi.error() << "\n";
    return 1;
  }
  qs::TempFolder home("qs-app-home");
  const std::filesystem::path base = home.path();
  for (const char* sub : {"config", "data", "state", "cache", "run"}) std::filesystem::create_directories(base / sub);
  ::chmod((base / "run").c_str(), 0700);
  ::setenv("HOME", base.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (base / "state").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (base / "cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (base / "run").c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::setenv("QT_FONT_DPI", "96", 1);
  ::setenv("LC_ALL", "C.UTF-8", 1);
  environment.display = display.name();
  environment.home = base.string();
  environment.screenshots = QS_SCREENSHOTS;
  std::filesystem::create_directories(environment.screenshots);

  // Qt reads DISPLAY, QT_QPA_PLATFORM and the font DPI while this object is made; a variable set
  // further down would come too late.
  QApplication application(argc, argv);
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  QApplication::setFont(QFont("DejaVu Sans", 9));
  // Tests open and close windows; without this, closing the last one would ask the application to
  // quit in the middle of the run.
  QApplication::setQuitOnLastWindowClosed(false);

  // QS_APP_TEST=<class> runs one class; the arguments then go to its functions as usual.
  const char* only = std::getenv("QS_APP_TEST");
  int failed = 0;
  for (const auto& entry : qs::test::appTests()) {
    if (only && std::string(only) != entry.name) continue;
    // Each test object is made just before its run and destroyed before the next one, so no two
    // classes have live objects at once.
    auto test = entry.make();
    failed += QTest::qExec(test.get(), argc, argv);
  }
  // The sum is reduced to 0 or 1 because an exit status keeps just its low eight bits: 256
  // failures would otherwise read as 0.
  return failed == 0 ? 0 : 1;
}
