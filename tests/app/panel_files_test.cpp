// The panel's files: progress bars scaled into an int whatever the size, names shortened in the
// middle, lines of a real session with "Cancel" reaching only the active session's transfer, and
// "Show" reaching the file manager's D-Bus interface.

#include <filesystem>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QtTest/QtTest>

#include "app/file_manager.h"
#include "app/files_section.h"
#include "app/host_panel.h"
#include "app/panel_items.h"
#include "tests/app/app_server_harness.h"
#include "tests/app/app_test.h"
#include "tests/app/panel_layout.h"
#include "tests/app/panel_sessions.h"

namespace qs::test {

// Plays the desktop's file manager on the session bus and keeps what it was asked to show.
class FileManagerRecorder : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public:
  QStringList shown;

 public Q_SLOTS:
  // The slot is exported as the D-Bus method of the same name, so its name and its argument types,
  // a string list and a string, must match the interface. The second argument is not recorded.
  void ShowItems(const QStringList& uris, const QString&) { shown << uris; }
};

class PanelFilesTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void progress_data() {
    QTest::addColumn<quint64>("transferred");
    QTest::addColumn<quint64>("size");
    QTest::addColumn<int>("value");
    // 4294967297, one more than 32 bits can hold: cut to 32 bits it would become 1.
    const quint64 big = (quint64(4) << 30) + 1;
    // A size of zero must give 0 rather than a division by zero.
    QTest::newRow("empty file") << quint64(0) << quint64(0) << 0;
    QTest::newRow("4 GiB + 1, nothing yet") << quint64(0) << big << 0;
    // big / 2 is 2147483648, a little under the true half, so the scaled value is 499.99… and is
    // cut to 499, not rounded to 500.
    QTest::newRow("4 GiB + 1, half") << big / 2 << big << 499;
    QTest::newRow("4 GiB + 1, done") << big << big << 1000;
    QTest::newRow("more than the size is clamped") << quint64(2000) << quint64(1000) << 1000;
    // A third of the largest 64-bit number: multiplying it by 1000 first would overflow, while the
    // right result is 333.33…, cut to 333.
    QTest::newRow("largest sizes do not overflow") << ~quint64(0) / 3 << ~quint64(0) << 333;
    QTest::newRow("largest, done") << ~quint64(0) << ~quint64(0) << 1000;
  }
  void progress() {
    QFETCH(quint64, transferred);
    QFETCH(quint64, size);
    QFETCH(int, value);
    QCOMPARE(progressValue(transferred, size), value);
  }

  void lineIDs_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("session");
    QTest::addColumn<int>("transfer");  // -1: not a line id
    // The session id has dashes of its own, so the transfer id is what follows the last one.
    QTest::newRow("uuid session") << "D9ABC688-21E1-41E5-B705-5FFC65DB9108-7" << "D9ABC688-21E1-41E5-B705-5FFC65DB9108"
                                  << 7;
    // 4294967295 does not fit the int column, so -2 stands in for it and is swapped back in the
    // comparison below.
    QTest::newRow("largest id") << "S-4294967295" << "S" << -2;
    // 4294967296 is one past the largest 32-bit id; it must be refused, not wrap round to 0.
    QTest::newRow("id too large") << "S-4294967296" << "" << -1;
    QTest::newRow("no id") << "S-" << "" << -1;
    QTest::newRow("no session") << "-7" << "" << -1;
    QTest::newRow("not a number") << "S-7a" << "" << -1;
  }
  void lineIDs() {
    QFETCH(QString, line);
    QFETCH(QString, session);
    QFETCH(int, transfer);
    const auto ref = parseFileLineID(line.toStdString());
    // When both sides agree that the text is no line id, there is nothing left to compare and the
    // test ends.
    QCOMPARE(ref.has_value(), transfer != -1);
    if (!ref) return;
    QCOMPARE(QString::fromStdString(ref->sessionID), session);
    QCOMPARE(ref->transferID, transfer == -2 ? 4294967295u : std::uint32_t(transfer));
  }

  void elisionKeepsBothEnds() {
    QWidget window;
    window.setFixedWidth(200);
    auto* label = new ElidedLabel(&window);
    label->setGeometry(0, 0, 200, 20);
    const QString name = "Quarterly report of the northern region, final version, signed.pdf";
    label->setFullText(name);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // U+2026 is the single ellipsis character, not three dots.
    QVERIFY(label->text().contains(QChar(0x2026)));
    QVERIFY2(label->text().startsWith("Quarterly"), qPrintable(label->text()));
    QVERIFY2(label->text().endsWith("signed.pdf"), qPrintable(label->text()));
    // Measured in pixels with the label's own font, since a count of characters says nothing about
    // the width.
    QVERIFY(label->fontMetrics().horizontalAdvance(label->text()) <= 200);
    // With enough room the whole name must come back, so the label has to keep the full text apart
    // from the shortened one it shows.
    label->resize(2000, 20);
    QCOMPARE(label->text(), name);
  }

  void linesOfARealSession() {
    AppServerHarness harness;
    PanelSessions sessions(harness);
    auto& phone = sessions.pair("Phone", DevicePermissions{true, true, true, true, false});
    // An offer whose blocks never come: it stays a running transfer.
    phone.outgoing = PanelSessions::Device::Outgoing{"empty-or-not.txt", Bytes(100, 0x41), false};
    QVERIFY(sessions.start());
    std::vector<std::pair<std::string, std::uint32_t>> cancels;
    auto panel = harness.makePanel({}, nullptr, [&](HostPanel::Services& services) {
      // Records the call instead of passing it on, so the transfer keeps running and its row stays
      // for the later checks.
      services.cancelFile = [&](const std::string& session, std::uint32_t id) { cancels.emplace_back(session, id); };
    });
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    QVERIFY(sessions.connect(phone));
    // The offer arrives some time after the connection; refreshing earlier would find no line to
    // show.
    QVERIFY(waitUntil([&] { return !harness.server().transfers().empty(); }));
    panel->refresh();
    const auto line = harness.server().transfers()[0];
    const auto* row = panel->files()->transfer(line.id);
    QVERIFY(row);
    QCOMPARE(row->symbol->property("symbol").toString(), QString("arrow.down.circle"));
    QCOMPARE(row->name->fullText(), QString("empty-or-not.txt"));
    // No block has come, so the bar stands at 0 out of the 1000 steps that progressValue() scales
    // to.
    QCOMPARE(row->progress->value(), 0);
    QCOMPARE(row->progress->maximum(), 1000);
    QVERIFY(panel->grab().save(QString::fromStdString(appEnvironment().screenshots) + "/panel-files.png"));

    // A line of the active session: its own session and transfer id.
    QTest::mouseClick(row->cancel, Qt::LeftButton);
    QCOMPARE(cancels.size(), std::size_t(1));
    QCOMPARE(cancels[0].first, *harness.server().activeSessionID());
    // The service is given the transfer's own id, not the line id that the row is looked up by.
    QCOMPARE(cancels[0].second, line.info.id);

    // Once that session is not the active one, its line's "Cancel" reaches nobody.
    sessions.shutdown();
    QVERIFY(waitUntil([&] { return !harness.server().activeSessionID(); }));
    // The row may or may not still be shown after the session has ended. If it is, its button is
    // clicked, and the count below must stay at 1.
    if (const auto* stale = panel->files()->transfer(line.id)) {
      QTest::mouseClick(stale->cancel, Qt::LeftButton);
    }
    QCOMPARE(cancels.size(), std::size_t(1));
  }

  // Cancelling a transfer takes its row away and the panel fits what is left, in the one refresh
  // that follows the server's change.
  void theHeightFollowsACancelledTransfer() {
    AppServerHarness harness;
    PanelSessions sessions(harness);
    auto& phone = sessions.pair("Phone", DevicePermissions{true, true, true, true, false});
    // The last argument is false as in the test before, so the transfer is still running when it
    // is cancelled.
    phone.outgoing = PanelSessions::Device::Outgoing{"never-comes.txt", Bytes(100, 0x41), false};
    QVERIFY(sessions.start());
    auto panel = harness.makePanel();
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    QVERIFY(sessions.connect(phone));
    QVERIFY(waitUntil([&] { return !harness.server().transfers().empty(); }));
    const auto line = harness.server().transfers()[0];
    QVERIFY(waitUntil([&] { return panel->files()->transfer(line.id) != nullptr; }));
    {
      // An empty text means that the height fits. Checked before the cancel too, so that a
      // mismatch afterwards can only come from the row going away.
      const QString odd = heightUnlikeReopened(*panel);
      QVERIFY2(odd.isEmpty(), qPrintable(odd));
    }
    // Takes away the handler that follows the server's changes, so that the refresh() below is the
    // one that has to remove the row and set the height.
    harness.server().setOnChange({});
    QTest::mouseClick(panel->files()->transfer(line.id)->cancel, Qt::LeftButton);
    // Waits for both effects, the transfer gone and the problem reported, so that the single
    // refresh meets the final state.
    QVERIFY(waitUntil([&] { return harness.server().transfers().empty() && harness.server().fileProblem(); }));
    panel->refresh();
    QVERIFY(!panel->files()->transfer(line.id));
    {
      const QString odd = heightUnlikeReopened(*panel);
      QVERIFY2(odd.isEmpty(), qPrintable(odd));
    }
    sessions.shutdown();
  }

  void showReachesTheFileManager() {
    auto bus = QDBusConnection::sessionBus();
    QVERIFY2(bus.isConnected(), "the fixture's session bus");
    FileManagerRecorder recorder;
    // The object is registered before the service name, so whoever finds the name on the bus can
    // already call it.
    QVERIFY(bus.registerObject(FileManager::objectPath, &recorder, QDBusConnection::ExportAllSlots));
    QVERIFY(bus.registerService(FileManager::service));

    AppServerHarness harness;
    PanelSessions sessions(harness);
    auto& phone = sessions.pair("Phone", DevicePermissions{true, true, true, true, false});
    // The space and the percent sign both need encoding in a URI. Here the last argument is true,
    // and the file does arrive.
    phone.outgoing = PanelSessions::Device::Outgoing{"photo 100%.txt", Bytes(300, 0x42), true};
    QVERIFY(sessions.start());
    auto panel = harness.makePanel();
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    QVERIFY(sessions.connect(phone));
    QVERIFY(waitUntil([&] { return !harness.server().receivedFiles().empty(); }, 10000));
    panel->refresh();
    const auto file = harness.server().receivedFiles()[0];
    const auto* row = panel->files()->received(file.id);
    QVERIFY(row);
    QCOMPARE(row->text->fullText(), QString::fromStdString("“" + file.name + "” from Phone"));
    QTest::mouseClick(row->show, Qt::LeftButton);
    QVERIFY(waitUntil([&] { return !recorder.shown.isEmpty(); }));
    // The expected URI is fully encoded: the name ends as "photo%20100%25.txt". Sent unencoded,
    // the percent sign could be read as the start of an escape.
    QCOMPARE(recorder.shown, QStringList{QUrl::fromLocalFile(QString::fromStdString(file.path)).toString(QUrl::FullyEncoded)});
    // Decoding the URI must give the original name again, as a file manager would see it.
    QVERIFY(QUrl(recorder.shown[0]).toLocalFile().endsWith("photo 100%.txt"));
    QVERIFY(panel->grab().save(QString::fromStdString(appEnvironment().screenshots) + "/panel-received.png"));
    sessions.shutdown();
    // The session bus connection is shared by the whole process, so the name and the object are
    // given back before the recorder goes out of scope.
    bus.unregisterService(FileManager::service);
    bus.unregisterObject(FileManager::objectPath);
  }
};

QS_APP_TEST(PanelFilesTest);

}  // namespace qs::test

#include "panel_files_test.moc"
