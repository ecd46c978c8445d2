// The main executor: tasks and timers run on the GUI thread, whichever thread asked; order, cancel
// and close hold as for every executor.

#include <atomic>
#include <thread>

#include <QThread>
#include <QtTest/QtTest>

#include "app/qt_main_executor.h"
#include "app/symbol_icon.h"
#include "app/panel_items.h"
#include "tests/app/app_server_harness.h"
#include "tests/app/app_test.h"

namespace qs::test {

// Checks that QtMainExecutor runs tasks and timers on the GUI thread in the order posted, and
// drops them after a cancel or close. The tests themselves run on the GUI thread, so nothing
// posted can run until they wait and let the event loop turn. Helper threads are joined before
// that wait, which fixes the order of posts and makes plain shared variables usable. The last
// tests check that the symbols used by the panel and the prompts can be drawn.
class QtMainExecutorTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void postsFromAnyThreadRunInOrderOnTheGuiThread() {
    QtMainExecutor executor;
    std::vector<int> order;
    std::atomic<bool> offThread{false};
    executor.post([&] { order.push_back(1); });
    std::thread other([&] {
      executor.post([&] {
        offThread = QThread::currentThread() != QCoreApplication::instance()->thread();
        order.push_back(2);
      });
    });
    // Without the join the second and third post would race, and 1, 3, 2 would be a valid order.
    other.join();
    executor.post([&] { order.push_back(3); });
    QVERIFY(order.empty());  // never inside the call that posts
    QVERIFY(waitUntil([&] { return order.size() == 3; }));
    QCOMPARE(order, (std::vector<int>{1, 2, 3}));
    QVERIFY(!offThread);
  }

  void timersFromAPoolThreadStartOnTheGuiThread() {
    QtMainExecutor executor;
    std::atomic<bool> ran{false};
    std::atomic<bool> onGui{false};
    std::uint64_t postedAt = 0;
    std::uint64_t ranAt = 0;
    // This thread has no Qt event loop and ends at once, so a timer started on it would never
    // fire; the executor has to start it on the GUI thread.
    std::thread other([&] {
      postedAt = executor.now();
      executor.postAfter(std::chrono::milliseconds(80), [&] {
        ranAt = executor.now();
        onGui = QThread::currentThread() == QCoreApplication::instance()->thread();
        ran = true;
      });
    });
    other.join();
    QVERIFY(waitUntil([&] { return ran.load(); }));
    QVERIFY(onGui);
    // The clock counts microseconds: 80 ms are 80'000, and 1 ms of that is allowed for timer
    // rounding.
    QVERIFY(ranAt - postedAt >= 79'000);
  }

  // The rows differ in the thread that arms the timer; the cancel comes from the GUI thread in
  // both.
  void cancelledTimerNeverRuns_data() {
    QTest::addColumn<bool>("fromOtherThread");
    QTest::newRow("GUI thread") << false;
    QTest::newRow("other thread") << true;
  }
  void cancelledTimerNeverRuns() {
    QFETCH(bool, fromOtherThread);
    QtMainExecutor executor;
    bool ran = false;
    TimerHandle handle;
    auto arm = [&] { handle = executor.postAfter(std::chrono::milliseconds(30), [&] { ran = true; }); };
    if (fromOtherThread) {
      std::thread(arm).join();
    } else {
      arm();
    }
    QVERIFY(handle.pending());
    QVERIFY(handle.cancel());
    // Four times the delay of 30 ms, so a timer that survived the cancel would have fired.
    QTest::qWait(120);
    QVERIFY(!ran);
    QVERIFY(!handle.pending());
  }

  void isCurrentOnlyInsideItsTasks() {
    QtMainExecutor executor;
    // This is the GUI thread, yet the answer is no: isCurrent() asks whether one of the executor's
    // tasks is running, not which thread this is.
    QVERIFY(!executor.isCurrent());
    bool inside = false;
    // Starts as true, so the check fails unless the other thread really stores false.
    std::atomic<bool> elsewhere{true};
    executor.post([&] { inside = executor.isCurrent(); });
    std::thread([&] { elsewhere = executor.isCurrent(); }).join();
    QVERIFY(waitUntil([&] { return inside; }));
    QVERIFY(!elsewhere);
  }

  // Covers three cases: a task already queued, a timer still pending and a post made after the
  // close. All are dropped silently.
  void closeDropsWhatIsQueuedAndLaterPosts() {
    QtMainExecutor executor;
    int ran = 0;
    executor.post([&] { ++ran; });
    executor.postAfter(std::chrono::milliseconds(10), [&] { ++ran; });
    executor.close();
    executor.post([&] { ++ran; });
    QTest::qWait(60);
    QCOMPARE(ran, 0);
  }

  // Every symbol the panel and the prompts name has a drawing (a bare X server has no theme).
  void everyNamedSymbolIsDrawn_data() {
    QTest::addColumn<QString>("name");
    for (const char* name :
         {"rectangle.on.rectangle", "rectangle.on.rectangle.fill", "rectangle.on.rectangle.angled", "lock.fill",
          "lock.shield.fill", "exclamationmark.triangle", "exclamationmark.shield", "eye.slash.fill",
          "checkmark.circle.fill", "xmark.circle.fill", "iphone.and.arrow.forward", "person.badge.shield.checkmark",
          "globe", "wifi"}) {
      QTest::newRow(name) << QString(name);
    }
  }
  void everyNamedSymbolIsDrawn() {
    QFETCH(QString, name);
    QVERIFY(isKnownSymbol(name.toStdString()));
    const auto image = symbolPixmap(name.toStdString(), Qt::black, 24).toImage();
    int painted = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) painted += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
    }
    // At scale 1 the picture has 24 × 24 = 576 pixels; more than 20 that are not fully transparent
    // rule out an empty drawing.
    QVERIFY(painted > 20);
  }

  void panelSymbolsAreAllKnown() {
    // The fields are filled so that panel items depending on them can appear, and the loop runs
    // with both flags off and then both on.
    PanelSnapshot s;
    s.clientName = "x";
    s.encryption = "e";
    s.lastError = "p";
    s.privacyScreenOn = true;
    s.untrustedStores = {"settings"};
    for (bool hardened : {false, true}) {
      s.encryptionIsHardened = hardened;
      s.accessibilityGranted = hardened;
      for (const auto& item : panelItems(s)) {
        if (!item.symbol.empty()) QVERIFY2(isKnownSymbol(item.symbol), item.symbol.c_str());
      }
    }
    // Guards the check itself: a lookup that accepted any name would make the tests above
    // worthless.
    QVERIFY(!isKnownSymbol("no.such.symbol"));
  }
};

QS_APP_TEST(QtMainExecutorTest);

}  // namespace qs::test

#include "qt_main_executor_test.moc"
