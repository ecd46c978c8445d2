#pragma once
// The access-log window: the newest records of the process's one access log, a check of its hash
// chain, a copy of its files into a folder the person picks, and how many months it keeps.
//
// One window per process, made on the first show() and only hidden when closed; release() deletes
// it (the application calls it at aboutToQuit, since a window that outlives QApplication crashes at
// exit). GUI thread only.
//
// The log's recent(), verify() and exportTo() wait behind every record queued before them, and the
// GUI thread also runs the server: all three run on the worker executor and hand their result back
// through the main executor to a QPointer, so a stalled disk never stalls prompts or sessions. Each
// reload carries a generation number and only the newest one is applied.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "kit/accesslog/access_log.h"
#include "kit/base/executor.h"

class QComboBox;
class QFileDialog;
class QLabel;
class QListWidget;
class QPushButton;

#include <unicode/uversion.h>
U_NAMESPACE_BEGIN
class DateFormat;
U_NAMESPACE_END

namespace qs {

class HostServer;

class AccessLogWindow final : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* titleText = "Access Log — Quillspan Host";
  static constexpr const char* introText =
      "What happened on this computer through Quillspan: who connected, when, how, and what was changed. "
      "The log stays on this computer. Newest entries first.";
  static constexpr const char* emptyText = "No entries yet";
  // The list's name for screen readers.
  static constexpr const char* listName = "Access log entries";
  static constexpr const char* keepForTitle = "Keep for";
  static constexpr const char* monthsSuffix = " months";
  static constexpr const char* refreshTitle = "Refresh";
  static constexpr const char* verifyTitle = "Verify";
  static constexpr const char* exportTitle = "Export…";
  static constexpr const char* exportPrompt = "Export";
  static constexpr const char* exportMessage = "Choose the folder to copy the access log into";
  static constexpr const char* copiedPrefix = "Copied to ";
  static constexpr const char* copyFailedPrefix = "The log could not be copied: ";
  static constexpr const char* unreadableLine = ", line ";
  static constexpr const char* unreadableEnd = ": not a line of this log (changed or cut off)";
  static constexpr const char* markerAfterSummary =
      " At the last start the end of the log was not as this computer had left it: ";
  static constexpr std::size_t listLimit = 200;
  static constexpr int defaultWidth = 720;
  static constexpr int defaultHeight = 520;

  struct Services {
    std::shared_ptr<HostServer> server;
    std::shared_ptr<AccessLog> log;
    std::shared_ptr<Executor> main;    // the GUI thread
    std::shared_ptr<Executor> worker;  // where the log's blocking calls wait; never the log's queue
    // Shows a new export folder selected in the file manager; FileManager::showItem by default.
    std::function<void(const std::filesystem::path&)> reveal;
    std::string locale;  // ICU locale of record times; empty: ICU's default
    std::string zone;    // their time zone; empty: ICU's default
  };

  // Opens the window (made on first use) or brings it to the front.
  static AccessLogWindow* show(Services services);
  // The window when it was made.
  static AccessLogWindow* current();
  // Deletes the window; the next show() makes a new one.
  static void release();

  ~AccessLogWindow() override;

  // Follows the server's published access-log status and retention.
  void refresh();
  void reload();
  void verify();
  // The non-modal folder picker; its choice goes to exportInto().
  void chooseExportFolder();
  void exportInto(const std::filesystem::path& folder);

  // ---- Texts (pure) ----
  // The warning for a status, absent when it shows nothing.
  static std::optional<std::string> statusText(const AccessLog::Status& status);
  // The message after a verification, and whether it is a problem.
  struct Message {
    std::string text;
    bool problem = false;
    friend bool operator==(const Message&, const Message&) = default;
  };
  static Message verifyMessage(const AccessLogVerifier::Result& result, const std::optional<std::string>& markerProblem);
  static Message exportMessageOf(const AccessLog::ExportResult& result);
  static std::string unreadableText(const AccessLog::Entry::Unreadable& entry);
  // A row as a screen reader reads it: "time, who, #seq: what", or the unreadable line.
  static std::string accessibleText(const std::vector<std::string>& rowTexts);

  // ---- For tests ----
  QListWidget* list() const { return list_; }
  QLabel* emptyLabel() const { return empty_; }
  QLabel* statusLabel() const { return status_; }
  QLabel* messageLabel() const { return message_; }
  QComboBox* keepForBox() const { return keepFor_; }
  QPushButton* refreshButton() const { return refresh_; }
  QPushButton* verifyButton() const { return verify_; }
  QPushButton* exportButton() const { return export_; }
  QFileDialog* folderDialog() const { return dialog_; }
  const std::optional<Message>& message() const { return shownMessage_; }
  // Work handed to the worker whose result has not come back.
  int busy() const { return busy_; }
  // The texts of each row: time, who, "#seq", what; or the unreadable line alone.
  std::vector<std::vector<std::string>> rowTexts() const;
  // A record's time as the window shows it.
  std::string timeText(const std::string& recordTime) const;

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit AccessLogWindow(Services services);

  void build();
  // The log's folder on one line, cut in the middle to the window's width.
  void elidePath();
  void showEntries(std::vector<AccessLog::Entry> entries);
  // Every row as wide as the list and as tall as its text needs there.
  void fitRows();
  void showMessage(Message message);
  // Runs `work` on the worker and `done` on the GUI thread with its result, unless the window went.
  template <typename Result>
  void onWorker(std::function<Result(AccessLog&)> work, std::function<void(AccessLogWindow&, Result)> done);

  Services services_;
  std::unique_ptr<icu::DateFormat> dates_;
  std::vector<AccessLog::Entry> entries_;
  std::optional<Message> shownMessage_;
  std::uint64_t generation_ = 0;
  int busy_ = 0;

  QLabel* empty_ = nullptr;
  QListWidget* list_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* message_ = nullptr;
  QComboBox* keepFor_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QPushButton* verify_ = nullptr;
  QPushButton* export_ = nullptr;
  QLabel* path_ = nullptr;
  QFileDialog* dialog_ = nullptr;
};

}  // namespace qs
