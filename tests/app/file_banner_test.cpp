// The file banner: as a notification where the session bus has a notification server (dunst here,
// watched by dbus-monitor), else as our own window that the window manager leaves alone, that takes
// no focus and lets a click through; five seconds on the main executor either way.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLabel>
#include <QMouseEvent>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QtTest/QtTest>

#include "app/file_banner.h"
#include "tests/app/app_server_harness.h"
#include "tests/app/app_test.h"
#include "tests/app/x_probe.h"
#include "tests/support/dbus_buses.h"
#include "tests/support/manual_executor.h"

namespace qs::test {
namespace {

constexpr const char* received = "“holiday.jpg” arrived from Anna’s iPhone";
constexpr const char* savedPath = "/home/anna/Downloads/Quillspan/holiday.jpg";

// A window that counts the presses that reach it.
class Probe final : public QWidget {
 public:
  // Exactly 1 after the click shows that the press got through the banner, and that it came once.
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent*) override { ++presses; }
};

struct WindowGeometry {
  int x = -1;
  int y = -1;
  int width = -1;
  bool overrideRedirect = false;
};

// Asks the X server instead of Qt, so the test sees where the window really is and whether the
// window manager was told to leave it alone. A label missing from the output leaves -1.
WindowGeometry xwininfo(WId window) {
  const auto result = runProgram({"xwininfo", "-id", std::to_string(window)});
  WindowGeometry geometry;
  auto number = [&](const char* label) {
    const auto match = QRegularExpression(QString(label) + R"(\s*(-?\d+))").match(QString::fromStdString(result.output));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
  };
  geometry.x = number("Absolute upper-left X:");
  geometry.y = number("Absolute upper-left Y:");
  // The match is case-sensitive, so the "Border width:" line cannot be taken for this one.
  geometry.width = number("Width:");
  geometry.overrideRedirect = result.output.find("Override Redirect State: yes") != std::string::npos;
  return geometry;
}

// The window's shape as the X server has it ("Window shape extents" of xwininfo -shape), empty when
// the window is not shaped.
QRect windowShape(WId window) {
  const auto result = runProgram({"xwininfo", "-shape", "-id", std::to_string(window)});
  const auto match = QRegularExpression(R"(Window shape extents:\s*(\d+)x(\d+)\+(-?\d+)\+(-?\d+))")
                         .match(QString::fromStdString(result.output));
  if (!match.hasMatch()) return {};
  // xwininfo prints width, height, x, y, while QRect takes x, y, width, height, hence the swapped
  // groups: "330x64+0+0" becomes QRect(0, 0, 330, 64).
  return QRect(match.captured(3).toInt(), match.captured(4).toInt(), match.captured(1).toInt(),
               match.captured(2).toInt());
}

// Labels without text are left out, so a banner with no saved path compares equal to a list of
// one.
QStringList labelTexts(QWidget* window) {
  QStringList texts;
  for (auto* label : window->findChildren<QLabel*>()) {
    if (!label->text().isEmpty()) texts << label->text();
  }
  return texts;
}

}  // namespace

class FileBannerTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void windowWithoutNotificationServer() {
    // A private bus on which nothing owns the notification name, so the banner has to use its own
    // window whatever the desktop running the tests offers.
    DbusBuses buses;
    QVERIFY2(buses.running(), buses.error().c_str());
    auto bus = QDBusConnection::connectToBus(QString::fromStdString(buses.sessionAddress()), "qs-banner-bare");
    QVERIFY(bus.isConnected());
    // Time on this executor moves when the test calls advance(), so the five seconds pass without
    // real waiting and can be checked to the millisecond.
    auto main = std::make_shared<ManualExecutor>();
    FileBanner banner({main, bus});

    // The window the person works in, under where the banner appears.
    Probe probe;
    probe.setWindowTitle("probe");
    // Covers x 700 to 1279 and y 0 to 299. With the whole 1280 pixel screen available the banner
    // spans x 934 to 1263 from y 12 on, so a click on its centre lies over the probe.
    probe.setGeometry(700, 0, 580, 300);
    probe.show();
    probe.activateWindow();
    // The probe must hold the focus before the banner appears, or the later check could not show
    // that the banner left it alone.
    QVERIFY(QTest::qWaitForWindowActive(&probe));

    banner.show(received, std::string(savedPath));
    QWidget* window = banner.window();
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QVERIFY(!banner.notificationID());
    // Of the path /home/anna/Downloads/Quillspan/holiday.jpg the second label drops the file name
    // and shows the last two folders.
    QCOMPARE(labelTexts(window), (QStringList{QString(received), "Saved in Downloads › Quillspan"}));

    const auto area = QGuiApplication::primaryScreen()->availableGeometry();
    const auto geometry = xwininfo(window->winId());
    QCOMPARE(geometry.width, 330);
    // 16 pixels in from the right edge: for an area from 0 to 1280 this is 1280 - 330 - 16 = 934.
    QCOMPARE(geometry.x, area.x() + area.width() - 330 - 16);
    QCOMPARE(geometry.y, area.y() + 12);
    QVERIFY(geometry.overrideRedirect);

    // The focus stays where it was, and a click on the banner reaches the window beneath.
    QTest::qWait(200);
    QCOMPARE(QApplication::activeWindow(), &probe);
    // Asks the window manager as well, since Qt's own idea of the active window covers just this
    // application. xdotool prints the id in decimal, as stoul expects.
    const auto active = runProgram({"xdotool", "getactivewindow"});
    QCOMPARE(std::stoul(active.output), static_cast<unsigned long>(probe.winId()));
    const QPoint centre = window->geometry().center();
    const auto click = runProgram(
        {"xdotool", "mousemove", std::to_string(centre.x()), std::to_string(centre.y()), "click", "1"});
    QCOMPARE(click.status, 0);
    QVERIFY(waitUntil([&] { return probe.presses == 1; }, 3000));
    QVERIFY(QFile::exists(QString::fromStdString(appEnvironment().screenshots)) &&
            window->grab().save(QString::fromStdString(appEnvironment().screenshots) + "/file-banner-received.png"));

    // A second banner within the five seconds replaces the first and stays a full five seconds.
    main->advance(std::chrono::milliseconds(4000));
    QVERIFY(banner.window());
    banner.show("“notes.txt” was sent to Anna’s iPhone", std::nullopt);
    QVERIFY(banner.window());
    QCOMPARE(labelTexts(banner.window()), (QStringList{"“notes.txt” was sent to Anna’s iPhone"}));
    // The second banner came at 4000, so this reaches 8900, long past 5000, when a timer left from
    // the first would have closed it. The last 100 make 9000, exactly five seconds after the
    // second.
    main->advance(std::chrono::milliseconds(4900));
    QVERIFY(banner.window());
    QVERIFY(banner.window()->grab().save(QString::fromStdString(appEnvironment().screenshots) + "/file-banner-sent.png"));
    main->advance(std::chrono::milliseconds(100));
    QVERIFY(!banner.window());
    // Replacing the first banner must also have dropped its timer, so nothing is left waiting.
    QCOMPARE(main->pendingCount(), std::size_t(0));
    probe.close();
    QDBusConnection::disconnectFromBus("qs-banner-bare");
  }

  // The name is owned but Notify fails (here: nothing at the object path): our own window shows.
  void failingNotificationServerFallsBackToWindow() {
    DbusBuses buses;
    QVERIFY2(buses.running(), buses.error().c_str());
    const QString address = QString::fromStdString(buses.sessionAddress());
    auto owner = QDBusConnection::connectToBus(address, "qs-banner-owner");
    QVERIFY(owner.registerService(FileBanner::notificationsService));
    auto bus = QDBusConnection::connectToBus(address, "qs-banner-failing");
    auto main = std::make_shared<ManualExecutor>();
    FileBanner banner({main, bus});
    banner.show(received, std::string(savedPath));
    // The failure comes back as a D-Bus reply, so the window appears after the event loop has
    // turned, not within show() as it does without a server.
    QVERIFY(waitUntil([&] { return banner.window() != nullptr; }));
    QVERIFY(!banner.notificationID());
    main->runAll();
    QVERIFY(!banner.window());
    QDBusConnection::disconnectFromBus("qs-banner-owner");
    QDBusConnection::disconnectFromBus("qs-banner-failing");
  }

  // No compositor on the test desktop: the banner is cut to its rounded shape, which must hold every
  // label whole.
  void shapeHoldsTheLabelsWithoutACompositor_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("saved");
    QTest::newRow("received") << QString(received) << true;
    QTest::newRow("sent") << QString("“notes.txt” was sent to Anna’s iPhone") << false;
    // 120 characters without a break do not fit on one line of the banner, so this row covers the
    // taller shape.
    QTest::newRow("two lines") << QString("“") + QString(120, 'y') + "” arrived from Pad" << true;
  }
  void shapeHoldsTheLabelsWithoutACompositor() {
    QFETCH(QString, text);
    QFETCH(bool, saved);
    auto main = std::make_shared<ManualExecutor>();
    // No connection was opened under this name, so the object is a disconnected one and the banner
    // goes straight to its window, without a bus process.
    FileBanner banner({main, QDBusConnection("qs-banner-none")});
    banner.show(text.toStdString(), saved ? std::optional<std::string>(savedPath) : std::nullopt);
    QWidget* window = banner.window();
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    const auto labels = window->findChildren<QLabel*>();
    // Holds for the row without a saved path too: all labels are counted here, also one without
    // text, which labelTexts() would skip.
    QVERIFY(labels.size() >= 2);
    // The rounded outline leaves out at most the outermost pixel on each side.
    QRect shape;
    // The shape reaches the X server some time after the window does, so it is polled for. The
    // assignment keeps the last value read for the failure message.
    QVERIFY2(waitUntil([&] { return (shape = windowShape(window->winId())).height() >= window->height() - 2; }),
             qPrintable(QString("shape %1x%2 of a window %3x%4").arg(shape.width()).arg(shape.height())
                            .arg(window->width()).arg(window->height())));
    QVERIFY(shape.width() >= FileBanner::width - 2);
    for (auto* label : labels) {
      // Moves the label's rectangle into the window's coordinates, which the shape uses too; a
      // nested label's own position would be relative to its parent.
      const QRect where(label->mapTo(window, QPoint(0, 0)), label->size());
      QVERIFY2(shape.contains(where), qPrintable(label->text()));
      // A wrapping label must be tall enough for its text at the width it got, or its last line
      // would be cut inside the shape; labels that do not wrap are exempt.
      QVERIFY2(label->height() >= label->heightForWidth(label->width()) || !label->wordWrap(), qPrintable(label->text()));
    }
    // What the screen shows there, shape and all.
    const QRect onScreen = window->geometry().adjusted(-8, -8, 8, 8);
    QVERIFY(QGuiApplication::primaryScreen()
                ->grabWindow(0, onScreen.x(), onScreen.y(), onScreen.width(), onScreen.height())
                .save(QString::fromStdString(appEnvironment().screenshots) + "/file-banner-on-screen-" +
                      QString(QTest::currentDataTag()).replace(' ', '-') + ".png"));
    main->runAll();
    QVERIFY(!banner.window());
  }

  void longNameWrapsToTwoLines() {
    auto main = std::make_shared<ManualExecutor>();
    FileBanner banner({main, QDBusConnection("qs-banner-none")});
    // Too long even for two lines: one line break and a closing ellipsis mean that the text was
    // cut there and did not grow a third line.
    const std::string name(300, 'x');
    banner.show("“" + name + ".txt” arrived from Pad", std::string("/tmp/x"));
    QVERIFY(banner.window());
    const QString shown = labelTexts(banner.window()).first();
    QCOMPARE(shown.count('\n'), 1);
    QVERIFY(shown.endsWith(QChar(0x2026)));
    QVERIFY(banner.window()->width() == 330);
    main->runAll();
    QVERIFY(!banner.window());
  }

  void notificationWithDunst() {
    DbusBuses buses;
    QVERIFY2(buses.running(), buses.error().c_str());
    const QString address = QString::fromStdString(buses.sessionAddress());
    auto environment = QProcessEnvironment::systemEnvironment();
    // dunst takes its bus from this variable, so it claims the notification name on the private
    // bus and not on that of the person running the tests.
    environment.insert("DBUS_SESSION_BUS_ADDRESS", address);
    environment.insert("DISPLAY", QString::fromStdString(appEnvironment().display));

    QProcess monitor;
    monitor.setProcessEnvironment(environment);
    monitor.setProcessChannelMode(QProcess::MergedChannels);
    monitor.start("dbus-monitor", {"--address", address, "interface='org.freedesktop.Notifications'"});
    QVERIFY(monitor.waitForStarted());
    QProcess dunst;
    dunst.setProcessEnvironment(environment);
    // An empty configuration, so that the user's own dunst settings cannot change the result.
    dunst.start("dunst", {"-config", "/dev/null"});
    QVERIFY(dunst.waitForStarted());
    auto bus = QDBusConnection::connectToBus(address, "qs-banner-dunst");
    QVERIFY(bus.isConnected());
    // The name must be owned before show() is called; until then the banner would pick its own
    // window.
    QVERIFY(waitUntil([&] { return bus.interface()->isServiceRegistered(FileBanner::notificationsService).value(); }));
    // dbus-monitor has installed its match once it shows its own name on the bus.
    QVERIFY(waitUntil([&] { return QString::fromUtf8(monitor.readAll()).contains("NameAcquired"); }));

    auto main = std::make_shared<ManualExecutor>();
    FileBanner banner({main, bus});
    banner.show(received, std::string(savedPath));
    QVERIFY(!banner.window());
    // The id arrives with the server's reply, so the event loop has to turn first. It is kept
    // because the second call must name it as the one to replace.
    QVERIFY(waitUntil([&] { return banner.notificationID().has_value(); }));
    const std::uint32_t first = *banner.notificationID();
    QTest::qWait(300);
    QVERIFY(QGuiApplication::primaryScreen()
                ->grabWindow(0, 880, 0, 400, 200)
                .save(QString::fromStdString(appEnvironment().screenshots) + "/file-banner-notification.png"));
    banner.show("“notes.txt” was sent to Anna’s iPhone", std::nullopt);
    QVERIFY(waitUntil([&] { return banner.notificationID().has_value(); }));
    const std::uint32_t second = *banner.notificationID();
    // 4999 + 1 makes the full 5000 on the manual clock, after which the banner must have let go of
    // its id.
    main->advance(std::chrono::milliseconds(4999));
    QTest::qWait(200);
    main->advance(std::chrono::milliseconds(1));
    QVERIFY(!banner.notificationID());

    QString log;
    QVERIFY(waitUntil(
        [&] {
          // readAll() returns just what is new since the last read, so the pieces are joined: the
          // two Notify calls and the close may come in different polls.
          log += QString::fromUtf8(monitor.readAll());
          return log.contains("member=CloseNotification");
        },
        5000));
    monitor.kill();
    monitor.waitForFinished();
    dunst.kill();
    dunst.waitForFinished();

    // Notify (app, replaces_id, icon, summary, body, actions, hints, timeout), twice, the second
    // replacing the first; then CloseNotification of what is shown.
    const auto notifies = log.split("member=Notify");
    // Two calls give three pieces, the first being what came before them. NotificationClosed and
    // CloseNotification do not contain "member=Notify", so they do not add to the count.
    QCOMPARE(notifies.size(), 3);
    // Cuts the piece at the next method call, so that its arguments cannot match in place of this
    // one's. Without a next call indexOf() gives -1, and left(-1) returns the whole text.
    auto call = [](const QString& text) { return text.left(text.indexOf("method call", 1)); };
    const QString one = call(notifies[1]);
    const QString two = call(notifies[2]);
    // uint32 0 stands for "replaces nothing". The text is escaped because the dot in the file name
    // would otherwise match any character.
    QVERIFY2(one.contains(QRegularExpression(R"(string "Quillspan Host"\s*uint32 0\s*string "quillspan-host"\s*string ")" +
                                             QRegularExpression::escape(received) +
                                             R"("\s*string "Saved in Downloads › Quillspan")")),
             qPrintable(one));
    // The second call carries the first one's id, so the server replaces what is shown instead of
    // adding to it; without a saved path the body is an empty string.
    QVERIFY2(two.contains(QRegularExpression(R"(string "Quillspan Host"\s*uint32 )" + QString::number(first) +
                                             R"(\s*string "quillspan-host"\s*string "“notes.txt” was sent to Anna’s iPhone"\s*string ""\s)")),
             qPrintable(two));
    for (const auto& text : {one, two}) {
      QVERIFY(text.contains(QRegularExpression(R"(string "transient"\s*variant\s*boolean true)")));
      QVERIFY(text.contains(QRegularExpression(R"(string "desktop-entry"\s*variant\s*string "quillspan-host")")));
      QVERIFY(text.contains(QRegularExpression(R"(string "category"\s*variant\s*string "transfer.complete")")));
      // The timeout in milliseconds, the same five seconds that the main executor counts.
      QVERIFY(text.contains("int32 5000"));
    }
    const QString close = log.mid(log.indexOf("member=CloseNotification"));
    // Skips the rest of the header line and takes the first argument on the next: the id to close
    // must be that of the second notification.
    QVERIFY2(close.contains(QRegularExpression(R"(^[^\n]*\n\s*uint32 )" + QString::number(second))), qPrintable(close));
    QDBusConnection::disconnectFromBus("qs-banner-dunst");
  }
};

QS_APP_TEST(FileBannerTest);

}  // namespace qs::test

#include "file_banner_test.moc"
