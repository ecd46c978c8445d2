#pragma once
// The application's tests: Qt Test classes on the xcb platform of a private X server, registered
// here and run one after another by app_test_main.cpp, which starts the fixture before QApplication
// binds a display.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qs::test {

struct AppTestEntry {
  const char* name;
  std::function<std::unique_ptr<QObject>()> make;
};

std::vector<AppTestEntry>& appTests();

struct AppTestRegistration {
  AppTestRegistration(const char* name, std::function<std::unique_ptr<QObject>()> make) {
    appTests().push_back(AppTestEntry{name, std::move(make)});
  }
};

// What the fixture set up for the whole run.
struct AppEnvironment {
  std::string display;      // DISPLAY of the private X server (with openbox)
  std::string home;         // temporary HOME with the XDG folders below it
  std::string screenshots;  // where screenshots go (the build folder's screenshots/)
};
const AppEnvironment& appEnvironment();

}  // namespace qs::test

#define QS_APP_TEST(Class) \
  static const qs::test::AppTestRegistration registration##Class(#Class, [] { return std::make_unique<Class>(); })
