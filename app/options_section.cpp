/*
 * Builds the panel's option controls once, hands each out by slot number, and carries a person's
 * click through to the stored settings, the server, the login item or the session. The constructor
 * wires each control to a handler but gives the boxes and the idle list no state, so refresh() has
 * to run before they show anything real. The handlers that change a setting end in refresh(),
 * which reads the values back instead of trusting what the click left on screen. Failures reach
 * the panel through the problem sink.
 */
#include "app/options_section.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QSignalBlocker>

#include "app/panel_items.h"
#include "app/panel_style.h"
#include "kit/wire/wire.h"
#include "host/server/host_server.h"

namespace qs {

namespace {

using PanelStyle::qtext;

// The new value as setProtectedFlag() reports it to the server, which takes text and not a bool.
constexpr std::string_view onText = "on";
constexpr std::string_view offText = "off";

}  // namespace

// Callbacks and the server are looked up in services_ when a control is used, so they may be null
// here; only the identity is read during construction. No widget is laid out in the panel here:
// the rows arrange their own children, and the panel fetches the rest through slotWidget().
OptionsSection::OptionsSection(const PanelServices& services, ProblemSink problem, QWidget* parent)
    : QObject(parent), services_(services), problem_(std::move(problem)), parent_(parent) {
  lockOnEnd_ = makeOptionBox(OptionTexts::lockOnEnd, {},
                             Option{SecuritySettings::lockOnEndKey,
                                    [](const SecuritySettings& s) { return s.lockOnEnd(); },
                                    [](const SecuritySettings& s, bool on) { return s.setLockOnEnd(on); }});
  // The stored value is read through HardenedSetting from the same defaults, while the write goes
  // through SecuritySettings like the other two options.
  requireHardened_ = makeOptionBox(
      OptionTexts::requireHardened, OptionTexts::requireHardenedHelp,
      Option{SecuritySettings::requireHardenedKey,
             [](const SecuritySettings& s) { return HardenedSetting::isRequired(s.defaults()); },
             [](const SecuritySettings& s, bool on) { return s.setRequireHardened(on); }});
  confirmConnections_ =
      makeOptionBox(OptionTexts::confirmConnections, OptionTexts::confirmConnectionsHelp,
                    Option{SecuritySettings::confirmConnectionsKey,
                           [](const SecuritySettings& s) { return s.confirmConnections(); },
                           [](const SecuritySettings& s, bool on) { return s.setConfirmConnections(on); }});

  idleRow_ = new QWidget(parent);
  {
    auto* row = new QHBoxLayout(idleRow_);
    row->setContentsMargins(0, 0, 0, 0);
    auto* title = PanelStyle::plainLabel(idleRow_, false);
    title->setText(qtext(OptionTexts::idleTitle));
    PanelStyle::scaleFont(title, PanelStyle::calloutScale);
    row->addWidget(title);
    idle_ = new QComboBox(idleRow_);
    PanelStyle::scaleFont(idle_, PanelStyle::calloutScale);
    // The minutes travel as item data, so idleChosen() and refresh() work with values and not
    // positions; the choices can be reordered without touching either.
    for (const auto& choice : idleChoices()) idle_->addItem(QString::fromStdString(choice.label), choice.minutes);
    row->addWidget(idle_, 1);
    // Set on the row, so it also appears over the title and the list, which have no tooltip of
    // their own.
    idleRow_->setToolTip(qtext(OptionTexts::idleHelp));
    connect(idle_, &QComboBox::activated, this, [this](int index) { idleChosen(index); });
  }

  logRow_ = new QWidget(parent);
  {
    auto* row = new QHBoxLayout(logRow_);
    row->setContentsMargins(0, 0, 0, 0);
    accessLog_ = new QPushButton(qtext(OptionTexts::accessLog), logRow_);
    accessLog_->setAutoDefault(false);
    // Its own size whether or not the warning beside it takes the rest of the row.
    accessLog_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(accessLog_, &QPushButton::clicked, this, [this] {
      if (services_.onShowAccessLog) services_.onShowAccessLog();
    });
    row->addWidget(accessLog_, 0, Qt::AlignLeft | Qt::AlignVCenter);
    // Also sets logWarningText_, which refresh() writes to; the pointer is null until this call.
    logWarningRow_ = warningRow(logRow_, logWarningText_);
    row->addWidget(logWarningRow_, 1);
  }

  hardenedRow_ = warningRow(parent, hardenedText_);
  hardenedText_->setText(qtext(OptionTexts::hardenedWarning));

  loginItem_ = new QCheckBox(qtext(OptionTexts::loginItem), parent);
  PanelStyle::scaleFont(loginItem_, PanelStyle::calloutScale);
  connect(loginItem_, &QCheckBox::clicked, this, [this](bool on) { setLoginItem(on); });

  footer_ = new QWidget(parent);
  {
    auto* row = new QHBoxLayout(footer_);
    row->setContentsMargins(0, 0, 0, 0);
    footerID_ = PanelStyle::plainLabel(footer_, false);
    auto mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(parent->font().pointSizeF() * PanelStyle::caption2Scale);
    footerID_->setFont(mono);
    PanelStyle::setTextColor(footerID_, PanelStyle::tertiaryColor(*parent));
    footerID_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The leading :: is needed: inside the class, plain footerID names the accessor that returns
    // the label. Without an identity the label stays empty.
    if (services_.identity) footerID_->setText(QString::fromStdString(::qs::footerID(services_.identity->publicKey())));
    row->addWidget(footerID_);
    row->addStretch(1);
    disconnect_ = new QPushButton(qtext(OptionTexts::disconnect), footer_);
    disconnect_->setAutoDefault(false);
    // Calls this class's disconnect() without arguments, which ends the session; it hides
    // QObject::disconnect here.
    connect(disconnect_, &QPushButton::clicked, this, [this] { disconnect(); });
    row->addWidget(disconnect_);
    quit_ = new QPushButton(qtext(OptionTexts::quit), footer_);
    quit_->setAutoDefault(false);
    connect(quit_, &QPushButton::clicked, this, [this] {
      if (services_.onQuit) services_.onQuit();
    });
    row->addWidget(quit_);
  }
}

QCheckBox* OptionsSection::makeOptionBox(std::string_view title, std::string_view help, Option option) {
  auto* box = new QCheckBox(qtext(title), parent_);
  PanelStyle::scaleFont(box, PanelStyle::calloutScale);
  if (!help.empty()) box->setToolTip(qtext(help));
  // The lambda owns its copy of the option for as long as the connection lasts. The key in it is
  // only a view, so a new option needs a key that lives at least as long, such as a constant.
  connect(box, &QCheckBox::clicked, this, [this, option = std::move(option)](bool on) { setProtectedFlag(on, option); });
  return box;
}

// Returns the row to show or hide and passes its label back through `text`, so the caller can
// change the words later. The colour is taken from the panel, not from the `parent` given.
QWidget* OptionsSection::warningRow(QWidget* parent, QLabel*& text) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  const auto orange = PanelStyle::toneColor(PanelTone::orange, *parent_);
  auto* symbol = new QLabel(row);
  PanelStyle::setSymbol(symbol, "exclamationmark.triangle", orange, PanelStyle::rowSymbolSize);
  layout->addWidget(symbol, 0, Qt::AlignTop);
  text = PanelStyle::plainLabel(row, true);
  PanelStyle::scaleFont(text, PanelStyle::captionScale);
  PanelStyle::setTextColor(text, orange);
  layout->addWidget(text, 1);
  return row;
}

// An unknown slot gives nullptr, so a new slot needs a case here as well as a widget.
QWidget* OptionsSection::slotWidget(int slot) const {
  switch (slot) {
    case PanelSlot::lockOnEnd: return lockOnEnd_;
    case PanelSlot::requireHardened: return requireHardened_;
    case PanelSlot::confirmConnections: return confirmConnections_;
    case PanelSlot::idleLimit: return idleRow_;
    case PanelSlot::accessLog: return logRow_;
    case PanelSlot::hardenedWarning: return hardenedRow_;
    case PanelSlot::loginItem: return loginItem_;
    case PanelSlot::footer: return footer_;
    default: return nullptr;
  }
}

// Without a server nothing is touched, not even the login item.
void OptionsSection::refresh() {
  if (!services_.server) return;
  const auto& server = *services_.server;
  {
    const QSignalBlocker lock(lockOnEnd_), hardened(requireHardened_), confirm(confirmConnections_), idle(idle_),
        login(loginItem_);
    lockOnEnd_->setChecked(server.lockOnEnd());
    requireHardened_->setChecked(server.requireHardened());
    confirmConnections_->setChecked(server.confirmConnections());
    // A limit that is not among the choices gives index -1, which leaves the list with nothing
    // selected instead of showing a wrong limit.
    idle_->setCurrentIndex(idle_->findData(static_cast<int>(server.idleMinutes())));
    // Read at each showing: the entry may change outside the panel.
    loginItem_->setChecked(services_.loginItem && services_.loginItem->isEnabled());
  }
  const auto warning = accessLogWarning(server.accessLogStatus());
  logWarningRow_->setVisible(warning.has_value());
  logWarningText_->setText(QString::fromStdString(warning.value_or("")));
  // The button is there only while the server names a client.
  disconnect_->setVisible(server.clientName().has_value());
}

// The box has already flipped when this runs. For a trusted option stored as off, a click to on
// differs, is written and is reported as "on"; if the write fails, the closing refresh() puts the
// box back to the server's value.
void OptionsSection::setProtectedFlag(bool on, const Option& option) {
  if (!services_.server || !services_.defaults) return;
  auto& server = *services_.server;
  const SecuritySettings settings(services_.defaults);
  // Untrusted settings are written even unchanged: the write signs them again.
  if (on != option.stored(settings) || !settings.isTrusted()) {
    // The write goes to the defaults, not through the server, so either branch must tell the
    // server before refresh() reads from it.
    const bool stored = option.write(settings, on);
    if (stored) {
      server.settingChanged(option.key, on ? onText : offText);
    } else {
      server.reloadSettings();
    }
    // A success withdraws the same text an earlier failure showed.
    problem_(OptionTexts::settingNotSaved, !stored);
  }
  refresh();
}

void OptionsSection::idleChosen(int index) {
  if (!services_.server || index < 0) return;
  const auto minutes = idle_->itemData(index).toInt();
  const auto outcome = services_.server->setIdleMinutes(minutes);
  // Any other outcome leaves the problem line as it is.
  if (outcome == HostServer::SettingWrite::failed || outcome == HostServer::SettingWrite::stored) {
    problem_(OptionTexts::settingNotSaved, outcome == HostServer::SettingWrite::failed);
  }
  refresh();
}

// An empty `failure` means the change was made; otherwise its text follows the prefix in the
// problem line.
void OptionsSection::setLoginItem(bool on) {
  std::optional<std::string> failure;
  if (services_.loginItem) {
    failure = services_.loginItem->setEnabled(on);
  } else {
    failure = "This system has no login items.";
  }
  if (failure) {
    std::string text(OptionTexts::loginItemFailedPrefix);
    text += *failure;
    problem_(text, true);
  }
  // Shows the entry as it now is: a change that failed springs back.
  refresh();
}

// The session may end between the last refresh and the click, so a missing ID or session simply
// means there is nothing left to do. The button itself goes at a later refresh(), once the server
// has no client name.
void OptionsSection::disconnect() {
  if (!services_.server) return;
  const auto id = services_.server->activeSessionID();
  if (!id) return;
  auto session = services_.server->session(*id);
  if (!session) return;
  // The device is told "Disconnected on the computer." with its full stop.
  std::string detail(Wire::endedByHostPrefix);
  detail += ".";
  session->end(std::nullopt, std::move(detail), SessionEndCause::disconnectedHere);
}

}  // namespace qs
