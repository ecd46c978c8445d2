// The tray icon in a real tray (trayer): its tooltip and symbol follow the connected device, a click
// opens the panel and its context menu opens the panel or quits.

#include <optional>

#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QtTest/QtTest>

#include "app/tray_icon.h"
#include "tests/app/app_server_harness.h"
#include "tests/app/app_test.h"
#include "tests/app/x_probe.h"

namespace qs::test {

class TrayIconTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void toolTips_data() {
    QTest::addColumn<QString>("client");
    QTest::addColumn<QString>("tip");
    QTest::newRow("nobody") << QString() << "Quillspan Host — no device connected";
    QTest::newRow("a device") << "Anna’s iPhone" << "Quillspan Host — connected to Anna’s iPhone";
  }
  void toolTips() {
    QFETCH(QString, client);
    QFETCH(QString, tip);
    const auto name = client.isEmpty() ? std::nullopt : std::optional<std::string>(client.toStdString());
    QCOMPARE(QString::fromStdString(TrayIcon::toolTip(name)), tip);
  }

  void clicksAndTheMenuInARealTray() {
    QProcess trayer;
    trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"});
    QVERIFY(trayer.waitForStarted());
    const auto stopTrayer = qScopeGuard([&] {
      trayer.terminate();
      trayer.waitForFinished();
    });
    QVERIFY(waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));

    int toggles = 0, opens = 0, quits = 0;
    TrayIcon tray(TrayIcon::Actions{[&] { ++toggles; }, [&] { ++opens; }, [&] { ++quits; }}, nullptr);
    QVERIFY(waitUntil([&] { return !tray.geometry().isEmpty(); }, 10000));
    QTest::qWait(300);
    QCOMPARE(tray.icon()->toolTip(), QString("Quillspan Host — no device connected"));
    QCOMPARE(tray.icon()->property("symbol").toString(), QString("rectangle.on.rectangle"));
    tray.setClient(std::string("Phone"));
    QCOMPARE(tray.icon()->toolTip(), QString("Quillspan Host — connected to Phone"));
    QCOMPARE(tray.icon()->property("symbol").toString(), QString("rectangle.on.rectangle.fill"));

    const QPoint centre = tray.geometry().center();
    const auto click = [&](const char* button) {
      return runProgram({"xdotool", "mousemove", std::to_string(centre.x()), std::to_string(centre.y()), "click",
                         button})
                 .status == 0;
    };
    QVERIFY(click("1"));
    QVERIFY2(waitUntil([&] { return toggles == 1; }),
             qPrintable(QString("icon at %1,%2 %3x%4")
                            .arg(tray.geometry().x())
                            .arg(tray.geometry().y())
                            .arg(tray.geometry().width())
                            .arg(tray.geometry().height())));

    // The menu's entries, chosen with the mouse as a person would.
    const auto choose = [&](const QString& title) -> QString {
      if (!tray.menu()->isVisible()) {
        if (!click("3")) return "no right click";
        if (!waitUntil([&] { return tray.menu()->isVisible(); })) return "no menu";
      }
      QTest::qWait(200);
      for (auto* action : tray.menu()->actions()) {
        if (action->text() != title) continue;
        const QPoint at = tray.menu()->mapToGlobal(tray.menu()->actionGeometry(action).center());
        const bool clicked =
            runProgram({"xdotool", "mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "1"}).status == 0;
        return clicked ? QString() : "no click";
      }
      return "no entry";
    };
    QVERIFY(click("3"));
    QVERIFY(waitUntil([&] { return tray.menu()->isVisible(); }));
    QStringList titles;
    for (auto* action : tray.menu()->actions()) {
      if (!action->isSeparator()) titles << action->text();
    }
    QCOMPARE(titles, (QStringList{"Open Quillspan Host", "Quit Quillspan Host"}));
    QCOMPARE(choose("Open Quillspan Host"), QString());
    QVERIFY(waitUntil([&] { return opens == 1; }));
    QCOMPARE(quits, 0);
    QVERIFY(waitUntil([&] { return !tray.menu()->isVisible(); }));
    QTest::qWait(300);
    QCOMPARE(choose("Quit Quillspan Host"), QString());
    QVERIFY(waitUntil([&] { return quits == 1; }));
    QCOMPARE(opens, 1);
    QCOMPARE(toggles, 1);
  }
};

QS_APP_TEST(TrayIconTest);

}  // namespace qs::test

#include "tray_icon_test.moc"
