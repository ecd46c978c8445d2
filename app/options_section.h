#pragma once
// The lower part of the panel: the three protected options, the idle limit, the access-log row with
// the log's health, the hardened-encryption warning, the login item and the footer with the host's
// ID, "Disconnect" and "Quit". One widget per panel slot; the panel shows the slots it lists.
//
// Controls act on clicked(bool) and QComboBox::activated only, which fire for the person and never
// for the panel's own re-sync (done under a QSignalBlocker besides). A protected option is written
// when it differs from the stored value, or always while the settings are untrusted (the write signs
// them again); a write that fails records nothing, republishes the stored value and says so in the
// problem line, so the log never holds a change that was not made.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "app/panel_services.h"
#include "kit/store/security_settings.h"

namespace qs {

class OptionsSection final : public QObject {
  Q_OBJECT

 public:
  // Shows a text in the panel's problem line, or (shown false) withdraws it when it is the one
  // shown: a text another part put there stays.
  using ProblemSink = std::function<void(std::string_view text, bool shown)>;

  // `services` must outlive the section; the widgets are children of `parent` (the panel).
  OptionsSection(const PanelServices& services, ProblemSink problem, QWidget* parent);

  // The widget for a slot from PanelSlot::lockOnEnd to PanelSlot::footer.
  QWidget* slotWidget(int slot) const;
  void refresh();

  // ---- For tests ----
  QCheckBox* lockOnEndBox() const { return lockOnEnd_; }
  QCheckBox* requireHardenedBox() const { return requireHardened_; }
  QCheckBox* confirmConnectionsBox() const { return confirmConnections_; }
  QComboBox* idleBox() const { return idle_; }
  QPushButton* accessLogButton() const { return accessLog_; }
  QLabel* logWarning() const { return logWarningText_; }
  QLabel* hardenedWarning() const { return hardenedText_; }
  QCheckBox* loginItemBox() const { return loginItem_; }
  QLabel* footerID() const { return footerID_; }
  QPushButton* disconnectButton() const { return disconnect_; }
  QPushButton* quitButton() const { return quit_; }

 private:
  // Reads the stored value (the protective one while untrusted) and writes the new one.
  struct Option {
    std::string_view key;
    std::function<bool(const SecuritySettings&)> stored;
    std::function<bool(const SecuritySettings&, bool)> write;
  };
  QCheckBox* makeOptionBox(std::string_view title, std::string_view help, Option option);
  void setProtectedFlag(bool on, const Option& option);
  void idleChosen(int index);
  void setLoginItem(bool on);
  void disconnect();
  QWidget* warningRow(QWidget* parent, QLabel*& text);

  const PanelServices& services_;
  ProblemSink problem_;
  QWidget* parent_;
  QCheckBox* lockOnEnd_ = nullptr;
  QCheckBox* requireHardened_ = nullptr;
  QCheckBox* confirmConnections_ = nullptr;
  QWidget* idleRow_ = nullptr;
  QComboBox* idle_ = nullptr;
  QWidget* logRow_ = nullptr;
  QPushButton* accessLog_ = nullptr;
  QWidget* logWarningRow_ = nullptr;
  QLabel* logWarningText_ = nullptr;
  QWidget* hardenedRow_ = nullptr;
  QLabel* hardenedText_ = nullptr;
  QCheckBox* loginItem_ = nullptr;
  QWidget* footer_ = nullptr;
  QLabel* footerID_ = nullptr;
  QPushButton* disconnect_ = nullptr;
  QPushButton* quit_ = nullptr;
};

}  // namespace qs
