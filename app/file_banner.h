#pragma once
// The banner after a file transfer: the server's sentence, and for a received file where it went,
// for five seconds at the top right of the screen, taking neither the focus nor a click.
//
// Where the session bus has a notification server (org.freedesktop.Notifications owned or
// activatable) the banner is a notification: the sentence as summary (plain text for every server;
// the body may be read as markup, so no file name goes there), "Saved in Downloads › Quillspan" or
// nothing as body, replacing the banner still shown, and closed by our own five-second timer since
// servers may ignore the expiry. Otherwise it is a window of our own that the window manager does not
// manage and that lets input through to what lies beneath.
//
// A new banner replaces the previous one at once and restarts the five seconds. GUI thread only;
// the timer runs on the main executor.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QDBusConnection>
#include <QWidget>

#include "kit/base/executor.h"

class QLabel;

namespace qs {

class FileBanner final {
 public:
  static constexpr std::chrono::seconds shownFor{5};
  static constexpr const char* savedText = "Saved in Downloads › Quillspan";
  static constexpr const char* symbol = "arrow.down.doc";
  static constexpr const char* notificationsService = "org.freedesktop.Notifications";
  static constexpr const char* notificationsPath = "/org/freedesktop/Notifications";
  static constexpr const char* appName = "Quillspan Host";
  static constexpr const char* desktopEntry = "quillspan-host";
  static constexpr const char* category = "transfer.complete";
  static constexpr int width = 330;
  static constexpr int rightGap = 16;
  static constexpr int topGap = 12;

  struct Services {
    std::shared_ptr<Executor> main;  // the GUI thread; its timers close the banner
    QDBusConnection bus = QDBusConnection::sessionBus();
  };

  explicit FileBanner(Services services);
  ~FileBanner();
  FileBanner(const FileBanner&) = delete;
  FileBanner& operator=(const FileBanner&) = delete;

  // The server's banner callback: `location` is set for a file that arrived.
  void show(const std::string& text, const std::optional<std::string>& location);

  // ---- For tests ----
  // Our own window, while it is shown.
  QWidget* window() const;
  // The notification shown, once the server answered with its id.
  std::optional<std::uint32_t> notificationID() const;

 private:
  struct State;
  bool notificationsAvailable() const;
  void notify(const std::string& text, bool saved);

  std::shared_ptr<State> state_;
};

}  // namespace qs
