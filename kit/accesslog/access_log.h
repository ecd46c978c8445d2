#pragma once
// The one append-only, tamper-evident access log of the process.
//
// `log` stamps the record's time on the caller's thread and hands the rest to the store's serial
// queue, which numbers the record, chains it to the hash of the line before, appends it to the file
// of its month ("access-YYYY-MM.log", 0600, in a 0700 folder), forces it to disk and rewrites the
// keyed head note ("head": last seq, last hash, MAC) that lets the next start notice records cut off
// at the end or a replaced log. Writing never blocks the caller on disk work and never fails towards
// it: lost records are counted in the status and reported in the log by a "log.gap" record; records
// refused because 10,000 already wait are only counted.
//
// At the first work of a run the store reads the end of the log, closes a line a crash left without
// its line end, and compares the end with the head note (a mismatch sets `markerProblem` and writes
// an "integrity.failed" record). Month files older than the retention are removed at start and then
// daily, each removal recorded as "log.retention".
//
// Thread rules: `log`, `status`, `flush`, `files`, the retention calls and `startDailyPurge` may be
// called from any thread; all file work runs on the queue. `flush` must not be called on the queue.
// The clock and the marker's key provider are called on the caller's thread and on the queue, so
// they must be safe to call from several threads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/accesslog/access_log_record.h"
#include "kit/accesslog/retention_choices.h"
#include "kit/base/bytes.h"
#include "kit/base/executor.h"
#include "kit/crypto/secret_bytes.h"

namespace qs {

class AccessLog final : public std::enable_shared_from_this<AccessLog> {
 public:
  struct Status {
    std::uint64_t writeFailures = 0;  // records whose writing failed
    std::uint64_t dropped = 0;        // records refused because too many were waiting
    std::optional<std::string> lastError;      // the system's text of the last write failure
    std::optional<std::string> markerProblem;  // why the log's end did not fit the head note

    // `lastError` alone is no problem.
    bool hasProblem() const { return writeFailures > 0 || dropped > 0 || markerProblem; }
    friend bool operator==(const Status&, const Status&) = default;
  };

  // Keys the head note. The host hands in a provider of the 32-byte HMAC-SHA256 key that its
  // store integrity derives for the store name "accessLog" (HKDF of the per-install secret), so the
  // note's MAC equals that store integrity's MAC of the same bytes. The provider returns nothing
  // while no key is available; the note is then neither written nor compared. Any key that is not
  // 32 bytes long counts as none.
  struct Marker {
    std::function<std::optional<SecretBytes>()> key;

    std::optional<Bytes> mac(ByteView data) const;
  };

  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using StatusCallback = std::function<void(const Status&)>;

  // The domain-separation label that opens the input of the head note's MAC. Never change it: a
  // changed label makes every existing note invalid.
  static constexpr std::string_view headLabel = "quillspan.accesslog.head.v1|";
  static_assert(headLabel.size() == 28);

  static constexpr std::uint64_t maxWaiting = 10'000;
  static constexpr std::string_view queueLabel = "quillspan.accesslog";
  static constexpr std::string_view headFileName = "head";
  static constexpr std::chrono::seconds purgeInterval{86'400};

  static constexpr std::string_view gapEvent = "log.gap";
  static constexpr std::string_view retentionEvent = "log.retention";
  static constexpr std::string_view integrityFailedEvent = "integrity.failed";
  static constexpr std::string_view storeName = "accessLog";

  static constexpr std::string_view headMissingProblem = "the note of the last record is missing";
  static constexpr std::string_view headInvalidProblem = "the note of the last record is not valid";

  static constexpr auto retentionChoices = AccessLogRetention::choices;

  // `queue` must run one block at a time in order (a strand); the daily purge timer runs on it
  // too. Nothing is read or created until the first work reaches the queue. A retention other
  // than 3, 12 or 24 becomes 12.
  static std::shared_ptr<AccessLog> create(std::filesystem::path directory,
                                           std::optional<Marker> marker, int retentionMonths,
                                           Clock clock, std::shared_ptr<Executor> queue);
  ~AccessLog();

  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // $XDG_DATA_HOME/Quillspan Host/AccessLog ($XDG_DATA_HOME defaulting to ~/.local/share);
  // absent when neither it nor a home folder is known.
  static std::optional<std::filesystem::path> defaultDirectory();

  // Records one event; returns at once. Fields whose names break the field-name rule are dropped.
  void log(std::string_view event, AccessLogFields fields);

  Status status() const;
  // Receives a copy of the status after each change: on the recording thread when a record is
  // dropped, on the queue otherwise. Set it before the first record.
  void setOnStatusChange(StatusCallback callback);

  // Returns once every record logged before the call is written (or the queue was closed). Called
  // on the queue itself it returns at once, since it could not wait for its own task.
  void flush();

  const std::filesystem::path& directory() const { return directory_; }
  // The month files of the store's folder, in month order.
  std::vector<std::filesystem::path> files() const { return logFiles(directory_); }

  int retentionMonths() const;
  // Ignores values other than 3, 12 and 24; otherwise stores it and queues a purge.
  void setRetentionMonths(int months);
  // Queues a purge, then starts the daily purge timer (once per store).
  void startDailyPurge();

  // "YYYY-MM": month files whose month sorts before it are removed.
  static std::string cutoffMonth(std::chrono::system_clock::time_point now, int months);

  // The month ("YYYY-MM") of a month file's name "access-YYYY-MM.log" (year above 1999, month 1
  // to 12, digits only); absent for any other name.
  static std::optional<std::string> month(std::string_view fileName);
  // The month files in a folder, sorted by name (which is month order); empty when the folder
  // cannot be listed.
  static std::vector<std::filesystem::path> logFiles(const std::filesystem::path& directory);
  // The month file a record with this time text goes into at the earliest. Times before 2000 go
  // into 2000-01 and times after 9999 into 9999-12, so that every record lands in a file the
  // store and the verifier list.
  static std::string fileMonth(std::string_view timeText);
  // The bytes the head note's MAC covers.
  static std::string headMacInput(std::uint64_t seq, std::string_view hash);

 private:
  AccessLog(std::filesystem::path directory, std::optional<Marker> marker, int retentionMonths,
            Clock clock, std::shared_ptr<Executor> queue);

  // On the queue.
  void append(std::string_view event, const std::string& time, AccessLogFields fields);
  bool writeRecord(const AccessLogRecord& record);
  void writeHead();
  void loadIfNeeded();
  void checkHead(const std::optional<std::string>& previousHash);
  void purge();
  void startPurgeTimer();
  void schedulePurgeTimer();
  void closeDescriptor();
  std::string monthFilePath(std::string_view month) const;

  void notify(const Status& status) const;

  const std::filesystem::path directory_;
  const std::optional<Marker> marker_;
  const Clock clock_;
  const std::shared_ptr<Executor> queue_;

  mutable std::mutex lock_;
  std::uint64_t waiting_ = 0;
  Status statusStorage_;
  int retention_;
  StatusCallback onStatusChange_;

  // Only on the queue.
  bool loaded_ = false;
  std::uint64_t lastSeq_ = 0;
  std::string lastHash_{AccessLogRecord::genesis};
  std::string fileMonth_;
  int descriptor_ = -1;
  std::uint64_t unreported_ = 0;
  bool purgeTimerStarted_ = false;
  std::optional<std::string> lastFailure_;
};

}  // namespace qs
