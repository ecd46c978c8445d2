#pragma once
// The tray icon, as Linux desktops have it: the symbol shows whether a device is connected, its
// tooltip says so in words, a click opens or closes the panel, and its context menu opens the panel
// or quits. Main thread only; made only where the desktop has a tray.

#include <functional>
#include <optional>
#include <string>

#include <QObject>
#include <QRect>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace qs {

class TrayIcon final : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* connectedSymbol = "rectangle.on.rectangle.fill";
  static constexpr const char* idleSymbol = "rectangle.on.rectangle";
  static constexpr const char* openText = "Open Quillspan Host";
  static constexpr const char* quitText = "Quit Quillspan Host";

  struct Actions {
    std::function<void()> toggle;  // a click on the icon
    std::function<void()> open;    // the menu's "Open Quillspan Host"
    std::function<void()> quit;    // the menu's "Quit Quillspan Host"
  };

  TrayIcon(Actions actions, QObject* parent);
  ~TrayIcon() override;

  // The connected device's name, or nothing: the symbol and the tooltip follow it.
  void setClient(const std::optional<std::string>& name);
  // Where the icon is on screen; empty when the tray does not say.
  QRect geometry() const;
  void hide();

  // "Quillspan Host — connected to " + name, or "Quillspan Host — no device connected".
  static std::string toolTip(const std::optional<std::string>& clientName);

  // ---- For tests ----
  QSystemTrayIcon* icon() const { return icon_; }
  QMenu* menu() const { return menu_; }

 private:
  Actions actions_;
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
};

}  // namespace qs
