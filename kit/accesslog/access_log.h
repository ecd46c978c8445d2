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
// At the first work of a run the store reads the end of the log (looking back into earlier months
// when the newest month file holds no record), closes a line a crash left without its line end,
// and compares the end with the head note (a mismatch sets `markerProblem` and writes an
// "integrity.failed" record). Month files older than the retention are removed at start and then
// daily, each removal recorded as "log.retention".
//
// Every writer records through the event constructors (`sessionStarted` and the rest), which clean
// and cut what came from outside and end in `log`. The log window reads through `recent`, `verify`
// and `exportTo`, which run on the queue behind every record queued before them.
//
// Thread rules: `log`, the event constructors, `status`, `flush`, `files`, the reading operations,
// the retention calls and `startDailyPurge` may be called from any thread; all file work runs on
// the queue. `flush` and the reading operations wait for the queue, so they must not be called on
// it.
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
#include <system_error>
#include <variant>
#include <vector>

#include "kit/accesslog/access_log_device.h"
#include "kit/accesslog/access_log_record.h"
#include "kit/accesslog/access_log_route.h"
#include "kit/accesslog/access_log_verifier.h"
#include "kit/store/retention_choices.h"
#include "kit/base/bytes.h"
#include "kit/base/executor.h"
#include "kit/crypto/secret_bytes.h"
#include "kit/channel/cipher_suite.h"
#include "kit/trust/device_permissions.h"
#include "kit/trust/device_right.h"
#include "kit/trust/privacy_screen.h"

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

  // ---- Event constructors (access_event.cpp) ----
  // Each builds the event's fields and calls `log`. Device names, addresses, file names and failure
  // texts are cleaned and cut (AccessEvent limits); sessions, reasons and setting texts are the
  // caller's own words and go in as given.

  // "host.start": "version", "os", then `settings` (which win over the first two).
  void hostStarted(std::string_view version, std::string_view os, const AccessLogFields& settings);
  // "host.stop", no fields.
  void hostStopped();
  // One of the four "pairing." and four "confirm." events: device and route fields, "session",
  // "suite", "rights" when given, "reason" when given.
  void prompt(std::string_view event, std::string_view session, const AccessLogDevice& device,
              const AccessLogRoute& route, CipherSuite suite,
              const std::optional<DevicePermissions>& rights,
              const std::optional<std::string>& reason);
  // "session.start": device and route fields, "session", "suite", "rights".
  void sessionStarted(std::string_view session, const AccessLogDevice& device,
                      const AccessLogRoute& route, CipherSuite suite,
                      const DevicePermissions& rights);
  // "session.end": device and route fields, "session", "suite", "seconds" (0 for anything below),
  // "reason".
  void sessionEnded(std::string_view session, const AccessLogDevice& device,
                    const AccessLogRoute& route, CipherSuite suite, std::int64_t seconds,
                    std::string_view reason);
  // "connection.refused": device fields when a device is known, route fields, "reason", "session",
  // "suite" when known.
  void connectionRefused(std::string_view reason, std::string_view session,
                         const std::optional<AccessLogDevice>& device, const AccessLogRoute& route,
                         std::optional<CipherSuite> suite);
  // "device.forgotten": device fields, "by".
  void deviceForgotten(const AccessLogDevice& device);
  // "rights.changed": device fields, "rights", "by".
  void rightsChanged(const AccessLogDevice& device, const DevicePermissions& rights);
  // "action.refused": device fields, "session", "right".
  void actionRefused(std::string_view session, const AccessLogDevice& device, DeviceRight right);
  // "file.transfer": device fields, "session", "direction", "name" (cleaned, 255), "size" (at most
  // the largest signed 64-bit number), "result"; then "reason" (the failure, cleaned, 200) when it
  // failed, else "sha256" when a digest is given.
  void fileTransfer(std::string_view session, const AccessLogDevice& device, bool incoming,
                    std::string_view name, std::uint64_t size, const std::optional<Bytes>& sha256,
                    const std::optional<std::string>& failure);
  // "privacy.on": device fields, "session". "privacy.off": device fields, "session", "reason"
  // when a cause is given, "locked".
  void privacyScreen(bool on, std::string_view session, const AccessLogDevice& device,
                     std::optional<PrivacyScreen::OffCause> cause, bool locked);
  // "setting.changed": "name", "value", "by".
  void settingChanged(std::string_view name, std::string_view value);
  // "integrity.adopted", "integrity.failed" or "integrity.reset": "store", "reason" when given.
  void integrity(std::string_view event, std::string_view store,
                 const std::optional<std::string>& reason);

  // The text-cleaning rule, then cut to at most `limit` user-perceived characters.
  static std::string clean(std::string_view text, std::size_t limit);

  // ---- Reading for the log window (access_log_reading.cpp, access_log_export.cpp) ----

  // One item of the list: a record that read, or a line that did not.
  struct Entry {
    struct Unreadable {
      std::string file;        // the month file's name
      std::uint64_t line = 0;  // 1-based
      friend bool operator==(const Unreadable&, const Unreadable&) = default;
    };
    std::variant<AccessLogRecord, Unreadable> value;

    const AccessLogRecord* record() const { return std::get_if<AccessLogRecord>(&value); }
    const Unreadable* unreadable() const { return std::get_if<Unreadable>(&value); }
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // The newest entries, at most `limit`, newest first, across month files; lines that do not read
  // are listed as unreadable in their place. A month file that cannot be read is skipped.
  std::vector<Entry> recent(std::size_t limit);

  // The verification of the store's folder.
  AccessLogVerifier::Result verify();

  static constexpr std::string_view exportFolderPrefix = "Quillspan access log ";

  struct ExportResult {
    std::optional<std::filesystem::path> folder;  // the new folder, when the export succeeded
    std::error_code error;                        // otherwise why not; message() describes it
  };
  // Creates "Quillspan access log YYYY-MM-DDThh-mm-ss" (the store's clock, UTC) inside `folder`,
  // which must exist, and copies every month file into it under its own name (the head note
  // stays behind). Fails when that folder exists already (an export in the same second) or a copy
  // fails; copies made before a failure stay. Nothing is followed through a symbolic link and
  // nothing existing is overwritten; the copies are owner-only (0600) like the log's own files.
  ExportResult exportTo(const std::filesystem::path& folder);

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
  // Runs `work` on the queue and returns once it ran; false when the queue dropped it (closed).
  // On the queue itself it runs `work` at once.
  bool runAndWait(const std::function<void()>& work);
  // For the reading operations: on the queue, behind every record queued before; on the calling
  // thread when the queue is closed, since then nothing writes any more.
  void readOnQueue(const std::function<void()>& work);

  // On the queue.
  std::vector<Entry> readRecent(std::size_t limit) const;
  ExportResult copyInto(const std::filesystem::path& folder) const;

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
