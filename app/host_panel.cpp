/*
 * Shows the host's state in one fixed-width column and takes the user's settings back. The widgets
 * are made once in build(); afterwards refresh() takes a snapshot of the server, turns it into a
 * list of items, and apply() fills, shows or hides the widgets to match and ends by fitting the
 * height. Input goes the other way: edits are stored as they are typed, while the relay is applied
 * on Return or a change of the TLS box. A message of the panel's own, kept in problem_, stands in
 * for the server's last error until it is withdrawn or the server's error changes. The rest
 * decides where the window appears, when it hides and which widget holds the focus.
 */
#include "app/host_panel.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QScreen>
#include <QSignalBlocker>

#include "app/device_section.h"
#include "app/files_section.h"
#include "app/options_section.h"
#include "app/panel_style.h"
#include "app/relay_key_line.h"
#include "app/symbol_icon.h"
#include "host/server/host_server.h"

namespace qs {

namespace {

constexpr int rowSymbolSize = PanelStyle::rowSymbolSize;
constexpr int headerSymbolSize = 30;
constexpr int remoteSpacing = 4;
constexpr int streamSpacing = 2;
constexpr int noticeSpacing = 4;
// How long after an automatic hide a click on the tray icon still counts as the click that caused
// it; see toggleAt().
constexpr qint64 reopenGuardMs = 400;

using PanelStyle::caption2Scale;
using PanelStyle::calloutScale;
using PanelStyle::captionScale;
using PanelStyle::plainLabel;
using PanelStyle::qtext;
using PanelStyle::scaleFont;
using PanelStyle::setTextColor;
using PanelStyle::toneColor;

}  // namespace

// The widgets must exist before the stored values go in, and refresh() comes last because it fills
// all of them. Putting the values in with setText() and setChecked() emits neither textEdited nor
// clicked, so start-up writes nothing back to the stores and does not apply the relay.
HostPanel::HostPanel(Services services, const std::string& relayKey, QWidget* parent)
    : QWidget(parent), services_(std::move(services).withDefaults()) {
  setWindowTitle(windowTitle);
  // Without a tray the panel is an ordinary window that the window manager handles; with one it is
  // a frameless tool window kept above the others.
  if (services_.asWindow) {
    setWindowFlags(Qt::Window);
  } else {
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  }
  // The panel's owner deletes it (HostApp holds it in a unique_ptr), so Qt must not delete it on a
  // close as well.
  setAttribute(Qt::WA_DeleteOnClose, false);
  build();
  keyField_->setText(QString::fromStdString(relayKey));
  if (services_.defaults) {
    // The server address and the TLS choice come from the preferences, the key from the caller. A
    // value that is missing or of another type leaves its control as built.
    if (auto value = services_.defaults->object(relayServerKey); value && value->asText()) {
      serverField_->setText(QString::fromStdString(*value->asText()));
    }
    if (auto value = services_.defaults->object(relayTLSKey); value && value->asBoolean()) {
      tlsBox_->setChecked(*value->asBoolean());
    }
  }
  refresh();
}

HostPanel::~HostPanel() = default;

// Makes the widgets of one row but adds the row to no layout: the caller does that, and so decides
// its place. A detail line starts hidden until fillRow() has a text for it; a row that will take
// permission items must be made with one, since fillRow() writes to it unchecked.
HostPanel::Row HostPanel::makeRow(bool withButton, bool wrap, bool withDetail) {
  Row row;
  row.widget = new QWidget(this);
  auto* layout = new QHBoxLayout(row.widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  row.symbol = new QLabel(row.widget);
  row.symbol->setFixedSize(rowSymbolSize, rowSymbolSize);
  // When the text can take several lines the symbol stays level with the first one instead of
  // moving to the middle.
  layout->addWidget(row.symbol, 0, wrap || withDetail ? Qt::AlignTop : Qt::AlignVCenter);
  row.text = plainLabel(row.widget, wrap);
  if (withDetail) {
    // The detail wraps below the text.
    auto* column = new QVBoxLayout();
    column->setSpacing(2);
    column->addWidget(row.text);
    row.detail = plainLabel(row.widget, true);
    scaleFont(row.detail, captionScale);
    setTextColor(row.detail, toneColor(PanelTone::secondary, *this));
    row.detail->hide();
    column->addWidget(row.detail);
    layout->addLayout(column, 1);
  } else {
    layout->addWidget(row.text, 1);
  }
  if (withButton) {
    row.button = new QPushButton(row.widget);
    row.button->setAutoDefault(false);
    layout->addWidget(row.button, 0, withDetail ? Qt::AlignTop : Qt::Alignment());
  }
  return row;
}

QWidget* HostPanel::makeDivider() {
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  dividers_.push_back(line);
  return line;
}

// The order of the addWidget() calls here is the order on screen: apply() later only shows and
// hides these rows, and moves nothing but the notices inside their own box. The slots are added as
// empty, hidden holders at their places, and the sections that fill them are made at the end.
void HostPanel::build() {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(margin, margin, margin, margin);
  layout_->setSpacing(spacing);

  // 1. Header.
  header_.widget = new QWidget(this);
  {
    auto* row = new QHBoxLayout(header_.widget);
    row->setContentsMargins(0, 0, 0, 0);
    header_.symbol = new QLabel(header_.widget);
    header_.symbol->setFixedSize(headerSymbolSize, headerSymbolSize);
    header_.symbol->setPixmap(symbolPixmap("rectangle.on.rectangle.angled", toneColor(PanelTone::primary, *this),
                                           headerSymbolSize));
    row->addWidget(header_.symbol);
    auto* column = new QVBoxLayout();
    column->setSpacing(2);
    header_.text = plainLabel(header_.widget, false);
    auto bold = header_.text->font();
    bold.setBold(true);
    header_.text->setFont(bold);
    header_.detail = plainLabel(header_.widget, true);
    scaleFont(header_.detail, captionScale);
    setTextColor(header_.detail, toneColor(PanelTone::secondary, *this));
    column->addWidget(header_.text);
    column->addWidget(header_.detail);
    row->addLayout(column, 1);
  }
  layout_->addWidget(header_.widget);

  // 2–5.
  encryption_ = makeRow(false, true);
  scaleFont(encryption_.widget, captionScale);
  layout_->addWidget(encryption_.widget);
  stream_.widget = new QWidget(this);
  {
    auto* column = new QVBoxLayout(stream_.widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(streamSpacing);
    stream_.text = plainLabel(stream_.widget, true);
    scaleFont(stream_.text, captionScale);
    stream_.detail = plainLabel(stream_.widget, true);
    // Digits of one width, so the statistics do not jitter as they change.
    auto mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The size is derived from the application's font because the system's fixed font may come
    // with a different one.
    mono.setPointSizeF(QApplication::font().pointSizeF() * captionScale);
    stream_.detail->setFont(mono);
    setTextColor(stream_.detail, toneColor(PanelTone::secondary, *this));
    column->addWidget(stream_.text);
    column->addWidget(stream_.detail);
  }
  layout_->addWidget(stream_.widget);
  // Two separate rows, so that a screen-lock problem and another problem can be shown at the same
  // time; apply() tells them apart by the item's name.
  for (Row* row : {&problemRow_, &lockProblemRow_}) {
    *row = makeRow(false, true);
    scaleFont(row->widget, captionScale);
    layout_->addWidget(row->widget);
  }
  privacy_ = makeRow(false, true);
  scaleFont(privacy_.widget, captionScale);
  layout_->addWidget(privacy_.widget);

  // 6–9.
  layout_->addWidget(makeDivider());
  screenRow_ = makeRow(false, false, true);
  scaleFont(screenRow_.text, calloutScale);
  layout_->addWidget(screenRow_.widget);
  accessibilityRow_ = makeRow(true, false, true);
  scaleFont(accessibilityRow_.text, calloutScale);
  grantButton_ = accessibilityRow_.button;
  grantButton_->setText(qtext(PanelTexts::grant));
  connect(grantButton_, &QPushButton::clicked, this, [this] {
    // The person's own request: desktop accessibility is switched on; no settings window opens.
    services_.grantAccessibility();
    // Reads the flags again at once, so the row need not wait for the panel's next appearance to
    // follow the grant.
    if (services_.server) services_.server->refreshPermissionFlags();
  });
  layout_->addWidget(accessibilityRow_.widget);
  layout_->addWidget(makeDivider());

  // 10–12.
  remote_ = buildRemoteAccess();
  layout_->addWidget(remote_);
  // A section fills its slot when it has something to show.
  const auto addSlot = [this](int number) {
    // The number is the key by which apply() finds the holder again, so it must match the slot
    // number in the panel's items.
    auto* holder = new QWidget(this);
    auto* holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    holder->hide();
    slots_[number] = holder;
    layout_->addWidget(holder);
  };
  for (int number : {PanelSlot::pairedDevices, PanelSlot::files}) addSlot(number);
  layout_->addWidget(makeDivider());

  // 14.
  noticesBox_ = new QWidget(this);
  {
    auto* column = new QVBoxLayout(noticesBox_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
  }
  layout_->addWidget(noticesBox_);

  // 15–22.
  for (int number = PanelSlot::lockOnEnd; number <= PanelSlot::footer; ++number) addSlot(number);
  // How the sections report trouble through the panel's one problem row. Withdrawing passes the
  // text along, so a section can take back only its own message and not one that has replaced it
  // since.
  const auto problem = [this](std::string_view text, bool shown) {
    if (shown) {
      setProblem(std::string(text));
    } else {
      withdrawProblem(text);
    }
  };
  // The holders must have been added by now: slots_[number] on a missing number would insert a
  // null pointer, and the layout() call would go through it.
  devices_ = new DeviceSection(services_, problem, this);
  slots_[PanelSlot::pairedDevices]->layout()->addWidget(devices_);
  files_ = new FilesSection(services_, this);
  slots_[PanelSlot::files]->layout()->addWidget(files_);
  options_ = new OptionsSection(services_, problem, this);
  // The options are one object whose widgets are spread over several slots, unlike the two
  // sections above, which fill one slot each. The bounds must be the same as in the loop that
  // added these holders.
  for (int number = PanelSlot::lockOnEnd; number <= PanelSlot::footer; ++number) {
    slots_[number]->layout()->addWidget(options_->slotWidget(number));
  }
  // The width never follows the content; fitHeight() relies on this when it asks how tall the rows
  // are at panelWidth.
  setFixedWidth(panelWidth);
}

// Builds the relay fields and connects them. The handlers listen to textEdited and clicked, which
// report the person's actions and not changes made by code, so the constructor and apply() can set
// the controls without triggering a save.
QWidget* HostPanel::buildRemoteAccess() {
  auto* box = new QWidget(this);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(remoteSpacing);

  auto* title = plainLabel(box, false);
  title->setText(remoteAccessTitle);
  scaleFont(title, captionScale);
  setTextColor(title, toneColor(PanelTone::secondary, *this));
  column->addWidget(title);

  auto* fields = new QHBoxLayout();
  serverField_ = new QLineEdit(box);
  serverField_->setPlaceholderText(serverPlaceholder);
  keyField_ = new QLineEdit(box);
  keyField_->setPlaceholderText(keyPlaceholder);
  keyField_->setEchoMode(QLineEdit::Password);
  keyField_->setFixedWidth(keyFieldWidth);
  fields->addWidget(serverField_, 1);
  fields->addWidget(keyField_);
  column->addLayout(fields);

  tlsBox_ = new QCheckBox(tlsTitle, box);
  scaleFont(tlsBox_, captionScale);
  column->addWidget(tlsBox_);
  shareBox_ = new QCheckBox(shareTitle, box);
  scaleFont(shareBox_, captionScale);
  shareBox_->setToolTip(shareHelp);
  column->addWidget(shareBox_);

  relayStatus_ = plainLabel(box, true);
  scaleFont(relayStatus_, caption2Scale);
  setTextColor(relayStatus_, toneColor(PanelTone::secondary, *this));
  column->addWidget(relayStatus_);
  keyLine_ = plainLabel(box, true);
  scaleFont(keyLine_, caption2Scale);
  column->addWidget(keyLine_);

  // Each keystroke is stored, but the relay in use stays as it is until Return, so a half-typed
  // address is not tried.
  connect(serverField_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (services_.defaults) services_.defaults->set(relayServerKey, PreferenceValue::text(text.toStdString()));
  });
  connect(serverField_, &QLineEdit::returnPressed, this, [this] { applyRelayNow(); });
  connect(keyField_, &QLineEdit::textEdited, this, [this](const QString& text) { keyEdited(text); });
  connect(keyField_, &QLineEdit::returnPressed, this, [this] { applyRelayNow(); });
  // A change of the box applies at once, and with it whatever the server and key fields hold, even
  // edits not yet confirmed with Return.
  connect(tlsBox_, &QCheckBox::clicked, this, [this](bool on) {
    if (services_.defaults) services_.defaults->set(relayTLSKey, PreferenceValue::boolean(on));
    applyRelayNow();
  });
  // Only the server is told; apply() sets the box again from what the server reports.
  connect(shareBox_, &QCheckBox::clicked, this, [this](bool on) {
    if (services_.server) services_.server->setShareRelay(on);
  });
  return box;
}

// Runs on each edit of the key. The hint and the height are brought up to date first, since they
// are wanted even when there is no secret store to save to.
void HostPanel::keyEdited(const QString& text) {
  updateKeyLine();
  // A token's line may take another line than the hint did.
  fitHeight();
  if (!services_.secrets) return;
  // A key that silently failed to save would be gone after the next start: say so.
  const bool saved = services_.secrets->set(SecretStore::relayKey, text.toStdString());
  if (!saved) {
    setProblem(std::string(keyNotSavedText));
  } else {
    withdrawProblem(keyNotSavedText);
  }
}

// Takes the values from the controls and not from the stores, so a key that could not be saved
// still works for this run.
void HostPanel::applyRelayNow() {
  services_.applyRelay(serverField_->text().toStdString(), keyField_->text().toStdString(), tlsBox_->isChecked());
}

// The result depends on the current time as well as on the key, which is why apply() calls this on
// each refresh: a key can expire without being edited.
void HostPanel::updateKeyLine() {
  const auto line = RelayKeyLine::of(keyField_->text().toStdString(), services_.nowSeconds(), services_.locale,
                                     services_.zone);
  keyLine_->setText(QString::fromStdString(line.text));
  setTextColor(keyLine_, toneColor(line.expired ? PanelTone::red : PanelTone::secondary, *this));
  keyLine_->setProperty("expired", line.expired);
}

// Makes the notice for one untrusted group, with its button below the text. It is not placed in
// the box's layout here; apply() inserts it at its position in the server's order. It has no
// detail line.
HostPanel::Row HostPanel::makeNotice(const std::string& name) {
  Row notice;
  notice.widget = new QWidget(noticesBox_);
  auto* column = new QVBoxLayout(notice.widget);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(noticeSpacing);
  auto* line = new QWidget(notice.widget);
  auto* lineLayout = new QHBoxLayout(line);
  lineLayout->setContentsMargins(0, 0, 0, 0);
  lineLayout->setSpacing(6);
  notice.symbol = new QLabel(line);
  notice.symbol->setFixedSize(rowSymbolSize, rowSymbolSize);
  lineLayout->addWidget(notice.symbol, 0, Qt::AlignTop);
  notice.text = plainLabel(line, true);
  scaleFont(notice.text, captionScale);
  lineLayout->addWidget(notice.text, 1);
  column->addWidget(line);
  notice.button = new QPushButton(notice.widget);
  notice.button->setAutoDefault(false);
  scaleFont(notice.button, captionScale);
  column->addWidget(notice.button, 0, Qt::AlignLeft);
  // The name is captured by copy: the caller's string belongs to an item list that the next
  // refresh replaces, while the button lives on.
  connect(notice.button, &QPushButton::clicked, this, [this, name] {
    if (services_.server) services_.server->resetUntrustedGroup(name);
  });
  return notice;
}

// Rows are reused from one refresh to the next, so what an earlier item set has to be overwritten
// or hidden here. For permissions and untrusted stores only the symbol carries the tone and the
// text keeps its normal colour; for the other kinds both are coloured.
void HostPanel::fillRow(Row& row, const PanelItem& item) {
  const auto color = toneColor(item.tone, *this);
  if (row.symbol && !item.symbol.empty()) {
    row.symbol->setPixmap(symbolPixmap(item.symbol, color, rowSymbolSize));
    row.symbol->setProperty("symbol", QString::fromStdString(item.symbol));
  }
  row.text->setText(QString::fromStdString(item.text));
  if (item.kind != PanelItem::Kind::permission && item.kind != PanelItem::Kind::untrustedStore) {
    setTextColor(row.text, color);
  }
  if (item.kind == PanelItem::Kind::permission) {
    // The symbol tells the state by picture and colour only, so a screen reader gets it in words.
    row.symbol->setAccessibleName(qtext(item.tone == PanelTone::green ? PanelTexts::granted : PanelTexts::notGranted));
    row.detail->setText(QString::fromStdString(item.detail.value_or("")));
    row.detail->setVisible(item.detail.has_value());
  }
  if (row.button) {
    row.button->setVisible(item.button.has_value());
    if (item.button) row.button->setText(QString::fromStdString(*item.button));
  }
}

// Brings the whole panel in line with the server; without a server it does nothing. It can be
// called at any time and as often as needed, since it starts from a fresh snapshot.
void HostPanel::refresh() {
  if (!services_.server) return;
  auto snapshot = PanelSnapshot::of(*services_.server);
  snapshot.waylandSession = services_.waylandSession();
  // The panel's own message holds only while the server's error is the one noted when the message
  // was set. Set while the server had no error, it gives way as soon as the server reports one,
  // and that error is then shown.
  if (problem_ && problem_->serverError != snapshot.lastError) problem_.reset();
  if (problem_) snapshot.lastError = problem_->text;
  items_ = panelItems(snapshot);
  apply(items_);
  const bool deviceShown = snapshot.clientName.has_value();
  // Acts on the change from no device to a device, so a window the person hides during a
  // connection is not brought back by the next refresh. The show() in bringBack() runs
  // showEvent(), which calls refresh() again before deviceShown_ is set; that inner call finds the
  // window visible and goes no further.
  if (deviceShown && !deviceShown_ && services_.asWindow) bringBack();
  deviceShown_ = deviceShown;
}

// Spreads the items over the widgets. A kind that is absent from the list leaves its flag false,
// and its row is hidden below. Later steps depend on earlier ones: the sections refresh before the
// height is measured, and fitHeight() comes last.
void HostPanel::apply(const std::vector<PanelItem>& items) {
  using Kind = PanelItem::Kind;
  bool showEncryption = false, showStream = false, showProblem = false, showLockProblem = false, showPrivacy = false;
  std::map<int, bool> slotShown;
  std::vector<std::string> names;
  for (const auto& item : items) {
    switch (item.kind) {
      case Kind::header:
        header_.text->setText(QString::fromStdString(item.text));
        header_.detail->setText(QString::fromStdString(item.detail.value_or("")));
        break;
      case Kind::encryption:
        fillRow(encryption_, item);
        showEncryption = true;
        break;
      case Kind::stream:
        stream_.text->setText(QString::fromStdString(item.text));
        stream_.detail->setText(QString::fromStdString(item.detail.value_or("")));
        stream_.detail->setVisible(item.detail.has_value());
        showStream = true;
        break;
      case Kind::problem:
        if (item.name == PanelTexts::screenLockProblem) {
          fillRow(lockProblemRow_, item);
          showLockProblem = true;
        } else {
          fillRow(problemRow_, item);
          showProblem = true;
        }
        break;
      case Kind::privacy:
        fillRow(privacy_, item);
        showPrivacy = true;
        break;
      case Kind::permission:
        fillRow(item.name == PanelTexts::screenRecording ? screenRow_ : accessibilityRow_, item);
        break;
      case Kind::untrustedStore: {
        // Notices are kept by name between refreshes, so one that stays keeps its widgets; only a
        // new name makes new ones. The names are collected in list order for the arranging below.
        auto it = notices_.find(item.name);
        if (it == notices_.end()) {
          it = notices_.emplace(item.name, makeNotice(item.name)).first;
        }
        fillRow(it->second, item);
        names.push_back(item.name);
        break;
      }
      case Kind::slot:
        slotShown[item.slot] = true;
        break;
      case Kind::divider:
      case Kind::remoteAccess:
        break;
    }
  }
  encryption_.widget->setVisible(showEncryption);
  stream_.widget->setVisible(showStream);
  problemRow_.widget->setVisible(showProblem);
  lockProblemRow_.widget->setVisible(showLockProblem);
  privacy_.widget->setVisible(showPrivacy);

  // Notices in the server's order; a notice whose name is gone is removed (out of the layout at once,
  // so the height fitted below no longer counts it).
  auto* noticeLayout = static_cast<QVBoxLayout*>(noticesBox_->layout());
  for (auto it = notices_.begin(); it != notices_.end();) {
    if (std::find(names.begin(), names.end(), it->first) == names.end()) {
      noticeLayout->removeWidget(it->second.widget);
      it->second.widget->hide();
      // Deleted later from the event loop and not here, so that a notice can go even while its own
      // button's click is still being handled.
      it->second.widget->deleteLater();
      it = notices_.erase(it);
    } else {
      ++it;
    }
  }
  // Puts the notices in order, moving only those out of place. With B wanted before A and the
  // layout holding A, B: at index 0, B is found at 1 and moved to the front; at index 1, A is
  // already right. A new notice has index -1 and is simply inserted. Stale notices must be gone
  // before this, or the positions would not match.
  for (std::size_t index = 0; index < names.size(); ++index) {
    auto* widget = notices_.at(names[index]).widget;
    if (noticeLayout->indexOf(widget) != static_cast<int>(index)) {
      noticeLayout->removeWidget(widget);
      noticeLayout->insertWidget(static_cast<int>(index), widget);
    }
    widget->show();
  }
  noticesBox_->setVisible(!names.empty());

  devices_->refresh();
  files_->refresh();
  options_->refresh();
  for (auto& [number, holder] : slots_) {
    // A slot needs both an item that names it and something in its holder; a number the items did
    // not mention reads as false from the map.
    holder->setVisible(slotShown[number] && holder->layout()->count() > 0);
  }

  {
    // Set by the server, not by the person: no clicked() follows.
    const QSignalBlocker block(shareBox_);
    shareBox_->setChecked(services_.server->shareRelay());
  }
  relayStatus_->setText(QString::fromStdString(services_.server->relayStatus()));
  updateKeyLine();
  fitHeight();
}

// Sets the window's height to what the visible rows need, so it grows and shrinks with them. Call
// it after any change that can alter the number of lines.
void HostPanel::fitHeight() {
  // A section's own layout hears of its widgets' changes (a line that wraps, a row that goes) by a
  // posted request; until that runs, the panel's layout reads the section's old height.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  layout_->invalidate();
  layout_->activate();
  // Wrapped labels make the height depend on the width, so the layout is asked for the height at
  // the panel's width; the plain size hint serves only when no row wraps.
  const int height = layout_->hasHeightForWidth() ? layout_->totalHeightForWidth(panelWidth)
                                                  : layout_->totalSizeHint().height();
  setFixedHeight(height);
}

// Takes a message back only while it is still the one shown. A key that saves correctly, for
// example, does not remove a message a section has set in the meantime.
void HostPanel::withdrawProblem(std::string_view text) {
  if (problem_ && problem_->text == text) setProblem(std::nullopt);
}

// Only one own message is kept, and a new one replaces the last. The server's current error is
// stored beside it for refresh() to compare with. Without a server nothing is kept.
void HostPanel::setProblem(std::optional<std::string> text) {
  if (!services_.server) return;
  if (text) {
    problem_ = OwnProblem{std::move(*text), services_.server->lastError()};
  } else {
    problem_.reset();
  }
  refresh();
}

// Replaces what a slot holds. An unknown number is ignored, and a null content empties the slot,
// which refresh() then hides. The content must not be the widget already there, since the old one
// is scheduled for deletion.
void HostPanel::setSlotContent(int slot, QWidget* content) {
  auto it = slots_.find(slot);
  if (it == slots_.end()) return;
  auto* holderLayout = it->second->layout();
  while (auto* old = holderLayout->takeAt(0)) {
    if (auto* widget = old->widget()) widget->deleteLater();
    // takeAt() hands over the layout item but not the widget in it, so the two are disposed of
    // separately.
    delete old;
  }
  if (content) holderLayout->addWidget(content);
  refresh();
}

// Null when no notice with this name is present.
QPushButton* HostPanel::untrustedButton(const std::string& name) const {
  auto it = notices_.find(name);
  return it == notices_.end() ? nullptr : it->second.button;
}

// The visible parts from top to bottom, with each notice listed by itself in place of the box
// around them. It asks isHidden() and not isVisible(), so the answer is also right while the panel
// itself is not on screen.
std::vector<QWidget*> HostPanel::shownWidgets() const {
  std::vector<QWidget*> shown;
  for (int index = 0; index < layout_->count(); ++index) {
    auto* widget = layout_->itemAt(index)->widget();
    if (!widget || widget->isHidden()) continue;
    if (widget == noticesBox_) {
      auto* column = noticesBox_->layout();
      for (int n = 0; n < column->count(); ++n) {
        if (auto* notice = column->itemAt(n)->widget(); notice && !notice->isHidden()) shown.push_back(notice);
      }
      continue;
    }
    shown.push_back(widget);
  }
  return shown;
}

// Places the panel by the tray icon, or in the top right corner when the icon's position is not
// known. An icon whose centre lies on no screen falls back to the primary one; with no screen at
// all the panel stays where it is.
void HostPanel::placeAt(const QRect& trayGeometry) {
  auto* screen = trayGeometry.isEmpty() ? QGuiApplication::primaryScreen()
                                        : QGuiApplication::screenAt(trayGeometry.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const QSize size = this->size();
  QPoint at;
  if (trayGeometry.isEmpty()) {
    // QRect::right() is the last column inside the area, hence the + 1: on an area from 0 to 1919,
    // a panel 300 wide starts at 1620 and ends at 1919.
    at = QPoint(area.right() - size.width() + 1, area.top());
  } else {
    at.setX(trayGeometry.center().x() - size.width() / 2);
    // Below an icon in the upper half of the screen, above one in the lower half.
    at.setY(trayGeometry.center().y() < area.center().y() ? trayGeometry.bottom() + 1
                                                          : trayGeometry.top() - size.height());
  }
  // Keeps the panel within the area. The inner max() stops the upper limit from falling below the
  // lower one, which std::clamp does not allow: with an area from 0 to 1079 and a height of 1200
  // the limit would be -120, is raised to 0, and the panel's top stays in view.
  at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - size.width() + 1)));
  at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - size.height() + 1)));
  move(at);
}

// Shows the panel and brings it to the front, also when it is already open. As an ordinary window
// it is not moved, so it stays where the person or the window manager put it.
void HostPanel::showAt(const QRect& trayGeometry) {
  if (!services_.asWindow) placeAt(trayGeometry);
  if (isMinimized()) {
    showNormal();
  } else {
    show();
  }
  raise();
  activateWindow();
}

// Makes the window visible again when a device connects; refresh() calls it only in window mode. A
// minimised window is restored, and one already visible is left alone.
void HostPanel::bringBack() {
  if (isMinimized()) {
    showNormal();
    return;
  }
  if (isVisible()) return;
  // The person may be typing elsewhere: the window shows without taking the focus.
  setAttribute(Qt::WA_ShowWithoutActivating, true);
  show();
  // Reset at once, so that a later showAt() takes the focus as usual.
  setAttribute(Qt::WA_ShowWithoutActivating, false);
}

void HostPanel::askForAccessibility(const QRect& trayGeometry) { showAt(trayGeometry); }

// Only the automatic hide in event() starts the timer. A click 150 ms after it does nothing, while
// one 400 ms or more after it opens the panel.
void HostPanel::toggleAt(const QRect& trayGeometry) {
  // A click on the tray icon first takes the focus from the open panel, which hides it; the click
  // itself then means "close", not "open again".
  if (!isVisible() && autoHidden_.isValid() && autoHidden_.elapsed() < reopenGuardMs) return;
  if (isVisible()) {
    hide();
  } else {
    showAt(trayGeometry);
  }
}

void HostPanel::showEvent(QShowEvent* event) {
  // The activation that follows gives the focus back to the panel itself, not to the first field,
  // where Qt would put it.
  setFocus(Qt::OtherFocusReason);
  // Each appearance reads the permissions and settings afresh (a permission granted meanwhile shows).
  if (services_.server) {
    services_.server->refreshPermissionFlags();
    services_.server->reloadSettings();
  }
  // After the two calls above, so that the snapshot is taken once the server has been asked to
  // read its values again.
  refresh();
  QWidget::showEvent(event);
}

// Hides the tray panel when another window takes over, unless a menu or dialog of this application
// is open or keepOpen asks for it to stay. The test for isVisible() matters: a deactivation that
// arrives after toggleAt() has hidden the panel must not start the timer, or the next click on the
// icon would be swallowed.
bool HostPanel::event(QEvent* event) {
  if (event->type() == QEvent::WindowDeactivate && !services_.asWindow && isVisible()) {
    const bool ownOpen = QApplication::activePopupWidget() != nullptr || QApplication::activeModalWidget() != nullptr;
    const bool keep = ownOpen || (services_.keepOpen && services_.keepOpen());
    if (!keep) {
      hide();
      autoHidden_.start();
    }
  }
  return QWidget::event(event);
}

// Also reached through Escape. A hidden window returns through showAt(), or through bringBack()
// when a device connects.
void HostPanel::closeEvent(QCloseEvent* event) {
  // Closing only hides: the host keeps running and the panel comes back. Without a tray the window
  // is the only trace of a device in control, so then it stays, minimised.
  event->ignore();
  if (services_.asWindow && services_.server && services_.server->clientName()) {
    showMinimized();
  } else {
    hide();
  }
}

void HostPanel::keyPressEvent(QKeyEvent* event) {
  // Goes through close() and not hide(), so that closeEvent() decides: a window with a device
  // connected is minimised instead of vanishing.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool HostPanel::focusNextPrevChild(bool next) {
  // Qt moves the focus on by this call when the focused widget hides; the next one in the chain
  // may be the relay server field, which takes it with its text selected.
  auto* focused = QApplication::focusWidget();
  // isVisibleTo(this) ignores whether the panel itself is shown, so this catches just a widget
  // hidden within the panel. The panel then takes the focus itself, and true tells Qt that the
  // move is done; ordinary Tab steps go on to the base class.
  if (focused && focused != this && isAncestorOf(focused) && !focused->isVisibleTo(this)) {
    setFocus(Qt::OtherFocusReason);
    return true;
  }
  return QWidget::focusNextPrevChild(next);
}

}  // namespace qs
