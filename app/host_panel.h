#pragma once
// The panel: what the server publishes (panelItems) and the remote-access editor. Widgets are built
// once and only shown, hidden or given new texts when the server publishes, so a line edit keeps
// its focus and its cursor while the panel follows the server.
//
// With a tray it is a frameless tool window beside the tray icon that hides when it loses the
// focus (unless its own menu or dialog, or a prompt, is open); without one it is a normal window
// titled "Quillspan Host" that closing only hides, and since nothing else would show that a device
// is in control, it comes back whenever a device connects and closing it while one is connected
// minimises it. Escape closes it. Main thread only.
//
// The keyboard focus rests on the panel itself when it opens and when the focused control goes
// away, never on a field it would select: a stray key must not replace the relay servers (stored
// at every keystroke).
//
// The relay fields act on what the person does (textEdited, returnPressed, clicked), never on
// textChanged or toggled, which also fire when the panel sets a value itself.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "app/panel_items.h"
#include "app/panel_services.h"
#include "kit/identity/secret_store.h"
#include "kit/store/preferences_store.h"

namespace qs {

class DeviceSection;
class FilesSection;
class HostServer;
class OptionsSection;

class HostPanel final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int panelWidth = 340;
  static constexpr int margin = 14;
  static constexpr int spacing = 12;
  static constexpr const char* windowTitle = "Quillspan Host";

  static constexpr const char* relayServerKey = "relayServer";
  static constexpr const char* relayTLSKey = "relayTLS";
  static constexpr const char* remoteAccessTitle = "Remote access (optional)";
  static constexpr const char* serverPlaceholder = "Relay server(s), comma-separated";
  static constexpr const char* keyPlaceholder = "Key";
  static constexpr const char* tlsTitle = "Relay uses TLS";
  static constexpr const char* shareTitle = "Share remote access with paired devices";
  static constexpr const char* shareHelp =
      "Paired devices get the relay server and key from this computer when they connect on the local network, so "
      "nothing has to be typed there. Never sent through the relay; switching it off deletes nothing on a device.";
  static constexpr const char* keyNotSavedText = "Could not save the relay key.";
  static constexpr int keyFieldWidth = 70;

  using Services = PanelServices;

  // `relayKey`: the key field's first text (the secret as the start task read it).
  HostPanel(Services services, const std::string& relayKey, QWidget* parent = nullptr);
  ~HostPanel() override;

  // Follows the server's published fields.
  void refresh();
  // Shows the panel beside the tray icon (an empty rectangle: the top right of the screen), or as
  // the window it is without a tray.
  void showAt(const QRect& trayGeometry);
  void toggleAt(const QRect& trayGeometry);
  // The server's request for desktop accessibility: the panel shown, with its accessibility row.
  void askForAccessibility(const QRect& trayGeometry);
  // A section another part of the application draws, in its slot (see PanelSlot).
  void setSlotContent(int slot, QWidget* content);
  // The server has no setter for its problem line: a problem of the panel's own stands there until
  // the server publishes a problem of its own (or the panel clears it).
  void setProblem(std::optional<std::string> text);
  // Clears the panel's own problem when it is this text (what it was about has now succeeded).
  void withdrawProblem(std::string_view text);

  // ---- For tests ----
  const std::vector<PanelItem>& items() const { return items_; }
  QLineEdit* serverField() const { return serverField_; }
  QLineEdit* keyField() const { return keyField_; }
  QCheckBox* tlsBox() const { return tlsBox_; }
  QCheckBox* shareBox() const { return shareBox_; }
  QLabel* keyLine() const { return keyLine_; }
  QLabel* relayStatusLine() const { return relayStatus_; }
  QPushButton* grantButton() const { return grantButton_; }
  // The button of the notice for this group, when shown.
  QPushButton* untrustedButton(const std::string& name) const;
  // The widgets shown, in order, each named by its item (for layout tests).
  std::vector<QWidget*> shownWidgets() const;
  DeviceSection* devices() const { return devices_; }
  FilesSection* files() const { return files_; }
  OptionsSection* options() const { return options_; }

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  struct Row {
    QWidget* widget = nullptr;
    QLabel* symbol = nullptr;
    QLabel* text = nullptr;
    QLabel* detail = nullptr;
    QPushButton* button = nullptr;
  };

  void build();
  // `withDetail`: a wrapping detail line below the text (a permission row's).
  Row makeRow(bool withButton, bool wrap, bool withDetail = false);
  QWidget* buildRemoteAccess();
  QWidget* makeDivider();
  Row makeNotice(const std::string& name);
  void apply(const std::vector<PanelItem>& items);
  void fillRow(Row& row, const PanelItem& item);
  void updateKeyLine();
  void applyRelayNow();
  void keyEdited(const QString& text);
  void placeAt(const QRect& trayGeometry);
  void fitHeight();
  // Without a tray: the window back on screen (restored when minimised) without taking the focus.
  void bringBack();

  Services services_;
  std::vector<PanelItem> items_;
  // The panel's own problem and the server's problem line when it was set.
  struct OwnProblem {
    std::string text;
    std::optional<std::string> serverError;
  };
  std::optional<OwnProblem> problem_;
  QElapsedTimer autoHidden_;  // since the panel last hid on losing the focus
  bool deviceShown_ = false;  // a device was connected at the last refresh
  QVBoxLayout* layout_ = nullptr;

  Row header_;
  Row encryption_;
  Row stream_;
  Row problemRow_;
  Row lockProblemRow_;
  Row privacy_;
  std::vector<QWidget*> dividers_;
  Row screenRow_;
  Row accessibilityRow_;
  QPushButton* grantButton_ = nullptr;
  QWidget* remote_ = nullptr;
  QLineEdit* serverField_ = nullptr;
  QLineEdit* keyField_ = nullptr;
  QCheckBox* tlsBox_ = nullptr;
  QCheckBox* shareBox_ = nullptr;
  QLabel* relayStatus_ = nullptr;
  QLabel* keyLine_ = nullptr;
  QWidget* noticesBox_ = nullptr;
  std::map<std::string, Row> notices_;
  std::map<int, QWidget*> slots_;
  DeviceSection* devices_ = nullptr;
  FilesSection* files_ = nullptr;
  OptionsSection* options_ = nullptr;
};

}  // namespace qs
