/*
 * Shows one banner at a time, as a desktop notification or as a window of its own, chosen anew at
 * each show(). A generation number, raised by each show(), lets the five-second timer and the bus
 * reply, which may come in either order, tell whether they still belong to the newest banner. Both
 * reach the shared state through weak pointers, so they leave it alone once the banner object is
 * gone. If the notification call fails while its banner is still due, the window takes its place
 * and ends with the same timer.
 */
#include "app/file_banner.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QTextLayout>
#include <QVBoxLayout>

#include "app/prompt_parts.h"
#include "app/symbol_icon.h"

// Last: Xlib's macros (Status, None, Bool) would break the headers above.
#include <X11/Xlib.h>

namespace qs {

namespace {

constexpr const char* notificationsInterface = "org.freedesktop.Notifications";
constexpr int expiryMilliseconds = 5000;
constexpr int sidePadding = 14;
constexpr int verticalPadding = 10;
constexpr int rowSpacing = 10;
constexpr int symbolSize = 22;
constexpr qreal cornerRadius = 12;
constexpr int maximumLines = 2;

// Whether a compositing manager runs on the X screen: only then does a translucent window show
// what lies beneath instead of black corners.
bool compositorRuns() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->display()) return false;
  Display* display = x11->display();
  // By convention a compositing manager owns one selection per screen, _NET_WM_CM_S0 for screen 0,
  // so an owner means that one is running.
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  const Atom selection = XInternAtom(display, name.c_str(), False);
  return XGetSelectionOwner(display, selection) != 0;
}

// The text laid out at `width`, cut to two lines with an ellipsis at the end of the second.
QString withinTwoLines(const QString& text, const QFont& font, int width) {
  QTextLayout layout(text, font);
  // A file name longer than a line is broken inside, as a word could not be.
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  QStringList lines;
  while (true) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    // With one line stored, the second starts here: it takes the whole remaining text, not just
    // its own share, so that elidedText sees the overflow and adds the ellipsis. A remainder that
    // fits comes back unchanged.
    if (lines.size() + 1 == maximumLines) {
      const QString rest = text.mid(line.textStart());
      lines << QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
      break;
    }
    lines << text.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  return lines.join('\n');
}

// The banner's own window. Whether it is translucent is settled once, at construction, because the
// attribute, the mask and the fill must agree; a compositor that starts or stops later affects
// only the next window.
class BannerWindow final : public QWidget {
 public:
  BannerWindow(const std::string& text, bool saved)
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                             Qt::X11BypassWindowManagerHint | Qt::WindowTransparentForInput |
                             Qt::WindowDoesNotAcceptFocus),
        translucent_(compositorRuns()) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    if (translucent_) setAttribute(Qt::WA_TranslucentBackground);
    setFixedWidth(FileBanner::width);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(sidePadding, verticalPadding, sidePadding, verticalPadding);
    row->setSpacing(rowSpacing);
    row->addWidget(PromptParts::symbol(FileBanner::symbol, symbolSize, palette().color(QPalette::WindowText), this),
                   0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    const QFont callout = PromptParts::scaled(font(), 0.95);
    // 330 less two paddings of 14, the symbol's 22 and the spacing of 10 leaves 270 pixels. This
    // must follow the row's layout, or the lines cut here would not fit the label.
    const int textWidth = FileBanner::width - 2 * sidePadding - symbolSize - rowSpacing;
    auto* sentence = PromptParts::text(withinTwoLines(QString::fromStdString(text), callout, textWidth), this);
    sentence->setFont(callout);
    texts->addWidget(sentence);
    if (saved) {
      auto* where = PromptParts::text(FileBanner::savedText, this);
      where->setFont(PromptParts::scaled(font(), 0.85));
      auto colours = where->palette();
      colours.setColor(QPalette::WindowText, PromptParts::secondary(*this));
      where->setPalette(colours);
      texts->addWidget(where);
    }
    row->addLayout(texts, 1);
    // The labels' heights are known only once they are polished and the layout is set up.
    ensurePolished();
    row->activate();
    resize(FileBanner::width, heightForWidth(FileBanner::width));
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    // Without a compositor the corners would be drawn black: they are cut off instead, from the size
    // the window really has.
    if (!translucent_) setMask(QRegion(shape().toFillPolygon().toPolygon()));
  }

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::Window);
    if (translucent_) fill.setAlphaF(0.92f);
    painter.setPen(QPen(palette().color(QPalette::Mid), 1));
    painter.setBrush(fill);
    painter.drawPath(shape());
  }

 private:
  QPainterPath shape() const {
    QPainterPath path;
    // Half a pixel inwards, so the one-pixel outline centred on the path stays inside the widget.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
    return path;
  }

  bool translucent_;
};

}  // namespace

struct FileBanner::State {
  Services services;
  QPointer<QWidget> window;
  std::optional<std::uint32_t> shownID;  // the notification on screen
  std::uint64_t generation = 0;          // of the newest show()
  std::uint64_t expired = 0;             // the newest generation whose five seconds ended
  TimerHandle timer;

  void showWindow(const std::string& text, bool saved) {
    delete window.data();
    auto* shown = new BannerWindow(text, saved);
    if (const auto* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      // x + width is the edge just past the last column, which right() would miss by one: an area
      // 1920 wide at x 0 puts the window at 1920 - 330 - 16 = 1574.
      shown->move(area.x() + area.width() - shown->width() - rightGap, area.y() + topGap);
    }
    shown->show();
    window = shown;
  }

  void closeNotification(std::uint32_t id) {
    auto call = QDBusMessage::createMethodCall(notificationsService, notificationsPath, notificationsInterface,
                                               "CloseNotification");
    call << id;
    services.bus.asyncCall(call);
  }
};

FileBanner::FileBanner(Services services) : state_(std::make_shared<State>()) {
  state_->services = std::move(services);
}

FileBanner::~FileBanner() {
  state_->timer.cancel();
  delete state_->window.data();
}

QWidget* FileBanner::window() const { return state_->window.data(); }

std::optional<std::uint32_t> FileBanner::notificationID() const { return state_->shownID; }

bool FileBanner::notificationsAvailable() const {
  auto& bus = state_->services.bus;
  // interface() is null without a connection. The queries below block, and a failed one yields
  // false or an empty list, which leads to the window.
  if (!bus.isConnected() || !bus.interface()) return false;
  if (bus.interface()->isServiceRegistered(notificationsService).value()) return true;
  return bus.interface()->activatableServiceNames().value().contains(notificationsService);
}

void FileBanner::show(const std::string& text, const std::optional<std::string>& location) {
  auto& state = *state_;
  state.timer.cancel();
  // Raised before notify(), which reads it to mark its call; from here on earlier timers and
  // replies count as outdated.
  const std::uint64_t generation = ++state.generation;
  if (notificationsAvailable()) {
    // shownID stays set here, as notify() passes it on to replace that notification in place.
    delete state.window.data();
    notify(text, location.has_value());
  } else {
    if (state.shownID) state.closeNotification(*state.shownID);
    state.shownID.reset();
    state.showWindow(text, location.has_value());
  }
  state.timer = state.services.main->postAfter(shownFor, [weak = std::weak_ptr<State>(state_), generation] {
    auto shared = weak.lock();
    if (!shared || shared->generation != generation) return;
    // Recorded because the server may not have answered yet: the late reply then finds its banner
    // over and closes the notification itself.
    shared->expired = generation;
    delete shared->window.data();
    if (shared->shownID) shared->closeNotification(*shared->shownID);
    shared->shownID.reset();
  });
}

void FileBanner::notify(const std::string& text, bool saved) {
  auto& state = *state_;
  QVariantMap hints;
  hints.insert("transient", true);
  hints.insert("desktop-entry", QString(desktopEntry));
  hints.insert("category", QString(category));
  auto call = QDBusMessage::createMethodCall(notificationsService, notificationsPath, notificationsInterface, "Notify");
  // The argument types make up the D-Bus signature, hence the casts to exactly 32 bits. An id of 0
  // asks for a new notification, another one for replacing the notification it names.
  call << QString(appName) << static_cast<std::uint32_t>(state.shownID.value_or(0)) << QString(desktopEntry)
       << QString::fromStdString(text) << (saved ? QString(savedText) : QString()) << QStringList() << hints
       << static_cast<std::int32_t>(expiryMilliseconds);
  const std::uint64_t generation = state.generation;
  auto* watcher = new QDBusPendingCallWatcher(state.services.bus.asyncCall(call));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                   [watcher, weak = std::weak_ptr<State>(state_), generation, text, saved] {
                     // Ahead of the early returns, so the watcher is freed even when the banner
                     // object is gone.
                     watcher->deleteLater();
                     QDBusPendingReply<std::uint32_t> reply = *watcher;
                     auto shared = weak.lock();
                     if (!shared) return;
                     if (reply.isError()) {
                       // A server that could not be started or refused: the banner is still owed.
                       const bool current = shared->generation == generation && shared->expired != generation;
                       // The running timer is not restarted: a refusal after two seconds leaves
                       // the window three.
                       if (current) shared->showWindow(text, saved);
                       return;
                     }
                     const std::uint32_t id = reply.value();
                     // A reply that comes after a newer banner or after its own five seconds is a
                     // notification nobody replaces or closes any more: close it now.
                     if (shared->generation != generation || shared->expired == generation) {
                       // A server that replaces in place answers with the same id. If 7 is shown
                       // and two calls both replace it, the first reply is outdated but names 7,
                       // which the newer banner uses, so it stays. If both calls started without
                       // an id and got 7 and 8, the outdated 7 is closed.
                       if (shared->shownID != id) shared->closeNotification(id);
                       return;
                     }
                     shared->shownID = id;
                   });
}

}  // namespace qs
