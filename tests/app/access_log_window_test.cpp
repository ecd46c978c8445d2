// The access-log window: its texts, the newest 200 records of a large log, a tampered record found
// where an independent chain check finds it, the export, "Keep for", one window however often it is
// opened, and a GUI that keeps answering while the log's queue is held.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <QAccessible>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QtTest>

#include "app/access_log_window.h"
#include "tests/app/app_server_harness.h"
#include "tests/app/app_test.h"
#include "tests/app/x_probe.h"
#include "tests/support/manual_executor.h"
#include "tests/support/temp_folder.h"

// Drives the access-log window through its own widgets and checks what it shows against files the
// test wrote itself. writeLog puts a chained log on disk, LogFixture joins a server harness, a
// log, a worker and the window's services, and settle waits until the window has no operation
// under way before a result is read. The log has to be in the harness before open() asks for the
// server, and the window has to go before the fixture's members do. The text tests, statusText and
// messages, call static functions and need no window. The others each build their own fixture, so
// no log carries over between them.
Q_DECLARE_METATYPE(qs::AccessLog::Status)
Q_DECLARE_METATYPE(std::optional<std::string>)

namespace qs::test {
namespace {

// Writes `count` chained records spread evenly over the months given, as the log's own files; each
// sets "lockOnEnd" to `value`, or to "on" and "off" in turn.
void writeLog(const std::filesystem::path& folder, std::uint64_t count, const std::vector<std::string>& months,
              const std::string& value = {}) {
  // The months must not be empty, since the count is divided by their number. With a count of 0
  // the folder is made and no file is written.
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  std::string previous(AccessLogRecord::genesis);
  // Rounds up so that the month index stays in range: 50,000 records over three months give 16,667
  // a month, and the last month takes the remaining 16,666.
  const std::uint64_t perMonth = (count + months.size() - 1) / months.size();
  std::ofstream out;
  std::string openMonth;
  for (std::uint64_t seq = 1; seq <= count; ++seq) {
    const std::string& month = months[(seq - 1) / perMonth];
    if (month != openMonth) {
      // On the first pass nothing is open and close() sets the stream's fail bit; the open() that
      // follows clears it when it succeeds.
      out.close();
      out.open(folder / ("access-" + month + ".log"), std::ios::binary | std::ios::trunc);
      openMonth = month;
    }
    const auto inMonth = (seq - 1) % perMonth;
    char time[32];
    // The day moves on every 2,000 records, so a month can take 56,000 of them before the day
    // passes 28, which every month has. Record 50,000 is number 16,665 of its month counting from
    // 0: day 1 + 8 = 9, hour 277 % 24 = 13, minute 45, second 50,000 % 60 = 20.
    std::snprintf(time, sizeof time, "%s-%02dT%02d:%02d:%02d.000Z", month.c_str(), static_cast<int>(1 + inMonth / 2000),
                  static_cast<int>(inMonth / 60 % 24), static_cast<int>(inMonth % 60), static_cast<int>(seq % 60));
    // An odd number says "on" and an even one "off" when no value is given; the tests below rely
    // on this for records 75 and 49,802.
    AccessLogRecord record(seq, time, "setting.changed",
                           {{"name", AccessLogValue(std::string("lockOnEnd"))},
                            {"value", AccessLogValue(value.empty() ? std::string(seq % 2 ? "on" : "off") : value)},
                            {"by", AccessLogValue(std::string("panel"))}},
                           previous);
    // The same text is written and hashed, and the hash leaves out the newline. pythonChainBreak
    // splits at newlines before hashing, so both sides cover the same bytes.
    const std::string line = record.line();
    out << line << '\n';
    previous = AccessLogRecord::hashOf(line);
  }
  // Closing flushes the last file, so a caller can read or change it as soon as this returns.
  out.close();
  // The stream creates its files with whatever mode the umask leaves, so owner-only access is set
  // afterwards.
  for (const auto& file : AccessLog::logFiles(folder)) {
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

// The harness with a log of its folder that has no head-note key (so a log written by the test is not
// reported as replaced) on the given queue; the server is made over it.
struct LogFixture {
  // Without a queue the log gets one from the harness's pool, which runs by itself. A test that
  // wants to hold the log back passes its own.
  explicit LogFixture(std::shared_ptr<Executor> queue = nullptr) {
    logQueue = queue ? queue : std::shared_ptr<Executor>(harness.pool->makeExecutor());
    // Has to happen before the server is first asked for, because the server is made over the log
    // found in the stores. The 12 is the retention in months that the "Keep for" box shows at
    // first.
    harness.stores.accessLog = AccessLog::create(harness.logPath, std::nullopt, 12, &std::chrono::system_clock::now,
                                                 logQueue);
  }
  // Runs before any member is destroyed. The window's reveal callback points into this fixture and
  // must not outlive it.
  ~LogFixture() { AccessLogWindow::release(); }

  AccessLogWindow* open() {
    AccessLogWindow::Services services;
    services.server = harness.serverHandle();
    services.log = harness.stores.accessLog;
    services.main = harness.main;
    services.worker = worker;
    // Notes the path instead of opening a file manager, so a test can count the reveals and find
    // the folder an export made.
    services.reveal = [this](const std::filesystem::path& path) { revealed.push_back(path); };
    // Locale and time zone are fixed so that the row times can be compared as exact text on any
    // machine.
    services.locale = "en_US";
    services.zone = "UTC";
    auto* window = AccessLogWindow::show(std::move(services));
    // Looks the window up at each change instead of keeping a pointer to it, as the window may
    // have been released by then.
    harness.server().setOnChange([](HostServer::Field) {
      if (auto* current = AccessLogWindow::current()) current->refresh();
    });
    return window;
  }

  // Opening, refreshing, verifying and exporting only start work, and each counts in busy() until
  // it is done. Lists and messages are therefore read after this has returned true.
  static bool settle(AccessLogWindow* window) {
    return waitUntil([window] { return window->busy() == 0; }, 20000);
  }

  // Declared first because the worker's initialiser takes its executor from the harness's pool;
  // members are initialised in the order they are declared.
  AppServerHarness harness;
  std::shared_ptr<Executor> logQueue;
  std::shared_ptr<Executor> worker{harness.pool->makeExecutor()};
  std::vector<std::filesystem::path> revealed;
};

// The first line whose "prev" is not the SHA-256 of the line before, as "file:line", found by a
// second implementation.
std::string pythonChainBreak(const std::filesystem::path& folder) {
  // The expected hash is carried from one file to the next, so a break at a month's border is
  // found too. Sorting the names puts the months in order, because year and month have fixed
  // widths. The [:-1] drops the empty piece after the last newline, and lines count from 1 as in
  // the window's texts.
  const std::string script = R"(
import hashlib, json, os, sys
folder = sys.argv[1]
previous = "0" * 64
for name in sorted(n for n in os.listdir(folder) if n.startswith("access-") and n.endswith(".log")):
    with open(os.path.join(folder, name), "rb") as f:
        for number, raw in enumerate(f.read().split(b"\n")[:-1], 1):
            if json.loads(raw)["prev"] != previous:
                print(f"{name}:{number}")
                sys.exit(0)
            previous = hashlib.sha256(raw).hexdigest()
print("intact")
)";
  // The folder is passed as an argument, which the script reads as sys.argv[1], so its path needs
  // no quoting inside the script.
  auto result = runProgram({"python3", "-c", script, folder.string()});
  while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
  return result.output;
}

// WindowText is the palette role a QLabel draws its text in.
QColor labelColor(QLabel* label) { return label->palette().color(QPalette::WindowText); }

}  // namespace

// QtTest runs each private slot as a test, except that a slot whose name ends in _data supplies
// the rows for the test it is named after.
class AccessLogWindowTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // A status starts with the count of failed writes and the count of dropped entries, then the
  // last error and the marker problem. Each row expects either no text at all or the whole text,
  // so the order of the sentences is checked as well. The column types need the metatype
  // declarations at the top.
  void statusText_data() {
    QTest::addColumn<AccessLog::Status>("status");
    QTest::addColumn<std::optional<std::string>>("expected");
    QTest::newRow("healthy") << AccessLog::Status{} << std::optional<std::string>();
    QTest::newRow("a last error alone is no problem")
        << AccessLog::Status{0, 0, std::string("disk full"), std::nullopt} << std::optional<std::string>();
    QTest::newRow("failures with their error, then dropped")
        << AccessLog::Status{3, 2, std::string("No space left on device"), std::nullopt}
        << std::optional<std::string>(
               "3 entries could not be written (No space left on device). 2 entries were dropped while the disk did "
               "not answer.");
    QTest::newRow("failures without an error")
        << AccessLog::Status{1, 0, std::nullopt, std::nullopt}
        << std::optional<std::string>("1 entries could not be written.");
    QTest::newRow("marker problem last")
        << AccessLog::Status{0, 4, std::nullopt, std::string("the note of the last record is missing")}
        << std::optional<std::string>(
               "4 entries were dropped while the disk did not answer. The log is not as this computer left it: the "
               "note of the last record is missing.");
  }
  void statusText() {
    QFETCH(AccessLog::Status, status);
    QFETCH(std::optional<std::string>, expected);
    QCOMPARE(AccessLogWindow::statusText(status), expected);
  }

  void messages() {
    AccessLogVerifier::Result intact;
    // The expected texts are built from the result's own summary(), so this checks what is added
    // to it and whether it counts as a problem, not how the summary is worded.
    intact.files = 1;
    intact.records = 2;
    intact.firstSeq = 1;
    intact.lastSeq = 2;
    QCOMPARE(AccessLogWindow::verifyMessage(intact, std::nullopt), (AccessLogWindow::Message{intact.summary(), false}));
    // An intact chain whose end was not as left at the last start is still a problem.
    QCOMPARE(AccessLogWindow::verifyMessage(intact, std::string("the note of the last record is not valid")),
             (AccessLogWindow::Message{intact.summary() +
                                           " At the last start the end of the log was not as this computer had left "
                                           "it: the note of the last record is not valid.",
                                       true}));
    AccessLogVerifier::Result broken = intact;
    broken.problem = AccessLogVerifier::Problem{"access-2026-12.log", 7, AccessLogVerifier::Break::chain, 7};
    QCOMPARE(AccessLogWindow::verifyMessage(broken, std::nullopt), (AccessLogWindow::Message{broken.summary(), true}));

    // The outcome is a path or an error: with a path the message names the copy, without one it
    // carries the error code's text and is marked as a problem.
    QCOMPARE(AccessLogWindow::exportMessageOf({std::filesystem::path("/tmp/x/Quillspan access log 1"), {}}),
             (AccessLogWindow::Message{"Copied to /tmp/x/Quillspan access log 1", false}));
    QCOMPARE(AccessLogWindow::exportMessageOf({std::nullopt, std::make_error_code(std::errc::permission_denied)}),
             (AccessLogWindow::Message{"The log could not be copied: Permission denied", true}));
    // A file name is shown without its control characters.
    QCOMPARE(AccessLogWindow::unreadableText({"access-2026-12\x1b[2J.log", 12}),
             std::string("access-2026-12[2J.log, line 12: not a line of this log (changed or cut off)"));
  }

  void emptyLogSaysSo() {
    LogFixture fixture;
    auto* window = fixture.open();
    // The first load runs in the background, so whether the log is empty is known only after it
    // has finished.
    QVERIFY(LogFixture::settle(window));
    QCOMPARE(window->list()->count(), 0);
    QVERIFY(window->emptyLabel()->isVisible());
    QCOMPARE(window->emptyLabel()->text(), QString("No entries yet"));
    QCOMPARE(window->windowTitle(), QString("Access Log — Quillspan Host"));
    QVERIFY(!window->statusLabel()->isVisible());
    QVERIFY(!window->messageLabel()->isVisible());
  }

  void openedTwiceIsOneWindow() {
    LogFixture fixture;
    auto* first = fixture.open();
    // Closing only hides the window: the second open() has to bring back the same object.
    first->close();
    QVERIFY(!first->isVisible());
    auto* second = fixture.open();
    QCOMPARE(second, first);
    QVERIFY(second->isVisible());
    int titled = 0;
    // topLevelWidgets() lists hidden windows as well, so a second window left behind unseen would
    // be counted here.
    for (auto* widget : QApplication::topLevelWidgets()) {
      if (widget->windowTitle() == AccessLogWindow::titleText) ++titled;
    }
    QCOMPARE(titled, 1);
    QVERIFY(LogFixture::settle(second));
  }

  // 50,000 records over three months and one line that does not read among the newest.
  void newestTwoHundredOfALargeLog() {
    LogFixture fixture;
    writeLog(fixture.harness.logPath, 50'000, {"2026-10", "2026-11", "2026-12"});
    const auto newest = fixture.harness.logPath / "access-2026-12.log";
    // A line among the last ten breaks: it is listed where it stands.
    std::string contents;
    {
      std::ifstream in(newest, std::ios::binary);
      contents.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Walks back from the final newline over five line ends: those of records 49,999, 49,998,
    // 49,997, 49,996 and 49,995. The loop's last decrement leaves lineStart on the newline that
    // ends record 49,995, so lineStart + 1 is where record 49,996 begins.
    std::size_t lineStart = contents.size() - 1;
    for (int found = 0; found < 5; --lineStart) {
      if (contents[lineStart - 1] == '\n') ++found;
    }
    const std::size_t lineNumber = std::count(contents.begin(), contents.begin() + lineStart + 1, '\n') + 1;
    // The line is added between two records and replaces none, so the sequence numbers around it
    // stay complete.
    contents.insert(lineStart + 1, "{\"seq\":broken\n");
    {
      std::ofstream out(newest, std::ios::binary | std::ios::trunc);
      out << contents;
    }

    auto* window = fixture.open();
    QVERIFY(LogFixture::settle(window));
    const auto rows = window->rowTexts();
    QCOMPARE(window->list()->count(), 200);
    QCOMPARE(rows.size(), std::size_t(200));
    QVERIFY(!window->emptyLabel()->isVisible());
    // A record's row has four cells: time, origin, sequence number and description. A line that
    // cannot be read has a single cell with its text.
    QCOMPARE(rows[0].size(), std::size_t(4));
    QCOMPARE(rows[0][2], std::string("#50000"));
    QCOMPARE(rows[0][1], std::string("This computer"));
    // Record 50,000 was written at 2026-12-09T13:45:20.000Z: ICU's short date and medium time of
    // en_US in UTC (with its narrow no-break space).
    QCOMPARE(rows[0][0], std::string("12/9/26, 1:45:20\u202fPM"));
    // A time text that does not read as a date is shown as it is.
    QCOMPARE(window->timeText("yesterday"), std::string("yesterday"));
    std::vector<std::string> order;
    // Rows of one cell get a "?" since they have no sequence number to look up.
    for (const auto& row : rows) order.push_back(row.size() == 1 ? "?" : row[2]);
    QCOMPARE(order[0], std::string("#50000"));
    QCOMPARE(order[4], std::string("#49996"));
    QCOMPARE(rows[5], std::vector<std::string>{"access-2026-12.log, line " + std::to_string(lineNumber) +
                                               ": not a line of this log (changed or cut off)"});
    QCOMPARE(order[6], std::string("#49995"));
    // The unreadable line takes one of the 200 places, which leaves 199 records: 50,000 down to
    // 49,802.
    QCOMPARE(order[199], std::string("#49802"));
    QCOMPARE(rows[199][3], std::string("Setting changed: Lock when a session ends → off"));
  }

  // Rows follow the list's width as the window changes size: the sequence number whole at the
  // right, the description wrapped to its full height; a screen reader reads the list and each row.
  void rowsFollowTheListsWidth() {
    LogFixture fixture;
    writeLog(fixture.harness.logPath, 40, {"2026-12"},
             "a value long enough to take more than one line of the list when the window is at its narrowest, "
             "and two lines when it is wide");
    auto* window = fixture.open();
    QVERIFY(LogFixture::settle(window));
    QCOMPARE(window->list()->count(), 40);
    auto* list = window->list();
    // Returns an empty string when every row fits, otherwise the first fault found, which becomes
    // the failure text.
    const auto tidy = [&]() -> QString {
      // Rows are measured against the viewport, which leaves out the list's frame and a visible
      // scroll bar.
      const int width = list->viewport()->width();
      for (int index = 0; index < list->count(); ++index) {
        auto* row = list->itemWidget(list->item(index));
        if (row->width() != width) return QString("row %1 is %2 wide in %3").arg(index).arg(row->width()).arg(width);
        for (auto* label : row->findChildren<QLabel*>()) {
          if (label->text().startsWith("#") && label->width() < label->sizeHint().width()) {
            return QString("row %1: %2 is cut").arg(index).arg(label->text());
          }
          // A wrapped label's needed height depends on its width, so it is asked for at the width
          // the label has now.
          if (label->wordWrap() && label->height() < label->heightForWidth(label->width())) {
            return QString("row %1: its description is cut").arg(index);
          }
        }
      }
      return {};
    };
    // Goes from narrow to wide and back to narrow, so rows have to shrink in height as well as
    // grow again.
    for (const QSize size : {QSize(560, 360), QSize(1000, 520), QSize(600, 400)}) {
      window->resize(size);
      QVERIFY(waitUntil([&] { return window->size() == size; }));
      QString problem;
      // The rows may be laid out only after the window has its new size, so the check is repeated
      // until it passes or time runs out.
      QVERIFY2(waitUntil([&] { return (problem = tidy()).isEmpty(); }, 2000), qPrintable(problem));
    }

    auto* accessible = QAccessible::queryAccessibleInterface(list);
    QVERIFY(accessible);
    QCOMPARE(accessible->text(QAccessible::Name), QString("Access log entries"));
    const auto rows = window->rowTexts();
    const QString first = QString::fromStdString(AccessLogWindow::accessibleText(rows[0]));
    QVERIFY(first.startsWith(QString::fromStdString(rows[0][0] + ", This computer, #40: Setting changed: ")));
    bool read = false;
    // Looks through the children for the first row's text, so the test does not depend on which
    // index the list gives it.
    for (int index = 0; index < accessible->childCount() && !read; ++index) {
      read = accessible->child(index)->text(QAccessible::Name) == first;
    }
    QVERIFY(read);
  }

  void tamperedRecordShowsItsBreak() {
    LogFixture fixture;
    writeLog(fixture.harness.logPath, 300, {"2026-11", "2026-12"});
    const auto file = fixture.harness.logPath / "access-2026-11.log";
    std::string contents;
    {
      std::ifstream in(file, std::ios::binary);
      contents.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Record 75 says "off" where it said "on": still a canonical line, but the next one no longer fits.
    const auto at = contents.find("\"seq\":75,");
    QVERIFY(at != std::string::npos);
    // Searching on from the sequence number finds record 75's own value, as that comes later in
    // the same line.
    const auto value = contents.find("\"value\":\"on\"", at);
    // The new value is "no", as long as the old one: both texts are 12 characters, so no other
    // byte of the file moves.
    contents.replace(value, 12, "\"value\":\"no\"");
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << contents;
    }
    const std::string expected = pythonChainBreak(fixture.harness.logPath);
    QCOMPARE(expected, std::string("access-2026-11.log:76"));

    auto* window = fixture.open();
    QVERIFY(LogFixture::settle(window));
    QTest::mouseClick(window->verifyButton(), Qt::LeftButton);
    QVERIFY(LogFixture::settle(window));
    QVERIFY(window->message().has_value());
    QVERIFY(window->message()->problem);
    const std::string text = window->messageLabel()->text().toStdString();
    QVERIFY2(text.find("access-2026-11.log, line 76") != std::string::npos, text.c_str());
    QVERIFY(window->messageLabel()->isVisible());
    QCOMPARE(labelColor(window->messageLabel()), QColor(0xe0, 0x7a, 0x00));

    // An intact log reads as such, in the secondary colour.
    std::filesystem::remove_all(fixture.harness.logPath);
    // The log is replaced under the open window, so the next Verify has to read the files again.
    writeLog(fixture.harness.logPath, 10, {"2026-12"});
    QTest::mouseClick(window->verifyButton(), Qt::LeftButton);
    QVERIFY(LogFixture::settle(window));
    QVERIFY(!window->message()->problem);
    QCOMPARE(pythonChainBreak(fixture.harness.logPath), std::string("intact"));
    QCOMPARE(window->list()->count(), 10);  // verifying reloads the list
  }

  void exportCopiesTheFiles() {
    LogFixture fixture;
    writeLog(fixture.harness.logPath, 500, {"2026-11", "2026-12"});
    auto* window = fixture.open();
    QVERIFY(LogFixture::settle(window));
    TempFolder targetFolder("qs-log-export");
    const std::filesystem::path target(targetFolder.path());

    // A cancelled picker changes nothing.
    QTest::mouseClick(window->exportButton(), Qt::LeftButton);
    QVERIFY(window->folderDialog() && window->folderDialog()->isVisible());
    QCOMPARE(window->folderDialog()->windowTitle(), QString("Choose the folder to copy the access log into"));
    // The picker may block its own window at most, never the whole application.
    QVERIFY(!window->folderDialog()->isModal() || window->folderDialog()->windowModality() == Qt::WindowModal);
    window->folderDialog()->reject();
    QVERIFY(LogFixture::settle(window));
    QVERIFY(!window->message().has_value());

    QTest::mouseClick(window->exportButton(), Qt::LeftButton);
    // Stands in for a choice made in the picker. Emitting the signal does not close the dialog, so
    // it is hidden by hand.
    Q_EMIT window->folderDialog()->fileSelected(QString::fromStdString(target.string()));
    window->folderDialog()->hide();
    QVERIFY(LogFixture::settle(window));
    QVERIFY(window->message().has_value());
    QVERIFY2(!window->message()->problem, window->message()->text.c_str());
    QCOMPARE(fixture.revealed.size(), std::size_t(1));
    const auto exported = fixture.revealed[0];
    QCOMPARE(window->message()->text, "Copied to " + exported.string());
    QCOMPARE(exported.parent_path(), target);
    // A file named "head" is left out of the comparison on both sides; the count of two files
    // below shows that none was exported either.
    const auto diff = runProgram({"diff", "-r", "-x", "head", fixture.harness.logPath.string(), exported.string()});
    QVERIFY2(diff.status == 0, diff.output.c_str());
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(exported)) {
      struct stat info {};
      QCOMPARE(::stat(entry.path().c_str(), &info), 0);
      // The mask drops the file-type bits and keeps the permissions with the set-user, set-group
      // and sticky bits.
      QCOMPARE(info.st_mode & 07777, mode_t(0600));
      ++files;
    }
    QCOMPARE(files, 2);

    // A folder that is not there: the failure is shown and nothing is revealed.
    window->exportInto(target / "missing");
    QVERIFY(LogFixture::settle(window));
    QVERIFY(window->message()->problem);
    QVERIFY(window->message()->text.starts_with("The log could not be copied: "));
    QCOMPARE(fixture.revealed.size(), std::size_t(1));
  }

  void keepForStoresTheChoice() {
    LogFixture fixture;
    auto* window = fixture.open();
    QVERIFY(LogFixture::settle(window));
    auto* box = window->keepForBox();
    QCOMPARE(box->count(), 3);
    QCOMPARE(box->itemText(0), QString("3 months"));
    QCOMPARE(box->itemText(2), QString("24 months"));
    QCOMPARE(box->currentText(), QString("12 months"));
    // Qt sends activated() when the user picks an entry, and emitting it does not move the box.
    // That the box reads "24 months" afterwards is therefore the window's doing.
    Q_EMIT box->activated(2);
    QCOMPARE(fixture.harness.server().logRetentionMonths(), std::int64_t(24));
    QCOMPARE(fixture.harness.stores.accessLog->retentionMonths(), 24);
    QCOMPARE(box->currentText(), QString("24 months"));
    // Collects every retention change in the log in order, so a change stored twice would show as
    // two values.
    auto changes = [&] {
      std::vector<std::string> values;
      for (const auto& record : fixture.harness.records()) {
        if (record.value("event", "") == "setting.changed" && record.value("name", "") == "logRetentionMonths") {
          values.push_back(record.value("value", ""));
        }
      }
      return values;
    };
    QCOMPARE(changes(), std::vector<std::string>{"24"});
    // The same choice again and a re-sync from the server store nothing more.
    Q_EMIT box->activated(2);
    window->refresh();
    QCOMPARE(changes(), std::vector<std::string>{"24"});
  }

  void statusWarningFollowsTheServer() {
    LogFixture fixture;
    // A log whose head note cannot match: a key is given but no note was ever written.
    AccessLog::Marker marker;
    marker.key = [] {
      // The key's value does not matter here, as there is no note it could match.
      const Bytes key(32, 7);
      return std::optional<SecretBytes>(SecretBytes(ByteView(key)));
    };
    writeLog(fixture.harness.logPath, 3, {"2026-12"});
    // Replaces the fixture's log before open() first asks for the server; afterwards the server
    // would already stand over the old one.
    fixture.harness.stores.accessLog =
        AccessLog::create(fixture.harness.logPath, marker, 12, &std::chrono::system_clock::now, fixture.logQueue);
    auto* window = fixture.open();
    // The server starts after the window is open, so the warning has to reach the window through
    // the change callback that open() set.
    fixture.harness.server().start();
    QVERIFY(LogFixture::settle(window));
    QVERIFY(waitUntil([&] { return fixture.harness.server().accessLogStatus().markerProblem.has_value(); }));
    QVERIFY(waitUntil([&] { return window->statusLabel()->isVisible(); }));
    QVERIFY(window->statusLabel()->text().startsWith("The log is not as this computer left it: "));
    QTest::mouseClick(window->verifyButton(), Qt::LeftButton);
    QVERIFY(LogFixture::settle(window));
    // The chain itself is intact; the marker problem alone turns the verification's message into a
    // problem.
    QVERIFY(window->message()->problem);
    QVERIFY(window->message()->text.find(" At the last start the end of the log was not as this computer had left it: ") !=
            std::string::npos);
    window->resize(AccessLogWindow::defaultWidth, AccessLogWindow::defaultHeight);
    // Waits for rows so that the picture saved next does not show an empty list.
    QVERIFY(waitUntil([&] { return window->list()->count() > 0; }));
    QVERIFY(window->grab().save(QString::fromStdString(appEnvironment().screenshots) + "/access-log-window.png"));
    fixture.harness.server().shutdown();
  }

  // The log's queue does not run until the test lets it: the three operations wait on the worker
  // while the GUI thread keeps turning, and finish once the queue runs.
  void heldQueueLeavesTheGuiAnswering() {
    auto queue = std::make_shared<ManualExecutor>();
    // Only the log's queue is held. The worker still comes from the pool, so operations start and
    // then wait there.
    LogFixture fixture(queue);
    writeLog(fixture.harness.logPath, 20, {"2026-12"});
    TempFolder targetFolder("qs-log-export-held");
    const std::filesystem::path target(targetFolder.path());
    auto* window = fixture.open();
    QTest::mouseClick(window->refreshButton(), Qt::LeftButton);
    QTest::mouseClick(window->verifyButton(), Qt::LeftButton);
    window->exportInto(target);
    int ticks = 0;
    QTimer ticker;
    // The timer fires on the GUI thread, so its ticks stop if an operation blocks that thread.
    // Twenty ticks of 10 ms take about 200 ms, well inside the limit.
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(10);
    QVERIFY(waitUntil([&] { return ticks >= 20; }, 3000));
    QCOMPARE(window->busy(), 4);  // the reload on showing, Refresh, Verify, Export
    QCOMPARE(window->list()->count(), 0);
    QVERIFY(!window->message().has_value());

    // The queue is run at every poll, not once, because the waiting operations may hand it more
    // work after their first step.
    QVERIFY(waitUntil(
        [&] {
          queue->runReady();
          return window->busy() == 0;
        },
        20000));
    QCOMPARE(window->list()->count(), 20);
    QVERIFY(window->message().has_value());
    // Verify and Export both set the message; the export was asked for last, and its text is the
    // one that remains.
    QVERIFY2(window->message()->text.starts_with("Copied to "), window->message()->text.c_str());
    QCOMPARE(fixture.revealed.size(), std::size_t(1));
    // The window goes first, then the queue runs whatever it still holds while the fixture is
    // alive. The fixture's destructor calls release() again, so a second call has to be harmless.
    AccessLogWindow::release();
    queue->runAll();
  }
};

// The .moc file included at the end holds the class's meta-object code. It is needed because a
// class with Q_OBJECT is defined in a source file here, not in a header.
QS_APP_TEST(AccessLogWindowTest);

}  // namespace qs::test

#include "access_log_window_test.moc"
