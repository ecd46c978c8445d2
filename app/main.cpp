// quillspan-host: one host per user, a tray icon (or, without a tray, the panel as a window), and
// an orderly quit on SIGTERM, SIGINT and the panel's "Quit".

#include <QApplication>

#include "app/host_app.h"
#include "app/quit_signals.h"
#include "app/single_instance.h"

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the handlers.
  qs::QuitSignals::install();

  QApplication application(argc, argv);
  QApplication::setApplicationName("Quillspan Host");
  QApplication::setQuitOnLastWindowClosed(false);

  qs::SingleInstance instance;
  switch (instance.acquire()) {
    case qs::SingleInstance::Outcome::signalled:
      return 0;
    case qs::SingleInstance::Outcome::unavailable:
      // Two hosts would write one access log: do not start without the lock.
      return 1;
    case qs::SingleInstance::Outcome::first:
      break;
  }

  int status = 0;
  {
    qs::HostApp app;
    qs::QuitSignals signals;
    QObject::connect(&signals, &qs::QuitSignals::requested, &app, &qs::HostApp::requestQuit);
    QObject::connect(&instance, &qs::SingleInstance::showRequested, &app, &qs::HostApp::showPanel);
    if (!app.launch()) return 1;
    status = QApplication::exec();
    app.finish();
  }
  return status;
}
