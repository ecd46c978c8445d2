/*
 * Keeps one row per paired device in step with the server and sends the person's changes back to
 * it. refresh() compares the server's devices with entries_, removes rows that are gone, creates
 * missing ones through makeEntry() and updates them all through fill(). Rows are keyed by device
 * key, so their widgets and open menus survive a refresh. toggle() stores a changed right and
 * refreshes, while file sending goes from chooseFiles() to sendChosen(), tied to the session that
 * was active when the picker opened.
 */
#include "app/device_section.h"

#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QMenu>
#include <QSignalBlocker>

#include "app/panel_style.h"
#include "host/server/host_server.h"

namespace qs {

namespace {

using PanelStyle::qtext;

constexpr int entrySpacing = 2;
constexpr int firstRowSpacing = 6;
constexpr int secondRowSpacing = 8;

}  // namespace

DeviceSection::DeviceSection(const PanelServices& services, ProblemSink problem, QWidget* parent)
    : QWidget(parent), services_(services), problem_(std::move(problem)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  column->addWidget(line);
  auto* heading = PanelStyle::plainLabel(this, false);
  heading->setText(qtext(DeviceTexts::heading));
  PanelStyle::scaleFont(heading, PanelStyle::captionScale);
  PanelStyle::setTextColor(heading, PanelStyle::toneColor(PanelTone::secondary, *this));
  column->addWidget(heading);
  list_ = new QVBoxLayout();
  list_->setContentsMargins(0, 0, 0, 0);
  column->addLayout(list_);
}

// Builds the fixed parts of a row and its connections. Whatever depends on the device's state is
// left to fill(), so a new row must be filled before it is shown.
DeviceSection::Entry DeviceSection::makeEntry(const std::string& key) {
  Entry entry;
  entry.box = new QWidget(this);
  auto* column = new QVBoxLayout(entry.box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(entrySpacing);

  auto* first = new QHBoxLayout();
  first->setSpacing(firstRowSpacing);
  entry.symbol = new QLabel(entry.box);
  first->addWidget(entry.symbol);
  entry.name = PanelStyle::plainLabel(entry.box, false);
  first->addWidget(entry.name);
  entry.connected = PanelStyle::plainLabel(entry.box, false);
  entry.connected->setText(qtext(DeviceTexts::connected));
  PanelStyle::scaleFont(entry.connected, PanelStyle::caption2Scale);
  PanelStyle::setTextColor(entry.connected, PanelStyle::toneColor(PanelTone::green, *this));
  first->addWidget(entry.connected);
  entry.hardened = new QLabel(entry.box);
  PanelStyle::setSymbol(entry.hardened, "lock.shield", PanelStyle::toneColor(PanelTone::secondary, *this),
                        PanelStyle::smallSymbolSize);
  entry.hardened->setToolTip(qtext(DeviceTexts::hardenedHelp));
  entry.hardened->setAccessibleName(qtext(DeviceTexts::hardenedLabel));
  first->addWidget(entry.hardened);
  first->addStretch(1);
  entry.forget = PanelStyle::linkButton(qtext(DeviceTexts::forget), entry.box);
  // The key is captured by value, which ties the button to its device however the rows are
  // reordered. The problem sink is called after success as well, then with false.
  connect(entry.forget, &QPushButton::clicked, this, [this, key] {
    // At once, without asking again.
    if (services_.server) problem_(OptionTexts::settingNotSaved, !services_.server->forgetDevice(key));
  });
  first->addWidget(entry.forget);
  column->addLayout(first);

  auto* second = new QHBoxLayout();
  second->setSpacing(secondRowSpacing);
  entry.summary = PanelStyle::plainLabel(entry.box, false);
  PanelStyle::scaleFont(entry.summary, PanelStyle::caption2Scale);
  PanelStyle::setTextColor(entry.summary, PanelStyle::toneColor(PanelTone::secondary, *this));
  second->addWidget(entry.summary);
  second->addStretch(1);
  entry.sendFile = PanelStyle::linkButton(qtext(DeviceTexts::sendFile), entry.box);
  connect(entry.sendFile, &QPushButton::clicked, this, [this] { chooseFiles(); });
  second->addWidget(entry.sendFile);
  entry.allow = new QToolButton(entry.box);
  entry.allow->setText(qtext(DeviceTexts::allow));
  entry.allow->setPopupMode(QToolButton::InstantPopup);
  entry.allow->setAutoRaise(true);
  entry.allow->setToolTip(qtext(allowMenuHelp()));
  PanelStyle::scaleFont(entry.allow, PanelStyle::captionScale);
  auto* menu = new QMenu(entry.allow);
  for (const auto& item : rightToggles) {
    if (item.dividerBefore) menu->addSeparator();
    auto* action = menu->addAction(qtext(item.title));
    action->setCheckable(true);
    const DeviceRight right = item.right;
    // triggered fires when the person picks the item, not when fill() calls setChecked(), so
    // showing the server's state does not write it back.
    connect(action, &QAction::triggered, this, [this, key, right](bool on) { toggle(key, right, on); });
    entry.toggles[right] = action;
  }
  entry.allow->setMenu(menu);
  second->addWidget(entry.allow);
  column->addLayout(second);
  return entry;
}

// Updates the row in place; parts that do not apply are hidden and not removed, so they can return
// on a later refresh.
void DeviceSection::fill(Entry& entry, const DeviceEntry& device) {
  PanelStyle::setSymbol(entry.symbol, device.connected ? "iphone.radiowaves.left.and.right" : "iphone",
                        PanelStyle::toneColor(PanelTone::primary, *this), PanelStyle::rowSymbolSize);
  entry.name->setText(QString::fromStdString(device.name));
  entry.connected->setVisible(device.connected);
  entry.hardened->setVisible(device.hardened);
  entry.summary->setText(QString::fromStdString(device.summary));
  entry.sendFile->setVisible(device.canSendFiles);
  for (auto& [right, action] : entry.toggles) {
    // Set by the server, not by the person.
    const QSignalBlocker block(action);
    action->setChecked(device.rights.allows(right));
  }
}

// Without a server the rows stay as they are.
void DeviceSection::refresh() {
  if (!services_.server) return;
  const auto& server = *services_.server;
  const auto devices = deviceEntries(server.pairedDevices(), server.devicePermissions(), server.connectedKey(),
                                     server.hardenedDevices());
  std::vector<std::string> order;
  for (const auto& device : devices) order.push_back(device.key);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (std::find(order.begin(), order.end(), it->first) == order.end()) {
      list_->removeWidget(it->second.box);
      // The box remains a child of this widget until the event loop deletes it, so it must be
      // hidden now. Deferring the deletion matters when the refresh was started by a signal from
      // this very row, as toggle() does.
      it->second.box->hide();
      it->second.box->deleteLater();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  for (std::size_t index = 0; index < devices.size(); ++index) {
    const auto& device = devices[index];
    auto it = entries_.find(device.key);
    if (it == entries_.end()) it = entries_.emplace(device.key, makeEntry(device.key)).first;
    fill(it->second, device);
    auto* box = it->second.box;
    // Rows move only when out of place. Going from A, B, C to B, A, C, the first pass moves B to
    // index 0, and A and C are then already right.
    if (list_->indexOf(box) != static_cast<int>(index)) {
      list_->removeWidget(box);
      list_->insertWidget(static_cast<int>(index), box);
    }
    box->show();
  }
  order_ = std::move(order);
}

void DeviceSection::toggle(const std::string& key, DeviceRight right, bool on) {
  if (!services_.server) return;
  auto& server = *services_.server;
  // The grant as stored now, with the one right changed.
  const auto& grants = server.devicePermissions();
  const auto found = grants.find(key);
  // A device with no stored grant starts from the standard permissions. The value is copied before
  // setRights() is called, so it doesn't depend on the server's map staying unchanged.
  const DevicePermissions current = found == grants.end() ? DevicePermissions::standard() : found->second;
  problem_(OptionTexts::settingNotSaved, !server.setRights(current.with(right, on), key));
  // The menu item has already flipped its check mark by itself. Rereading the server puts it back
  // if the change was not stored.
  refresh();
}

void DeviceSection::chooseFiles() {
  // While picker_ is set, a second request opens no other dialog.
  if (!services_.server || picker_) return;
  const auto title = filePickerTitle(services_.server->clientName());
  auto* dialog = new QFileDialog(window(), QString::fromStdString(title));
  dialog->setFileMode(QFileDialog::ExistingFiles);
  // The user's own files, not the folder the host happened to be started in.
  dialog->setDirectory(QDir::homePath());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The files are meant for the device connected now; remembered so a later device gets none.
  const auto sessionAtOpening = services_.server->activeSessionID();
  connect(dialog, &QFileDialog::filesSelected, this,
          [this, sessionAtOpening](const QStringList& files) { sendChosen(sessionAtOpening, files); });
  picker_ = dialog;
  // Returns at once; the chosen files arrive later through filesSelected, and a cancelled dialog
  // sends nothing.
  dialog->open();
  dialog->raise();
  dialog->activateWindow();
}

void DeviceSection::sendChosen(const std::optional<std::string>& sessionAtOpening, const QStringList& files) {
  if (!services_.server) return;
  auto& server = *services_.server;
  // The completion can run after the host has shut down, so it holds the server weakly and does
  // not keep it alive. It doesn't capture this section either.
  const std::weak_ptr<HostServer> weak(services_.server);
  for (const auto& file : files) {
    // Checked anew for each file: if the session ends after the second of five, the other three
    // are reported as having no device. With no session at opening, every file is reported that
    // way, even if a device has connected since.
    if (sessionAtOpening && server.activeSessionID() == sessionAtOpening) {
      // The completion runs on the session's queue; the server takes the text to the main thread.
      services_.sendFile(*sessionAtOpening, file.toStdString(), [weak](std::optional<std::string> problem) {
        if (auto s = weak.lock()) s->reportFileProblem(std::move(problem));
      });
    } else {
      server.reportFileProblem(std::string(DeviceTexts::noDevice));
    }
  }
}

// Follows the order of the last refresh(), which left a row for each key in order_, so at() finds
// them all. The pointers lead into entries_ and go stale when a refresh removes that device.
std::vector<const DeviceSection::Entry*> DeviceSection::entries() const {
  std::vector<const Entry*> shown;
  for (const auto& key : order_) shown.push_back(&entries_.at(key));
  return shown;
}

const DeviceSection::Entry* DeviceSection::entry(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace qs
