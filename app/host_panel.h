#pragma once
// The panel: what the server publishes (panelItems) and the remote-access editor. Widgets are built
// once and only shown, hidden or given new texts when the server publishes, so a line edit keeps
// its focus and its cursor while the panel follows the server.
//
// With a tray it is a frameless tool window beside the tray icon that hides when it loses the
// focus (unless its own menu or dialog, or a prompt, is open); without one it is a normal window
// titled "Quillspan Host" that closing only hides. Main thread only.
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
#include "kit/identity/secret_store.h"
#include "kit/store/preferences_store.h"

namespace qs {

class HostServer;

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

  struct Services {
    std::shared_ptr<HostServer> server;
    std::shared_ptr<PreferencesStore> defaults;
    std::shared_ptr<SecretStore> secrets;
    // HostServer::applyRelay unless a test watches it.
    std::function<void(const std::string& server, const std::string& key, bool tls)> applyRelay;
    // Switches desktop accessibility on; A11yStatus unless a test replaces it.
    std::function<bool()> grantAccessibility;
    // Seconds since 1970 for the key line; the system clock by default.
    std::function<std::int64_t()> nowSeconds;
    std::string locale;  // ICU locale of the key line's date; empty: ICU's default
    std::string zone;    // its time zone; empty: ICU's default
    // True while something of the panel's own (or a prompt) is open, so losing the focus to it
    // does not hide the panel.
    std::function<bool()> keepOpen;
    bool asWindow = false;  // no tray: a normal window
  };

  // `relayKey`: the key field's first text (the secret as the start task read it).
  HostPanel(Services services, const std::string& relayKey, QWidget* parent = nullptr);
  ~HostPanel() override;

  // Follows the server's published fields.
  void refresh();
  // Shows the panel beside the tray icon (an empty rectangle: the top right of the screen), or as
  // the window it is without a tray.
  void showAt(const QRect& trayGeometry);
  void toggleAt(const QRect& trayGeometry);
  // A section another part of the application draws, in its slot (see PanelSlot).
  void setSlotContent(int slot, QWidget* content);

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

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  struct Row {
    QWidget* widget = nullptr;
    QLabel* symbol = nullptr;
    QLabel* text = nullptr;
    QLabel* detail = nullptr;
    QPushButton* button = nullptr;
  };

  void build();
  Row makeRow(bool withButton, bool wrap);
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

  Services services_;
  std::vector<PanelItem> items_;
  std::optional<std::string> keyProblem_;
  QElapsedTimer autoHidden_;  // since the panel last hid on losing the focus
  QVBoxLayout* layout_ = nullptr;

  Row header_;
  Row encryption_;
  Row stream_;
  Row problem_;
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
};

}  // namespace qs
