// The tray icon in a real tray (trayer): its tooltip and symbol follow the connected device, a click
// opens the panel and its context menu opens the panel or quits.

#include <functional>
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
    QCOMPARE(tray.icon()->toolTip(), QString("Quillspan Host — no device connected"));
    QCOMPARE(tray.icon()->property("symbol").toString(), QString("rectangle.on.rectangle"));
    tray.setClient(std::string("Phone"));
    QCOMPARE(tray.icon()->toolTip(), QString("Quillspan Host — connected to Phone"));
    QCOMPARE(tray.icon()->property("symbol").toString(), QString("rectangle.on.rectangle.fill"));

    // The tray embeds and places the icon in its own time: a click is repeated until the icon
    // answers it.
    const auto clickAt = [](QPoint at, const char* button) {
      return runProgram({"xdotool", "mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", button})
                 .status == 0;
    };
    // Where the icon is is read again at every attempt: the tray may still move it.
    const auto clickUntil = [&](const std::function<QPoint()>& at, const char* button,
                                const std::function<bool()>& answered) {
      for (int attempt = 0; attempt < 10; ++attempt) {
        if (!clickAt(at(), button)) return false;
        if (waitUntil(answered, 1000)) return true;
      }
      return false;
    };
    const auto menuShown = [&] { return tray.menu()->isVisible(); };
    const auto icon = [&] { return tray.geometry().center(); };
    QVERIFY(clickUntil(icon, "1", [&] { return toggles > 0; }));
    const int toggled = toggles;

    QVERIFY(clickUntil(icon, "3", menuShown));
    QStringList titles;
    for (auto* action : tray.menu()->actions()) {
      if (!action->isSeparator()) titles << action->text();
    }
    QCOMPARE(titles, (QStringList{"Open Quillspan Host", "Quit Quillspan Host"}));

    // An entry chosen with the mouse, as a person would.
    const auto choose = [&](const QString& title, const int& count) {
      const int before = count;
      for (int attempt = 0; attempt < 10; ++attempt) {
        if (!menuShown() && !clickUntil(icon, "3", menuShown)) return false;
        for (auto* action : tray.menu()->actions()) {
          if (action->text() != title) continue;
          const auto entry = [&] { return tray.menu()->mapToGlobal(tray.menu()->actionGeometry(action).center()); };
          if (clickUntil(entry, "1", [&] { return count > before; })) return true;
        }
      }
      return false;
    };
    QVERIFY(choose("Open Quillspan Host", opens));
    QCOMPARE(quits, 0);
    QVERIFY(choose("Quit Quillspan Host", quits));
    QCOMPARE(opens, 1);
    QCOMPARE(quits, 1);
    QCOMPARE(toggles, toggled);
  }
};

QS_APP_TEST(TrayIconTest);

}  // namespace qs::test

#include "tray_icon_test.moc"
