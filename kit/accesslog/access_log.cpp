/*
 * Keeps the access log as one append-only text file per month, in which each record carries the
 * next sequence number and the hash of the line before it. log may be called from any thread: it
 * stamps the time and posts a task, and all file work then happens on the queue. The first such
 * task reads the end of the existing log and compares it with the head note, a small file naming
 * the last record under a MAC. Numbering, last hash and the open descriptor belong to the queue;
 * status, retention, callback and the waiting count are guarded by lock_.
 */
#include "kit/accesslog/access_log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iterator>
#include <system_error>

#include "kit/accesslog/access_log_files.h"
#include "kit/base/hex.h"
#include "kit/base/utf8.h"
#include "kit/crypto/hmac.h"

namespace qs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view monthFilePrefix = "access-";
constexpr std::string_view monthFileSuffix = ".log";
constexpr std::string_view headTempFileName = "head.tmp";
constexpr std::string_view earliestFileMonth = "2000-01";
constexpr std::string_view latestFileMonth = "9999-12";
constexpr std::size_t macKeyLength = 32;

ByteView bytesOf(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Does not check for overflow, so pass only short text; the callers here pass two or four digits.
std::optional<int> decimalDigits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<std::uint64_t> unsignedDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters, as in "12x". A number too large for 64 bits is
  // reported by from_chars and refused as well.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Zero padding gives each four-digit year the same width, so comparing the strings compares the
// months.
std::string formatMonth(long long year, long long month) {
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02lld", year, month);
  return text;
}

// The note as text; absent when it cannot be read or is not UTF-8.
std::optional<std::string> readHeadText(const std::string& path) {
  const auto bytes = AccessLogFiles::readWhole(path);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!isValidUtf8(text)) return std::nullopt;
  return text;
}

// Trims white space at both ends, which removes the note's final newline, then cuts at spaces;
// runs of spaces yield no empty parts. The parts are views into `text`, which has to outlive them.
std::vector<std::string_view> splitAtSpaces(std::string_view text) {
  constexpr std::string_view whiteSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(whiteSpace);
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(whiteSpace) - first + 1);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto space = text.find(' ', start);
    const auto end = space == std::string_view::npos ? text.size() : space;
    if (end > start) parts.push_back(text.substr(start, end - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return parts;
}

// The last piece that is a record line; empty and broken pieces are passed over.
std::optional<AccessLogRecord> lastRecordIn(const std::vector<std::string_view>& lines) {
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (auto record = AccessLogRecord::fromLine(*line)) return record;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Bytes> AccessLog::Marker::mac(ByteView data) const {
  if (!key) return std::nullopt;
  // The key is fetched anew for each MAC and must be exactly 32 bytes long. Without one, writeHead
  // leaves the old note in place and checkHead reports the note as invalid.
  const auto secret = key();
  if (!secret || secret->size() != macKeyLength) return std::nullopt;
  const auto digest = hmacSha256(*secret, data);
  if (!digest) return std::nullopt;
  return Bytes(digest->begin(), digest->end());
}

std::shared_ptr<AccessLog> AccessLog::create(fs::path directory, std::optional<Marker> marker,
                                             int retentionMonths, Clock clock,
                                             std::shared_ptr<Executor> queue) {
  // The store has to live in a shared_ptr, because log and the purge functions call
  // shared_from_this.
  return std::shared_ptr<AccessLog>(new AccessLog(std::move(directory), std::move(marker),
                                                  retentionMonths, std::move(clock),
                                                  std::move(queue)));
}

AccessLog::AccessLog(fs::path directory, std::optional<Marker> marker, int retentionMonths,
                     Clock clock, std::shared_ptr<Executor> queue)
    : directory_(std::move(directory)),
      marker_(std::move(marker)),
      clock_(std::move(clock)),
      queue_(std::move(queue)),
      retention_(AccessLogRetention::isChoice(retentionMonths) ? retentionMonths
                                                               : AccessLogRetention::defaultMonths) {}

// Tasks that use the store's files hold a shared pointer to it, so none of them can still be
// running here.
AccessLog::~AccessLog() { closeDescriptor(); }

std::optional<fs::path> AccessLog::defaultDirectory() {
  fs::path data;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative or empty XDG_DATA_HOME is ignored, as is a HOME that is not absolute; the user
  // database is asked last.
  if (xdg && *xdg == '/') {
    data = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string homeText = home && *home == '/' ? home : "";
    if (homeText.empty()) {
      struct passwd entry {};
      struct passwd* found = nullptr;
      std::vector<char> buffer(16384);
      // getpwuid_r also returns 0 when there is no such user, which only a null `found` shows.
      if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
          found->pw_dir && found->pw_dir[0] == '/') {
        homeText = found->pw_dir;
      }
    }
    if (homeText.empty()) return std::nullopt;
    data = fs::path(homeText) / ".local" / "share";
  }
  return data / "Quillspan Host" / "AccessLog";
}

// ---- Recording (any thread) ----

void AccessLog::log(std::string_view event, AccessLogFields fields) {
  {
    std::unique_lock guard(lock_);
    // Caps the backlog when the queue cannot keep up. A refused event is counted in `dropped` and
    // never reaches the queue.
    if (waiting_ >= maxWaiting) {
      statusStorage_.dropped += 1;
      const Status copy = statusStorage_;
      // notify takes lock_ itself, so it has to be released first.
      guard.unlock();
      notify(copy);
      return;
    }
    waiting_ += 1;
  }
  // Taken here and not on the queue, so the record shows when the event happened, however long it
  // waits.
  std::string time = AccessLogRecord::timestamp(clock_());
  queue_->post([self = shared_from_this(), event = std::string(event), time = std::move(time),
                fields = std::move(fields)]() mutable {
    {
      std::lock_guard guard(self->lock_);
      // Lowered before the write, so the count covers tasks that have not started yet.
      self->waiting_ -= 1;
    }
    self->append(event, time, std::move(fields));
  });
}

AccessLog::Status AccessLog::status() const {
  std::lock_guard guard(lock_);
  return statusStorage_;
}

void AccessLog::setOnStatusChange(StatusCallback callback) {
  std::lock_guard guard(lock_);
  onStatusChange_ = std::move(callback);
}

void AccessLog::notify(const Status& status) const {
  StatusCallback callback;
  {
    std::lock_guard guard(lock_);
    // The callback is copied and then called without the lock, so it may itself call status or
    // setOnStatusChange. It runs on whichever thread reported the change: the queue, or a caller
    // of log.
    callback = onStatusChange_;
  }
  if (callback) callback(status);
}

void AccessLog::flush() {
  // Waiting here would wait for this very task.
  if (queue_->isCurrent()) return;
  // A queue that is closed drops the task, which releases the promise and ends the wait.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  queue_->post([done = std::move(done)] { done->set_value(); });
  // wait returns normally on a broken promise, where get would throw.
  finished.wait();
}

// Returns false if the queue dropped the task and `work` never ran. On the queue itself it runs
// `work` directly, since waiting would block the thread the task needs.
bool AccessLog::runAndWait(const std::function<void()>& work) {
  if (queue_->isCurrent()) {
    work();
    return true;
  }
  // `work` is borrowed: the task either runs it before the promise is set, or is dropped unrun
  // (closed queue), which breaks the promise and ends the wait. Either way it is never used after.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  bool ran = false;
  queue_->post([done = std::move(done), &work, &ran] {
    work();
    // Set before the promise, so the waiting thread reads it only after the write.
    ran = true;
    done->set_value();
  });
  finished.wait();
  return ran;
}

// ---- Appending (on the queue) ----

void AccessLog::append(std::string_view event, const std::string& time, AccessLogFields fields) {
  loadIfNeeded();
  // Earlier records that could not be written are announced first. After three failures the next
  // append writes a gap record with "lost" 3 and then the event under the following number. If the
  // gap record fails too, the count stays for the next attempt.
  if (unreported_ > 0) {
    const AccessLogRecord gap(lastSeq_ + 1, time, std::string(gapEvent),
                              {{"lost", unreported_}}, lastHash_);
    if (writeRecord(gap)) unreported_ = 0;
  }
  const AccessLogRecord record(lastSeq_ + 1, time, std::string(event), std::move(fields),
                               lastHash_);
  if (writeRecord(record)) return;
  // A failed record used up no number: lastSeq_ moves only after a successful write.
  unreported_ += 1;
  Status copy;
  {
    std::lock_guard guard(lock_);
    statusStorage_.writeFailures += 1;
    statusStorage_.lastError = lastFailure_;
    copy = statusStorage_;
  }
  notify(copy);
}

bool AccessLog::writeRecord(const AccessLogRecord& record) {
  // With the clock set back the log stays in the newer file: a record from 2025-03 goes into
  // 2025-04 if that is where the last one went. Otherwise the chain would continue in an older
  // file, and loading would start from the wrong end.
  const std::string target = std::max(fileMonth(record.time), fileMonth_);
  if (target != fileMonth_) closeDescriptor();
  if (descriptor_ < 0) {
    AccessLogFiles::makeFolder(directory_.string());
    const int descriptor = AccessLogFiles::openForAppend(monthFilePath(target), true);
    if (descriptor < 0) {
      // errno has to be read before another call can change it.
      lastFailure_ = AccessLogFiles::errorText(errno);
      return false;
    }
    ::fchmod(descriptor, 0600);
    descriptor_ = descriptor;
    fileMonth_ = target;
  }
  // The hash covers the line without its newline, just as loadIfNeeded computes it from the split
  // lines.
  const std::string line = record.line();
  std::size_t written = 0;
  if (const int error = AccessLogFiles::writeAll(descriptor_, line + '\n', written)) {
    lastFailure_ = AccessLogFiles::errorText(error);
    closeDescriptor();
    // The next append reads the end again and closes the torn line first.
    if (written > 0) loaded_ = false;
    return false;
  }
  ::fsync(descriptor_);
  // The numbering advances only once the line is written, and the note is rewritten last. A stop
  // in between leaves the note one record behind, a state checkHead accepts.
  lastSeq_ = record.seq;
  lastHash_ = AccessLogRecord::hashOf(line);
  writeHead();
  return true;
}

void AccessLog::writeHead() {
  if (!marker_) return;
  const auto mac = marker_->mac(bytesOf(headMacInput(lastSeq_, lastHash_)));
  if (!mac) return;
  const std::string note =
      std::to_string(lastSeq_) + " " + lastHash_ + " " + hexDigits(*mac) + "\n";
  const std::string temporary = (directory_ / headTempFileName).string();
  ::unlink(temporary.c_str());
  const int descriptor =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) return;
  std::size_t written = 0;
  const int error = AccessLogFiles::writeAll(descriptor, note, written);
  ::fchmod(descriptor, 0600);
  ::close(descriptor);
  // The rename replaces the note in one step, so a reader finds either the old note or the new
  // one. On any failure the old one stays.
  if (error != 0 || ::rename(temporary.c_str(), (directory_ / headFileName).c_str()) != 0) {
    ::unlink(temporary.c_str());
  }
}

void AccessLog::closeDescriptor() {
  if (descriptor_ >= 0) ::close(descriptor_);
  // -1 marks the file as closed, which makes repeated calls harmless and has writeRecord open it
  // again.
  descriptor_ = -1;
}

std::string AccessLog::monthFilePath(std::string_view monthText) const {
  return (directory_ /
          (std::string(monthFilePrefix) + std::string(monthText) + std::string(monthFileSuffix)))
      .string();
}

// ---- Loading the end of the log (on the queue) ----

void AccessLog::loadIfNeeded() {
  if (loaded_) return;
  // Set before the work is done, because checkHead may call append, which comes back here and
  // would otherwise recurse.
  loaded_ = true;
  AccessLogFiles::makeFolder(directory_.string());
  ::chmod(directory_.c_str(), 0700);

  const auto files = logFiles(directory_);
  // An empty file, left when the host stopped between creating it and writing to it, is passed
  // over.
  const auto newest = std::find_if(files.rbegin(), files.rend(), [](const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return !error && size > 0;
  });
  if (newest == files.rend()) return checkHead(std::nullopt);
  const auto contents = AccessLogFiles::readWhole(newest->string());
  if (!contents) return checkHead(std::nullopt);
  // logFiles returns only names that month accepts, so the value is present.
  fileMonth_ = *month(newest->filename().string());

  const AccessLogFiles::Lines split = AccessLogFiles::splitLines(*contents);
  if (!split.terminated) {
    // A crash cut the last line. Closing it keeps the next record on a line of its own; the torn
    // line stays for the verifier to report.
    const int descriptor = AccessLogFiles::openForAppend(newest->string(), false);
    if (descriptor >= 0) {
      std::size_t written = 0;
      AccessLogFiles::writeAll(descriptor, "\n", written);
      ::close(descriptor);
    }
  }
  if (split.lines.empty()) return checkHead(std::nullopt);
  // The hash is taken from the last line even if it is torn, while the number comes from the last
  // readable record. After record 42 and a torn line, the next record is 43 and its hash points at
  // the torn line.
  lastHash_ = AccessLogRecord::hashOf(split.lines.back());
  std::optional<AccessLogRecord> found = lastRecordIn(split.lines);
  // A crash inside the first record of a month leaves that month's file without a record; the
  // last one then lies in an earlier month, and numbering must go on from it. An older file that
  // cannot be read is passed over rather than ending the search with no number at all.
  for (auto older = std::next(newest); !found && older != files.rend(); ++older) {
    if (const auto olderContents = AccessLogFiles::readWhole(older->string())) {
      found = lastRecordIn(AccessLogFiles::splitLines(*olderContents).lines);
    }
  }
  if (found) lastSeq_ = found->seq;
  // The predecessor's hash lets checkHead recognise a note that is one record behind. It is
  // withheld when the last line was cut.
  checkHead(split.terminated && found ? std::optional<std::string>(found->prev) : std::nullopt);
}

void AccessLog::checkHead(const std::optional<std::string>& previousHash) {
  if (!marker_) return;
  std::string problem;
  const auto note = readHeadText((directory_ / headFileName).string());
  if (!note) {
    // No note and no records is a first start; records without a note are reported.
    if (lastSeq_ == 0) return;
    problem = headMissingProblem;
  } else {
    const auto parts = splitAtSpaces(*note);
    // parts[1] and parts[2] are read only when headSeq is set, which requires exactly three parts.
    const auto headSeq = parts.size() == 3 ? unsignedDecimal(parts[0]) : std::nullopt;
    std::optional<Bytes> mac;
    if (headSeq) mac = marker_->mac(bytesOf(headMacInput(*headSeq, parts[1])));
    if (!headSeq || !mac || !constantTimeEqual(bytesOf(hexDigits(*mac)), bytesOf(parts[2]))) {
      problem = headInvalidProblem;
    } else if (*headSeq == lastSeq_ && parts[1] == lastHash_) {
      return;
    } else if (*headSeq + 1 == lastSeq_ && previousHash && parts[1] == *previousHash) {
      // The host stopped after appending the last line, before rewriting the note.
      return;
    } else if (lastSeq_ < *headSeq) {
      // With the log ending at 40 and the note at 43, this reads "records 41 to 43", and the next
      // record is number 44.
      problem = "records " + std::to_string(lastSeq_ + 1) + " to " + std::to_string(*headSeq) +
                " are missing at the end of the log";
      // New records continue after the missing ones, so the gap stays visible in the numbering.
      lastSeq_ = *headSeq;
    } else {
      // Reached when the numbers agree but the hashes differ, or when the log runs further ahead
      // than the one record allowed above, such as a note at 40 and a log at 45.
      problem = "the end of the log is not what this host wrote last (record " +
                std::to_string(*headSeq) + ")";
    }
  }
  Status copy;
  {
    std::lock_guard guard(lock_);
    statusStorage_.markerProblem = problem;
    copy = statusStorage_;
  }
  notify(copy);
  // This record goes in ahead of the event that caused the load. Where a MAC can be made, writing
  // it also renews the note, so the next start compares against the new end.
  append(integrityFailedEvent, AccessLogRecord::timestamp(clock_()),
         {{"store", storeName}, {"reason", problem}});
}

// ---- Retention (purges on the queue) ----

int AccessLog::retentionMonths() const {
  std::lock_guard guard(lock_);
  return retention_;
}

void AccessLog::setRetentionMonths(int months) {
  // An unsupported value changes nothing and starts no purge.
  if (!AccessLogRetention::isChoice(months)) return;
  {
    std::lock_guard guard(lock_);
    retention_ = months;
  }
  queue_->post([self = shared_from_this()] { self->purge(); });
}

void AccessLog::startDailyPurge() {
  // Purge and timer start are both posted, so purgeTimerStarted_ is touched only on the queue and
  // needs no lock. A second call purges again but starts no second timer.
  queue_->post([self = shared_from_this()] { self->purge(); });
  queue_->post([self = shared_from_this()] { self->startPurgeTimer(); });
}

void AccessLog::startPurgeTimer() {
  if (purgeTimerStarted_) return;
  purgeTimerStarted_ = true;
  schedulePurgeTimer();
}

void AccessLog::schedulePurgeTimer() {
  // Each firing schedules the next, so a strong pointer here would keep the store alive for good.
  queue_->postAfter(purgeInterval, [weak = weak_from_this()] {
    // A fired timer of a released store does nothing.
    const auto self = weak.lock();
    if (!self) return;
    self->queue_->post([self] { self->purge(); });
    self->schedulePurgeTimer();
  });
}

void AccessLog::purge() {
  // The end of the log has to be known before any file is removed, since numbering continues from
  // it.
  loadIfNeeded();
  const std::string cutoff = cutoffMonth(clock_(), retentionMonths());
  std::vector<fs::path> expired;
  for (const auto& path : logFiles(directory_)) {
    // The cutoff month itself is kept; only earlier ones go.
    if (*month(path.filename().string()) < cutoff) expired.push_back(path);
  }
  if (expired.empty()) return;
  // Recorded before the files are deleted, so the log explains the missing months. The list is
  // sorted, which makes its last entry the newest month removed.
  append(retentionEvent, AccessLogRecord::timestamp(clock_()),
         {{"removed", expired.size()},
          {"through", *month(expired.back().filename().string())},
          {"months", retentionMonths()}});
  for (const auto& path : expired) ::unlink(path.c_str());
}

std::string AccessLog::cutoffMonth(std::chrono::system_clock::time_point now, int months) {
  const std::string current = fileMonth(AccessLogRecord::timestamp(now));
  // Counts months from year 0 with January as 0. For 2025-03 and 12 months: 24300 + 3 - 12 - 1 =
  // 24290, which is year 2024 with remainder 2, so "2024-03". The remainder also carries across a
  // year: 2025-01 less one month gives 24299 and "2024-12".
  const long long counted = *decimalDigits(current.substr(0, 4)) * 12LL +
                            *decimalDigits(current.substr(5, 2)) - months - 1;
  return formatMonth(counted / 12, counted % 12 + 1);
}

// ---- Month files ----

std::optional<std::string> AccessLog::month(std::string_view fileName) {
  if (!fileName.starts_with(monthFilePrefix) || !fileName.ends_with(monthFileSuffix)) {
    return std::nullopt;
  }
  // The prefix ends in '-' and the suffix starts with '.', so they cannot overlap in a short name
  // and the subtraction cannot wrap.
  const std::string_view middle = fileName.substr(
      monthFilePrefix.size(), fileName.size() - monthFilePrefix.size() - monthFileSuffix.size());
  // The length is checked first, as middle[4] and the fixed substrings depend on it.
  if (middle.size() != 7 || middle[4] != '-') return std::nullopt;
  const auto year = decimalDigits(middle.substr(0, 4));
  const auto monthNumber = decimalDigits(middle.substr(5, 2));
  if (!year || !monthNumber || *year <= 1999 || *monthNumber < 1 || *monthNumber > 12) {
    return std::nullopt;
  }
  return std::string(middle);
}

std::vector<fs::path> AccessLog::logFiles(const fs::path& directory) {
  std::vector<fs::path> files;
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    if (month(entries->path().filename().string())) files.push_back(entries->path());
  }
  // A listing that broke off might lack the newest month, so none of it is used.
  if (error) return {};
  // Names differ only in their zero-padded month, so name order is time order.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return files;
}

std::string AccessLog::fileMonth(std::string_view timeText) {
  // Takes "2025-03" from a time that starts with "2025-03-14". A five-digit year has its first '-'
  // at position 5, fails the check and ends up in the latest month.
  const std::string_view candidate = timeText.substr(0, 7);
  if (month(std::string(monthFilePrefix) + std::string(candidate) +
            std::string(monthFileSuffix))) {
    return std::string(candidate);
  }
  // Years before 2000 (a clock set back to 1970, say) and negative years.
  const bool far = !timeText.empty() && timeText[0] != '-' &&
                   timeText.find('-') != std::string_view::npos && timeText.find('-') > 4;
  return std::string(far ? latestFileMonth : earliestFileMonth);
}

std::string AccessLog::headMacInput(std::uint64_t seq, std::string_view hash) {
  // The '|' keeps number and hash apart, so that 4 followed by "2a" and 42 followed by "a" give
  // different input. writeHead and checkHead both use this form; changing it makes existing notes
  // invalid.
  return std::string(headLabel) + std::to_string(seq) + "|" + std::string(hash);
}

}  // namespace qs
