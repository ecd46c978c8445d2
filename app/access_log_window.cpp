/*
 * Builds the window around an access log and routes its work between threads. Calls on the log
 * made by reload(), verify() and exportInto() go through onWorker(), which runs them on the worker
 * executor and brings each result back through the main one. Loaded records land in entries_, from
 * which rowTexts() makes the strings that showEntries() turns into row widgets and fitRows() then
 * sizes. refresh() takes another path: it reads status and retention straight from the server,
 * without the worker. Outcomes of a check or an export become a Message shown below the list, and
 * a check ends with a reload.
 */
#include "app/access_log_window.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "app/elided_label.h"
#include "app/file_manager.h"
#include "app/prompt_parts.h"
#include "app/symbol_icon.h"
#include "kit/accesslog/access_log_record_text.h"
#include "kit/base/text_cleaning.h"
#include "host/server/host_server.h"

namespace qs {

namespace {

constexpr int spacing = 10;
constexpr int padding = 14;
constexpr int leastWidth = 560;
constexpr int leastHeight = 360;
constexpr int symbolSize = 14;
constexpr const char* problemSymbol = "exclamationmark.triangle";
constexpr const char* fineSymbol = "checkmark.seal";

// The QPointer turns null by itself when the widget is destroyed, so show() can tell a deleted
// window from a hidden one.
QPointer<AccessLogWindow>& instance() {
  static QPointer<AccessLogWindow> window;
  return window;
}

QColor orange() { return QColor(0xe0, 0x7a, 0x00); }

QString qText(const std::string& text) { return QString::fromStdString(text); }

// A symbol (the child named "symbol") in front of a wrapping plain-text label, which `label` receives.
QWidget* symbolRow(QLabel*& label, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  auto* icon = new QLabel(row);
  icon->setObjectName("symbol");
  // Top alignment keeps the symbol beside the first line when the text wraps onto several.
  layout->addWidget(icon, 0, Qt::AlignTop);
  label = PromptParts::text(QString(), row);
  label->setWordWrap(true);
  label->setFont(PromptParts::scaled(label->font(), 0.9));
  layout->addWidget(label, 1);
  return row;
}

// Recolours symbol and text together. The label must come from symbolRow(): the icon is found by
// its object name among the children of the label's parent and is used without a null check.
void setSymbolRow(QLabel* label, const char* symbol, const QColor& color) {
  auto* icon = label->parentWidget()->findChild<QLabel*>("symbol");
  icon->setPixmap(symbolPixmap(symbol, color, symbolSize));
  auto palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

// Puts ". " between the parts and one period at the end, so a part must not bring its own: {"a",
// "b"} becomes "a. b.".
std::string joinStatus(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ". ";
    out += part;
  }
  out += '.';
  return out;
}

}  // namespace

// The services count only when this call creates the window; while one exists, hidden or not, the
// argument is dropped and the window keeps its first services. release() has to come first for new
// ones to take effect.
AccessLogWindow* AccessLogWindow::show(Services services) {
  auto& window = instance();
  if (!window) {
    window = new AccessLogWindow(std::move(services));
    // A top-level widget left at exit outlives QApplication and crashes in its destructor.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, window, [] { release(); });
    // The size must be set before the move, because rect() below is read from it. With an
    // available area of 1920 x 1040 at the origin, the centres are (959, 519) and (359, 259),
    // which puts the window at (600, 260).
    window->resize(defaultWidth, defaultHeight);
    if (auto* screen = QGuiApplication::primaryScreen()) {
      window->move(screen->availableGeometry().center() - window->rect().center());
    }
  }
  // Qualified because the static show(Services) hides the inherited QWidget::show().
  window->QWidget::show();
  window->raise();
  window->activateWindow();
  return window;
}

AccessLogWindow* AccessLogWindow::current() { return instance(); }

// Calling this without a window is harmless, since deleting null does nothing. Work still on the
// worker finishes, but its result is dropped in onWorker() because the QPointer there has gone
// null.
void AccessLogWindow::release() {
  auto& window = instance();
  delete window.data();
  window = nullptr;
}

AccessLogWindow::AccessLogWindow(Services services) : services_(std::move(services)) {
  setWindowTitle(titleText);
  setWindowIcon(symbolIcon("rectangle.on.rectangle", palette().color(QPalette::WindowText)));
  setMinimumSize(leastWidth, leastHeight);
  // Filling in the default here lets exportInto() call reveal without testing it.
  if (!services_.reveal) {
    services_.reveal = [](const std::filesystem::path& path) { FileManager::showItem(path.string()); };
  }
  const icu::Locale where =
      services_.locale.empty() ? icu::Locale::getDefault() : icu::Locale(services_.locale.c_str());
  // ICU may return null here; timeText() then falls back to the record's own time string. The
  // format pairs a short date with a medium time, which includes seconds.
  dates_.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kShort, icu::DateFormat::kMedium, where));
  if (dates_ && !services_.zone.empty()) {
    // The formatter takes ownership of the zone object. ICU does not return null for a zone name
    // it doesn't know but a zone that behaves like GMT, so a misspelt name shows times in GMT.
    dates_->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(services_.zone)));
  }
  // build() has to come first: refresh() writes to the status label, the retention box and the
  // path label.
  build();
  refresh();
}

// Defined here rather than in the header, where icu::DateFormat is only forward declared and the
// unique_ptr could not delete it.
AccessLogWindow::~AccessLogWindow() = default;

void AccessLogWindow::build() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(padding, padding, padding, padding);
  layout->setSpacing(spacing);

  auto* intro = PromptParts::text(introText, this);
  intro->setWordWrap(true);
  intro->setFont(PromptParts::scaled(intro->font(), 0.9));
  auto introPalette = intro->palette();
  introPalette.setColor(QPalette::WindowText, PromptParts::secondary(*this));
  intro->setPalette(introPalette);
  layout->addWidget(intro);

  list_ = new QListWidget(this);
  list_->setAccessibleName(listName);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // Rows are as wide as the list: nothing to scroll sideways to, nothing cut at the right.
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The viewport is watched, not the window, because a scroll bar that appears or goes away
  // changes the row width without resizing the window.
  list_->viewport()->installEventFilter(this);
  layout->addWidget(list_, 1);
  empty_ = new QLabel(emptyText, list_->viewport());
  empty_->setAlignment(Qt::AlignCenter);
  auto emptyPalette = empty_->palette();
  emptyPalette.setColor(QPalette::WindowText, PromptParts::secondary(*this));
  empty_->setPalette(emptyPalette);
  // The placeholder lives in a layout on the viewport, so it stays centred over the list area at
  // any size without being a list item.
  auto* emptyLayout = new QVBoxLayout(list_->viewport());
  emptyLayout->addWidget(empty_, 0, Qt::AlignCenter);

  // symbolRow() assigns status_ through its reference parameter, so the label exists only after
  // this call. Its warning colour is set once below, whereas the message row is recoloured by
  // showMessage() for each message.
  layout->addWidget(symbolRow(status_, this));
  setSymbolRow(status_, problemSymbol, orange());
  layout->addWidget(symbolRow(message_, this));
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto* controls = new QHBoxLayout();
  controls->addWidget(new QLabel(keepForTitle, this));
  keepFor_ = new QComboBox(this);
  for (int months : AccessLog::retentionChoices) {
    // The month count is stored as item data, so both directions work on the number and not on the
    // translated position or text: the handler below reads it back and refresh() searches for it.
    keepFor_->addItem(QString::number(months) + monthsSuffix, months);
  }
  keepFor_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  controls->addWidget(keepFor_);
  controls->addStretch(1);
  refresh_ = new QPushButton(refreshTitle, this);
  verify_ = new QPushButton(verifyTitle, this);
  export_ = new QPushButton(exportTitle, this);
  for (auto* button : {refresh_, verify_, export_}) {
    button->setAutoDefault(false);
    controls->addWidget(button);
  }
  layout->addLayout(controls);

  path_ = new QLabel(this);
  path_->setTextFormat(Qt::PlainText);
  auto mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPointSizeF(font().pointSizeF() * 0.8);
  path_->setFont(mono);
  auto pathPalette = path_->palette();
  pathPalette.setColor(QPalette::WindowText, PromptParts::tertiary(*this));
  path_->setPalette(pathPalette);
  layout->addWidget(path_);

  // Only what the person chose: activated, never currentIndexChanged (which the re-sync fires).
  connect(keepFor_, &QComboBox::activated, this, [this](int index) {
    if (!services_.server) return;
    services_.server->setLogRetentionMonths(keepFor_->itemData(index).toInt());
    // Reads the retention back from the server, so the box shows the value the server holds after
    // the call, not merely the one picked.
    refresh();
  });
  connect(refresh_, &QPushButton::clicked, this, [this] { reload(); });
  connect(verify_, &QPushButton::clicked, this, [this] { verify(); });
  connect(export_, &QPushButton::clicked, this, [this] { chooseExportFolder(); });
  // Starts in the empty state, with the placeholder visible until the first reload brings records.
  // It needs list_ and empty_, so it comes after both are made.
  showEntries({});
  // The parent widget is hidden, not just the label, so that the symbol disappears with the text
  // and the row takes no space.
  status_->parentWidget()->hide();
  message_->parentWidget()->hide();
}

// Without a server the warning row is hidden and the retention box keeps its selection. The call
// reads published state only, so it runs directly on the GUI thread.
void AccessLogWindow::refresh() {
  const auto text = services_.server ? statusText(services_.server->accessLogStatus()) : std::nullopt;
  status_->setText(text ? qText(*text) : QString());
  status_->parentWidget()->setVisible(text.has_value());
  if (services_.server) {
    const QSignalBlocker blocker(keepFor_);
    const int index = keepFor_->findData(static_cast<int>(services_.server->logRetentionMonths()));
    // A retention that is not among the offered choices gives -1, and the box then stays where it
    // was.
    if (index >= 0) keepFor_->setCurrentIndex(index);
  }
  elidePath();
}

void AccessLogWindow::elidePath() {
  if (!services_.log) return;
  const QString full = QString::fromStdString(services_.log->directory().string());
  path_->setToolTip(full);
  // The room is the window width less both side paddings: at 720 that is 720 - 28 = 692 pixels.
  // Widths below leastWidth count as 560. The full path remains readable in the tooltip.
  const int room = std::max(leastWidth, width()) - 2 * padding;
  path_->setText(QFontMetrics(path_->font()).elidedText(full, Qt::ElideMiddle, room));
}

void AccessLogWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  elidePath();
}

// A reopened window gets its status and its records anew each time, since closing only hid it and
// the list may have gone stale.
void AccessLogWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refresh();
  reload();
}

// Does nothing, not even calling `done`, when the log or either executor is absent. Both functions
// run later, so they must capture by value whatever belongs to the caller. `work` runs off the GUI
// thread and must not touch the window; `done` gets the window as an argument for that reason.
template <typename Result>
void AccessLogWindow::onWorker(std::function<Result(AccessLog&)> work,
                               std::function<void(AccessLogWindow&, Result)> done) {
  if (!services_.log || !services_.worker || !services_.main) return;
  ++busy_;
  // The closure holds its own reference to the log, which therefore outlives the window if that is
  // deleted while the work waits. The window itself is held only by a QPointer, which is tested
  // back on the main executor.
  services_.worker->post([log = services_.log, main = services_.main, target = QPointer<AccessLogWindow>(this),
                          work = std::move(work), done = std::move(done)]() mutable {
    // Held by shared pointer so that the closure posted to the main executor can be copied without
    // copying the result, which is moved out once at the end.
    auto result = std::make_shared<Result>(work(*log));
    main->post([target = std::move(target), done = std::move(done), result] {
      if (!target) return;
      // Counted down before `done`, so that a `done` which starts new work, as verify() does with
      // reload(), raises the count from the right value. A superseded reload is counted down here
      // too.
      --target->busy_;
      done(*target, std::move(*result));
    });
  });
}

// Takes the next generation number and remembers it for the answer. If reloads 5 and 6 are both
// under way, generation_ is 6, so the result of 5 is discarded whether it arrives first or last.
void AccessLogWindow::reload() {
  const std::uint64_t generation = ++generation_;
  onWorker<std::vector<AccessLog::Entry>>(
      [](AccessLog& log) { return log.recent(listLimit); },
      [generation](AccessLogWindow& window, std::vector<AccessLog::Entry> entries) {
        // An older reload that finished late would show a list older than the newest one.
        if (generation != window.generation_) return;
        window.showEntries(std::move(entries));
      });
}

void AccessLogWindow::verify() {
  struct Outcome {
    AccessLogVerifier::Result result;
    std::optional<std::string> markerProblem;
  };
  // The marker problem is read on the worker right after the check, so both findings reach the GUI
  // thread as one Outcome and make one message.
  onWorker<Outcome>([](AccessLog& log) { return Outcome{log.verify(), log.status().markerProblem}; },
                    [](AccessLogWindow& window, Outcome outcome) {
                      window.showMessage(verifyMessage(outcome.result, outcome.markerProblem));
                      window.reload();
                    });
}

// The dialog is made on first use and then reused as a child of the window. Its signal is
// connected only at creation; connecting on each call would export once per earlier opening.
void AccessLogWindow::chooseExportFolder() {
  if (!dialog_) {
    dialog_ = new QFileDialog(this, exportMessage);
    dialog_->setFileMode(QFileDialog::Directory);
    dialog_->setOption(QFileDialog::ShowDirsOnly, true);
    dialog_->setAcceptMode(QFileDialog::AcceptOpen);
    dialog_->setLabelText(QFileDialog::Accept, exportPrompt);
    connect(dialog_, &QFileDialog::fileSelected, this, [this](const QString& folder) {
      if (!folder.isEmpty()) exportInto(folder.toStdString());
    });
  }
  dialog_->open();
}

// The folder is captured by value because the copy starts after this function has returned. A
// result with a folder means success and is shown in the file manager; one without leaves just the
// error message.
void AccessLogWindow::exportInto(const std::filesystem::path& folder) {
  onWorker<AccessLog::ExportResult>([folder](AccessLog& log) { return log.exportTo(folder); },
                                    [](AccessLogWindow& window, AccessLog::ExportResult result) {
                                      window.showMessage(exportMessageOf(result));
                                      if (result.folder) window.services_.reveal(*result.folder);
                                    });
}

void AccessLogWindow::showEntries(std::vector<AccessLog::Entry> entries) {
  // Must come before the loop, because rowTexts() reads entries_ and not the argument.
  entries_ = std::move(entries);
  list_->clear();
  const QColor secondary = PromptParts::secondary(*this);
  const QColor tertiary = PromptParts::tertiary(*this);
  const QFont base = font();
  for (const auto& texts : rowTexts()) {
    auto* row = new QWidget();
    auto* rowLayout = new QVBoxLayout(row);
    rowLayout->setContentsMargins(4, 2, 4, 2);
    rowLayout->setSpacing(2);
    // The number of texts tells the row kinds apart: one for an unreadable line, four for a
    // record. The else branch indexes texts[0] to texts[3] on that basis.
    if (texts.size() == 1) {
      QLabel* label = nullptr;
      auto* line = symbolRow(label, row);
      label->setText(qText(texts[0]));
      setSymbolRow(label, problemSymbol, orange());
      rowLayout->addWidget(line);
    } else {
      auto* top = new QHBoxLayout();
      top->setSpacing(8);
      auto* time = PromptParts::text(qText(texts[0]), row);
      auto timeFont = PromptParts::scaled(base, 0.9);
      timeFont.setStyleHint(QFont::Monospace);
      time->setFont(timeFont);
      auto timePalette = time->palette();
      timePalette.setColor(QPalette::WindowText, secondary);
      time->setPalette(timePalette);
      // The device's name gives way (cut in the middle), never the time or the number.
      auto* who = new ElidedLabel(row);
      who->setFont(PromptParts::scaled(base, 0.9, QFont::DemiBold));
      who->setFullText(qText(texts[1]));
      auto* seq = PromptParts::text(qText(texts[2]), row);
      seq->setFont(PromptParts::scaled(base, 0.8));
      seq->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
      time->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
      auto seqPalette = seq->palette();
      seqPalette.setColor(QPalette::WindowText, tertiary);
      seq->setPalette(seqPalette);
      top->addWidget(time);
      top->addWidget(who, 1);
      top->addWidget(seq);
      rowLayout->addLayout(top);
      auto* what = PromptParts::text(qText(texts[3]), row);
      what->setWordWrap(true);
      what->setTextInteractionFlags(Qt::TextSelectableByMouse);
      rowLayout->addWidget(what);
    }
    // Constructing the item with the list as its parent appends it, so rows keep the order of
    // entries_.
    auto* item = new QListWidgetItem(list_);
    // What a screen reader reads for the row: the widget drawn over the item has no text of its own.
    item->setData(Qt::AccessibleTextRole, qText(accessibleText(texts)));
    list_->setItemWidget(item, row);
  }
  // Sizing waits until all the rows are in, since the scroll bar they may bring narrows the
  // viewport.
  fitRows();
  empty_->setVisible(entries_.empty());
}

void AccessLogWindow::fitRows() {
  // Wrapped descriptions need their height at the list's width, not at the label's own; the width
  // changes with the window and with the scroll bar coming and going.
  const int rowWidth = list_->viewport()->width();
  for (int index = 0; index < list_->count(); ++index) {
    auto* item = list_->item(index);
    auto* row = list_->itemWidget(item);
    // An item exists briefly before showEntries() gives it a widget, and a viewport resize in
    // between would find none.
    if (!row) continue;
    const QSize size(rowWidth, row->layout()->totalHeightForWidth(rowWidth));
    // Setting a hint makes the list lay itself out again, which can toggle the scroll bar, resize
    // the viewport and lead back here. Leaving equal hints alone lets that cycle settle.
    if (item->sizeHint() != size) item->setSizeHint(size);
  }
}

bool AccessLogWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_->viewport() && event->type() == QEvent::Resize) fitRows();
  return QWidget::eventFilter(watched, event);
}

// With four texts the result reads like "9:41, Tablet, #12: Connected". Any other count yields the
// first text alone, or an empty string when there is none.
std::string AccessLogWindow::accessibleText(const std::vector<std::string>& texts) {
  if (texts.size() != 4) return texts.empty() ? std::string() : texts.front();
  return texts[0] + ", " + texts[1] + ", " + texts[2] + ": " + texts[3];
}

// Gives four texts for a readable record and one otherwise; showEntries() and accessibleText()
// both depend on these counts and on the order. An entry without a record is taken to hold an
// unreadable line, which is dereferenced unchecked.
std::vector<std::vector<std::string>> AccessLogWindow::rowTexts() const {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(entries_.size());
  for (const auto& entry : entries_) {
    if (const auto* record = entry.record()) {
      rows.push_back({timeText(record->time), cleanText(AccessLogRecordText::who(*record)),
                      "#" + std::to_string(record->seq), cleanText(AccessLogRecordText::what(*record))});
    } else {
      rows.push_back({unreadableText(*entry.unreadable())});
    }
  }
  return rows;
}

// A time that cannot be parsed, or a missing formatter, shows the record's own string after
// cleanText() instead of leaving the row without a time.
std::string AccessLogWindow::timeText(const std::string& recordTime) const {
  const auto moment = AccessLogRecordText::date(recordTime);
  if (!moment || !dates_) return cleanText(recordTime);
  icu::UnicodeString text;
  // UDate counts milliseconds since the 1970 epoch, and the tick count is passed on unscaled, so
  // the parsed time must use milliseconds as well.
  dates_->format(static_cast<UDate>(moment->time_since_epoch().count()), text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

void AccessLogWindow::showMessage(Message message) {
  message_->setText(qText(message.text));
  setSymbolRow(message_, message.problem ? problemSymbol : fineSymbol,
               message.problem ? orange() : PromptParts::secondary(*this));
  message_->parentWidget()->show();
  // Moved last, because the lines above still read the message. The row stays visible until a
  // later message replaces its contents.
  shownMessage_ = std::move(message);
}

// Joins whichever findings apply. Two failed writes with the error "disk full" and three dropped
// entries give "2 entries could not be written (disk full). 3 entries were dropped while the disk
// did not answer."
std::optional<std::string> AccessLogWindow::statusText(const AccessLog::Status& status) {
  if (!status.hasProblem()) return std::nullopt;
  std::vector<std::string> parts;
  if (status.writeFailures >= 1) {
    std::string part = std::to_string(status.writeFailures) + " entries could not be written";
    if (status.lastError) {
      part += " (";
      part += *status.lastError;
      part += ")";
    }
    parts.push_back(std::move(part));
  }
  if (status.dropped > 0) {
    parts.push_back(std::to_string(status.dropped) + " entries were dropped while the disk did not answer");
  }
  if (status.markerProblem) {
    std::string part("The log is not as this computer left it: ");
    part += *status.markerProblem;
    parts.push_back(std::move(part));
  }
  return joinStatus(parts);
}

// An intact chain still counts as a problem when there is a marker problem. The joining text
// begins with a space, so it can follow the summary directly.
AccessLogWindow::Message AccessLogWindow::verifyMessage(const AccessLogVerifier::Result& result,
                                                        const std::optional<std::string>& markerProblem) {
  Message message{result.summary(), !result.isIntact() || markerProblem.has_value()};
  if (markerProblem) {
    message.text += markerAfterSummary;
    message.text += *markerProblem;
    message.text += '.';
  }
  return message;
}

// The presence of a folder decides between success and failure; the error is read only when there
// is none.
AccessLogWindow::Message AccessLogWindow::exportMessageOf(const AccessLog::ExportResult& result) {
  if (result.folder) {
    std::string text(copiedPrefix);
    text += result.folder->string();
    return Message{std::move(text), false};
  }
  std::string text(copyFailedPrefix);
  text += result.error.message();
  return Message{std::move(text), true};
}

std::string AccessLogWindow::unreadableText(const AccessLog::Entry::Unreadable& entry) {
  std::string text = cleanText(entry.file);
  text += unreadableLine;
  text += std::to_string(entry.line);
  text += unreadableEnd;
  return text;
}

}  // namespace qs
