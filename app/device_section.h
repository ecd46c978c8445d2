#pragma once
// The panel's paired devices: each device by name with its connection, its hardened mark and its
// rights, "Forget", the "Allow" menu of rights and, for the connected device allowed files,
// "Send file…". Entries are kept per device key and only refilled when the server publishes, so an
// open "Allow" menu stays open while the panel follows the server.
//
// The menu acts on triggered(bool) only (toggled also fires when the panel sets a check mark
// itself) and takes the stored grant at that moment, so a change never reverts another one made
// meanwhile. Files go to the session that was active when the picker opened, and only while it
// still is: a device that took over meanwhile never receives files chosen for another one.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <QAction>
#include <QFileDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include "app/panel_items.h"
#include "app/panel_services.h"

namespace qs {

class DeviceSection final : public QWidget {
  Q_OBJECT

 public:
  // Shows a text in the panel's problem line, or (shown false) withdraws it when it is the one
  // shown: a text another part put there stays.
  using ProblemSink = std::function<void(std::string_view text, bool shown)>;

  // `services` must outlive the section (the panel owns both).
  DeviceSection(const PanelServices& services, ProblemSink problem, QWidget* parent);

  void refresh();

  // ---- For tests ----
  struct Entry {
    QWidget* box = nullptr;
    QLabel* symbol = nullptr;
    QLabel* name = nullptr;
    QLabel* connected = nullptr;
    QLabel* hardened = nullptr;
    QPushButton* forget = nullptr;
    QLabel* summary = nullptr;
    QPushButton* sendFile = nullptr;
    QToolButton* allow = nullptr;
    std::map<DeviceRight, QAction*> toggles;
  };
  // The entries in the order shown.
  std::vector<const Entry*> entries() const;
  const Entry* entry(const std::string& key) const;
  // The file picker while it is open.
  QFileDialog* picker() const { return picker_; }

 private:
  Entry makeEntry(const std::string& key);
  void fill(Entry& entry, const DeviceEntry& device);
  void toggle(const std::string& key, DeviceRight right, bool on);
  void chooseFiles();
  void sendChosen(const std::optional<std::string>& sessionAtOpening, const QStringList& files);

  const PanelServices& services_;
  ProblemSink problem_;
  QVBoxLayout* list_ = nullptr;
  std::map<std::string, Entry> entries_;
  std::vector<std::string> order_;
  QPointer<QFileDialog> picker_;
};

}  // namespace qs
