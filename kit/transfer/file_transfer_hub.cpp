/*
 * Runs both directions of file transfer as jobs on one serial queue. The public calls only post
 * work, so the transfer maps and the byte counters are touched from that queue alone. A local file
 * goes from startOffer through accepted to pump, which sends blocks while the window and the pace
 * allow and then the digest; done closes the transfer. A peer's offer goes from receiveOffer,
 * through the user's answer if one is asked for, to accept, then through receiveBlock to
 * finishIncoming, which saves the file. Transfers that break off on the way are cleaned up by
 * fail, and a watchdog timer finds the silent ones.
 */
#include "kit/transfer/file_transfer_hub.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <future>
#include <vector>

#include "kit/base/text_cleaning.h"
#include "kit/transfer/crc32.h"
#include "kit/transfer/file_limits.h"
#include "kit/transfer/file_names.h"
#include "kit/transfer/file_store.h"
#include "kit/transfer/folder_file_system.h"

namespace qs {

std::string_view description(FileTransferError error) {
  switch (error) {
    case FileTransferError::notAllowed:
      return "File transfer is not allowed on this computer.";
    case FileTransferError::badName:
      return "This file name cannot be sent.";
    case FileTransferError::notAFile:
      return "Only single files can be sent, not folders.";
    case FileTransferError::tooLarge:
      return "The file is larger than 4 GB.";
    case FileTransferError::tooMany:
      return "Too many files in this session.";
    case FileTransferError::cannotRead:
      return "The file cannot be read.";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // checks switches can point out an error added without a text.
  return "The file cannot be read.";
}

namespace {

// An absent digest becomes empty bytes, which finishIncoming treats as a failed check and never as
// a match.
Bytes digestBytes(const std::optional<Digest32>& digest) {
  if (!digest) return {};
  return Bytes(digest->begin(), digest->end());
}

// The two ends never pick the same id, because each numbers with its own parity. On the host, id 3
// passes as the peer's, while 4 (its own kind) and 0 are turned down.
bool hasPeerParity(FileTransferHub::Role role, std::uint32_t id) {
  // The host numbers its own transfers even, the device odd.
  return id != 0 && (role == FileTransferHub::Role::host ? id % 2 == 1 : id % 2 == 0);
}

}  // namespace

// The first job is posted here and not in the constructor, because weak_from_this() gives nothing
// until a shared_ptr owns the object.
std::shared_ptr<FileTransferHub> FileTransferHub::create(Role role, std::string folder,
                                                         std::shared_ptr<Executor> queue, SendPacket sendPacket,
                                                         OnEvent onEvent, Options options) {
  std::shared_ptr<FileTransferHub> hub(new FileTransferHub(role, std::move(folder), std::move(queue),
                                                           std::move(sendPacket), std::move(onEvent),
                                                           std::move(options)));
  // Leftovers go before any new part file is made.
  hub->onQueue([](FileTransferHub& self) { self.removeLeftovers(); });
  return hub;
}

// The host numbers its transfers 2, 4, 6 and the device 1, 3, 5; startOffer keeps the parity by
// adding 2. hasPeerParity relies on this.
FileTransferHub::FileTransferHub(Role role, std::string folder, std::shared_ptr<Executor> queue,
                                 SendPacket sendPacket, OnEvent onEvent, Options options)
    : role_(role),
      folder_(std::move(folder)),
      queue_(std::move(queue)),
      sendPacket_(std::move(sendPacket)),
      onEvent_(std::move(onEvent)),
      options_(std::move(options)),
      files_(options_.files),
      nextID_(role == Role::host ? 2 : 1) {}

FileTransferHub::~FileTransferHub() {
  // An engine dropped without end() still releases its descriptors and part files.
  for (auto& [id, transfer] : incoming_) {
    // Each transfer goes through the file system its part file was made in, which may differ from
    // files_ once the folder was replaced. No event is emitted and the peer is not told.
    transfer.files->close(transfer.handle);
    transfer.files->remove(transfer.temp);
  }
  for (auto& [id, transfer] : outgoing_) ::close(transfer.fd);
}

// The job holds the engine weakly, so queued work neither keeps it alive nor runs after it is
// gone. During the job the locked pointer keeps it alive.
void FileTransferHub::onQueue(std::function<void(FileTransferHub&)> work) {
  queue_->post([weak = weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

// --- entry points ---

void FileTransferHub::setEnabled(bool on) {
  onQueue([on](FileTransferHub& self) { self.doSetEnabled(on); });
}

// Unlike onQueue, this answers even when the engine is gone by the time the job runs. sendAndWait
// would otherwise wait on a promise that nobody fulfils.
void FileTransferHub::send(std::string path, SendCompletion completion) {
  queue_->post([weak = weak_from_this(), path = std::move(path), completion = std::move(completion)] {
    auto self = weak.lock();
    if (!self) {
      completion(FileTransferError::notAllowed);
      return;
    }
    completion(self->startOffer(path));
  });
}

Result<std::uint32_t, FileTransferError> FileTransferHub::sendAndWait(std::string path) {
  std::promise<Result<std::uint32_t, FileTransferError>> promise;
  auto future = promise.get_future();
  // The promise can be captured by reference because this frame does not return before the
  // completion has set it.
  send(std::move(path), [&promise](Result<std::uint32_t, FileTransferError> result) {
    promise.set_value(std::move(result));
  });
  return future.get();
}

// An id that is no longer known is ignored by fail, so a cancel that crosses the end of its
// transfer does no harm.
void FileTransferHub::cancel(std::uint32_t id) {
  onQueue([id](FileTransferHub& self) { self.fail(id, cancelledText, true); });
}

bool FileTransferHub::handle(const ControlMessage& message) {
  if (!message.is<ControlMessage::FileOffer>() && !message.is<ControlMessage::FileAccept>() &&
      !message.is<ControlMessage::FileProgress>() && !message.is<ControlMessage::FileEnd>() &&
      !message.is<ControlMessage::FileDone>() && !message.is<ControlMessage::FileCancel>()) {
    return false;
  }
  onQueue([message](FileTransferHub& self) { self.receive(message); });
  return true;
}

// Decodes on the caller's thread and counts the data before queueing it, so the bound holds even
// while the queue is behind. The count is atomic because this part runs outside the queue.
void FileTransferHub::handle(ByteView blockPacket) {
  auto block = FileBlock::decode(blockPacket);
  if (!block) return;
  const std::uint64_t size = block->data.size();
  // fetch_add returns the count before this block. With a bound of 100, 90 already queued and a
  // block of 20, the sum is 110, so the 20 are given back and the transfer fails.
  const std::uint64_t before = queuedBlockBytes_.fetch_add(size);
  if (before + size > FileLimits::maxQueuedBlockBytes) {
    queuedBlockBytes_.fetch_sub(size);
    // The data is dropped here; only the verdict on its transfer is queued.
    onQueue([id = block->id](FileTransferHub& self) {
      // The id comes from the peer. Without the look into incoming_, a flood of blocks could name
      // a pending offer or one of this end's own outgoing transfers and make fail end it.
      if (!self.ended_ && self.incoming_.count(id) != 0) self.fail(id, invalidDataText, true);
    });
    return;
  }
  queue_->post([weak = weak_from_this(), block = std::move(*block), size] {
    auto self = weak.lock();
    if (!self) return;
    self->receiveBlock(block);
    // Given back only after the block was handled, so bytes still waiting to be written stay
    // counted.
    self->queuedBlockBytes_.fetch_sub(size);
  });
}

void FileTransferHub::end(std::function<void()> done) {
  // A strong pointer, unlike in the other entry points: the failures are reported and `done` runs
  // even if the owner has already dropped the engine.
  queue_->post([self = shared_from_this(), done = std::move(done)] {
    self->doEnd();
    if (done) done();
  });
}

void FileTransferHub::activeCount(std::function<void(std::size_t)> completion) {
  queue_->post([weak = weak_from_this(), completion = std::move(completion)] {
    auto self = weak.lock();
    completion(self ? self->incoming_.size() + self->pending_.size() + self->outgoing_.size() : 0);
  });
}

std::size_t FileTransferHub::activeCountAndWait() {
  std::promise<std::size_t> promise;
  auto future = promise.get_future();
  activeCount([&promise](std::size_t n) { promise.set_value(n); });
  return future.get();
}

// Equals reservedBytes_ as long as the bookkeeping is right: accept adds a size as the transfer
// enters incoming_, and fail and finishIncoming subtract it as they take it out.
std::uint64_t FileTransferHub::incomingSizesForTesting() const {
  std::uint64_t total = 0;
  for (const auto& [id, transfer] : incoming_) total += transfer.info.size;
  return total;
}

// --- shared state and lifecycle ---

void FileTransferHub::removeLeftovers() {
  if (StoreFileSystem* files = folderFiles()) FileStore::removeLeftovers(*files, folder_);
}

// Returns the file system for new part files, or null when the folder cannot be opened. Running
// transfers keep their own shared pointer to the old folder, so replacing ownFolder_ does not
// disturb them. With files given in the options ownFolder_ stays null, which also turns off the
// origin mark and the moved-folder handling in finishIncoming.
StoreFileSystem* FileTransferHub::folderFiles() {
  if (options_.files) return files_.get();
  // A descriptor held on a folder removed or moved since would put later files where nobody looks.
  if (!ownFolder_ || !ownFolder_->isAtPath()) {
    ownFolder_ = FolderFileSystem::open(folder_);
    files_ = ownFolder_;
  }
  return files_.get();
}

// Setting the same value again does nothing. Switching off fails offers still waiting for an
// answer as well as running transfers, and tells the peer about each.
void FileTransferHub::doSetEnabled(bool on) {
  if (enabled_ == on) return;
  enabled_ = on;
  if (!on) failAll(switchedOffText, true);
}

void FileTransferHub::doEnd() {
  // Set before the transfers fail, and never cleared. Messages, blocks, timers and send passes
  // still in the queue see it and return. The peer gets no cancel messages, since the connection
  // is over.
  ended_ = true;
  failAll(connectionEndedText, false);
}

void FileTransferHub::receive(const ControlMessage& message) {
  if (ended_) return;
  if (const auto* m = message.as<ControlMessage::FileOffer>()) {
    receiveOffer(m->id, m->name, m->size);
  } else if (const auto* a = message.as<ControlMessage::FileAccept>()) {
    accepted(a->id);
  } else if (const auto* p = message.as<ControlMessage::FileProgress>()) {
    progressed(p->id, p->received);
  } else if (const auto* e = message.as<ControlMessage::FileEnd>()) {
    finishIncoming(e->id, e->sha256);
  } else if (const auto* d = message.as<ControlMessage::FileDone>()) {
    done(d->id);
  } else if (const auto* c = message.as<ControlMessage::FileCancel>()) {
    // The reason is shown at the computer and written to its logs: no line breaks or controls.
    fail(c->id, cleanAndCut(c->reason, FileLimits::maxPeerReasonCharacters), false);
  }
}

// Ends a transfer in whichever state it is; an unknown id is ignored. An id is in at most one of
// the three maps: outgoing ids have this end's parity, the others the peer's, and answer takes an
// id out of pending_ before accept adds it to incoming_. The entry is erased before the event goes
// out, so references and iterators to it are dead once this returns.
void FileTransferHub::fail(std::uint32_t id, std::string_view reason, bool notifyPeer) {
  if (auto found = incoming_.find(id); found != incoming_.end()) {
    Incoming transfer = std::move(found->second);
    incoming_.erase(found);
    transfer.files->close(transfer.handle);
    transfer.files->remove(transfer.temp);
    // The whole reservation is released, but the bytes that did arrive stay charged to the
    // session. A file of 100 that fails after 30 lowers the reserved count by 100 and raises the
    // received count by 30, so failing transfers over and over still uses up the limit.
    reservedBytes_ -= transfer.info.size;
    receivedBytes_ += transfer.received;
    if (notifyPeer) refuse(id, reason);
    emit({Event::Kind::failed, transfer.info, std::nullopt, std::string(reason)});
    return;
  }
  if (auto found = pending_.find(id); found != pending_.end()) {
    const Info info = found->second.info;
    pending_.erase(found);
    if (notifyPeer) refuse(id, reason);
    emit({Event::Kind::failed, info, std::nullopt, std::string(reason)});
    return;
  }
  if (auto found = outgoing_.find(id); found != outgoing_.end()) {
    const Info info = found->second.info;
    ::close(found->second.fd);
    outgoing_.erase(found);
    if (notifyPeer) refuse(id, reason);
    emit({Event::Kind::failed, info, std::nullopt, std::string(reason)});
  }
}

// The ids are collected first because fail erases from the maps, which would break a loop running
// over them.
void FileTransferHub::failAll(std::string_view reason, bool notifyPeer) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, t] : incoming_) ids.push_back(id);
  for (const auto& [id, t] : pending_) ids.push_back(id);
  for (const auto& [id, t] : outgoing_) ids.push_back(id);
  for (std::uint32_t id : ids) fail(id, reason, notifyPeer);
}

// The first progress of a transfer is always reported; later ones are dropped until progressMicros
// have passed since the last one reported. `lastEvent` belongs to the transfer, so a busy transfer
// does not silence another.
void FileTransferHub::emitProgress(const Info& info, std::optional<std::uint64_t>& lastEvent) {
  const std::uint64_t now = queue_->now();
  if (lastEvent && now - *lastEvent < FileLimits::progressMicros) return;
  lastEvent = now;
  emit({Event::Kind::progress, info, std::nullopt, {}});
}

// At most one watchdog timer is under way. It is armed when a transfer or a question begins, and
// checkTimeouts arms it again while anything is left, so an idle engine has no timer.
void FileTransferHub::scheduleWatchdog() {
  if (watching_) return;
  watching_ = true;
  queue_->postAfter(std::chrono::microseconds(FileLimits::watchdogMicros), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->checkTimeouts();
  });
}

// A time-out takes effect at the first tick after its limit, so up to about one watchdog period
// late. Outgoing transfers have two limits: one for the peer to answer the offer, and the idle
// limit once it has accepted. The ids are gathered before fail is called, since fail changes the
// maps.
void FileTransferHub::checkTimeouts() {
  watching_ = false;
  if (ended_) return;
  const std::uint64_t now = queue_->now();
  std::vector<std::uint32_t> idle;
  for (const auto& [id, t] : incoming_) {
    if (now - t.lastActivity > FileLimits::idleTimeoutMicros) idle.push_back(id);
  }
  for (std::uint32_t id : idle) fail(id, timedOutText, true);
  std::vector<std::pair<std::uint32_t, std::string_view>> late;
  for (const auto& [id, t] : outgoing_) {
    const std::uint64_t limit = t.accepted ? FileLimits::idleTimeoutMicros : FileLimits::offerTimeoutMicros;
    if (now - t.lastActivity > limit) late.emplace_back(id, t.accepted ? timedOutText : nobodyAnsweredText);
  }
  for (const auto& [id, reason] : late) fail(id, reason, true);
  std::vector<std::uint32_t> undecided;
  for (const auto& [id, p] : pending_) {
    if (now - p.since > FileLimits::decisionTimeoutMicros) undecided.push_back(id);
  }
  for (std::uint32_t id : undecided) fail(id, declinedText, true);
  if (!incoming_.empty() || !pending_.empty() || !outgoing_.empty()) scheduleWatchdog();
}

void FileTransferHub::emit(Event event) {
  if (onEvent_) onEvent_(event);
}

void FileTransferHub::sendMessage(ControlMessage message) {
  if (sendPacket_) sendPacket_(Packet{std::move(message), {}, {}});
}

void FileTransferHub::refuse(std::uint32_t id, std::string_view reason) {
  sendMessage(ControlMessage::FileCancel{id, std::string(reason)});
}

// --- sending ---

Result<std::uint32_t, FileTransferError> FileTransferHub::startOffer(const std::string& path) {
  if (!enabled_ || ended_) return FileTransferError::notAllowed;
  char resolvedBuffer[PATH_MAX];
  // Links are resolved first, so the peer sees the name of the target. A link "a.txt" to
  // "/data/b.pdf" is offered as "b.pdf".
  if (::realpath(path.c_str(), resolvedBuffer) == nullptr) return FileTransferError::cannotRead;
  const std::string resolved(resolvedBuffer);
  const std::string name = resolved.substr(resolved.rfind('/') + 1);
  // The name of a local file is never altered to make it sendable.
  const auto clean = FileNames::sanitize(name);
  if (!clean || *clean != name) return FileTransferError::badName;
  struct stat named {};
  if (::stat(resolved.c_str(), &named) != 0) return FileTransferError::cannotRead;
  if (!S_ISREG(named.st_mode)) return FileTransferError::notAFile;
  // Non-blocking, so a FIFO swapped in after the check cannot hang the queue in open().
  const int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return FileTransferError::cannotRead;
  struct stat opened {};
  // The descriptor must be the very file that was checked: the same device and inode, and still a
  // regular file. Otherwise something replaced it between stat and open.
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino) {
    ::close(fd);
    return FileTransferError::cannotRead;
  }
  // The size is taken from the open descriptor and is fixed from here on. Bytes appended later are
  // not sent, and a file that gets shorter fails in sendNextBlock.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return FileTransferError::notAFile;
  }
  const auto size = static_cast<std::uint64_t>(end);
  if (size > FileLimits::maxFileBytes) {
    ::close(fd);
    return FileTransferError::tooLarge;
  }
  // Failures from here on and above must close the descriptor by hand, since no transfer owns it
  // yet.
  if (outgoing_.size() >= FileLimits::maxConcurrent || offeredFiles_ >= FileLimits::maxFiles ||
      sentBytes_ + size > FileLimits::maxSessionBytes) {
    ::close(fd);
    return FileTransferError::tooMany;
  }
  const std::uint32_t id = nextID_;
  nextID_ += 2;
  // Charged at the offer and never given back, so declined and failed offers count towards the
  // session limits too.
  offeredFiles_ += 1;
  sentBytes_ += size;
  Outgoing transfer;
  transfer.info = Info{id, Direction::outgoing, name, size, 0, std::nullopt};
  transfer.fd = fd;
  transfer.lastActivity = queue_->now();
  const Info info = transfer.info;
  outgoing_.emplace(id, std::move(transfer));
  sendMessage(ControlMessage::FileOffer{id, name, size});
  emit({Event::Kind::started, info, std::nullopt, {}});
  scheduleWatchdog();
  return id;
}

// A second acceptance is ignored, so it cannot push back the idle time-out.
void FileTransferHub::accepted(std::uint32_t id) {
  auto found = outgoing_.find(id);
  if (found == outgoing_.end() || found->second.accepted) return;
  found->second.accepted = true;
  found->second.lastActivity = queue_->now();
  pump();
}

// `received` is a running total, not an increase. Repeating the last total is allowed and counts
// as a sign of life.
void FileTransferHub::progressed(std::uint32_t id, std::uint64_t received) {
  auto found = outgoing_.find(id);
  if (found == outgoing_.end()) return;
  Outgoing& t = found->second;
  // A peer cannot confirm bytes that were never sent, nor go backwards.
  if (!t.accepted || received < t.claimed || received > t.sent) return;
  t.claimed = received;
  t.lastActivity = queue_->now();
  confirm(t);
}

// `end` is the offset after the block, so reports may arrive out of order: an older one is not
// above `written` and is dropped.
void FileTransferHub::blockWritten(std::uint32_t id, std::uint64_t end) {
  auto found = outgoing_.find(id);
  if (found == outgoing_.end() || end <= found->second.written) return;
  Outgoing& t = found->second;
  t.written = end;
  // A confirmation that waited for these bytes counts now.
  if (std::min(t.claimed, t.written) > t.acked) confirm(t);
}

// A confirmation counts as far as the connection has taken the bytes.
void FileTransferHub::confirm(Outgoing& t) {
  // If the peer claims 300 while the connection has taken 200, 200 count. When blockWritten raises
  // `written` to 300, confirm runs again and the window opens by the other 100.
  t.acked = std::max(t.acked, std::min(t.claimed, t.written));
  t.info.transferred = t.acked;
  emitProgress(t.info, t.lastEvent);
  // Comes last because pump may fail and erase this very transfer, which leaves `t` dangling.
  // Callers must not use it after confirm either.
  pump();
}

void FileTransferHub::done(std::uint32_t id) {
  auto found = outgoing_.find(id);
  // A confirmation before the end message went out is ignored, so the peer cannot have a file
  // reported as complete before all of it was sent.
  if (found == outgoing_.end() || !found->second.endSent) return;
  Info info = found->second.info;
  info.sha256 = found->second.sentDigest;
  ::close(found->second.fd);
  outgoing_.erase(found);
  emit({Event::Kind::completed, info, std::nullopt, {}});
}

// Sends until no transfer may send or the pace says wait. Each round first sends the end message
// of transfers whose bytes are all out, then picks one block to send. An empty file has sent ==
// size == 0, so it gets its end message right after acceptance, with no block.
void FileTransferHub::pump() {
  pumpScheduled_ = false;
  if (ended_) return;
  for (;;) {
    for (auto& [id, t] : outgoing_) {
      if (!t.accepted || t.endSent || t.sent != t.info.size) continue;
      t.endSent = true;
      // A copy, so a hashing failure cannot disturb the running hasher.
      t.sentDigest = digestBytes(Sha256Hasher(t.hasher).finish());
      sendMessage(ControlMessage::FileEnd{id, *t.sentDigest});
    }
    Outgoing* chosen = nullptr;
    for (auto& [id, t] : outgoing_) {
      if (!t.accepted || t.sent >= t.info.size) continue;
      // The window is full: too many bytes are sent and not yet counted as confirmed. confirm
      // calls pump again when that changes.
      if (t.sent - t.acked >= FileLimits::windowBlocks * FileLimits::blockSize) continue;
      // The transfer whose last block is oldest goes next, so parallel transfers take turns. A new
      // one has lastBlock 0 and goes first.
      if (chosen == nullptr || t.lastBlock < chosen->lastBlock) chosen = &t;
    }
    if (chosen == nullptr) return;
    const std::uint64_t now = queue_->now();
    if (now < nextSendAt_) {
      if (pumpScheduled_) return;
      pumpScheduled_ = true;
      queue_->postAfter(std::chrono::microseconds(nextSendAt_ - now), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->pump();
      });
      return;
    }
    // False means the transfer failed and is erased, so `chosen` is dangling. The next round picks
    // again, and no time is charged for the block that was not sent.
    if (!sendNextBlock(*chosen)) continue;
    // Each block is charged as a full one, also a shorter last block. At the default 8,388,608
    // bytes per second, 1 MiB costs 125,000 microseconds. Counting from `now` after a pause means
    // idle time is not saved up for a burst. The inner max avoids a division by zero.
    nextSendAt_ = std::max(nextSendAt_, now) +
                  FileLimits::blockSize * 1'000'000 / std::max<std::uint64_t>(options_.bytesPerSecond, 1);
  }
}

bool FileTransferHub::sendNextBlock(Outgoing& transfer) {
  const std::uint64_t n = std::min(transfer.info.size - transfer.sent, FileLimits::blockSize);
  Bytes data(n);
  std::size_t got = 0;
  bool readFailed = false;
  // read() may return less than asked for, so it is repeated until the block is full. An end of
  // file before that means the file is shorter than offered, which is reported as a change and not
  // as a read error.
  while (got < n) {
    const ssize_t r = ::read(transfer.fd, data.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      readFailed = true;
      break;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (readFailed || got < n) {
    fail(transfer.info.id, readFailed ? cannotReadText : changedText, true);
    return false;
  }
  // The digest and the checksum are taken before `data` is moved into the block below.
  transfer.hasher.update(data);
  const std::uint32_t crc = Crc32::checksum(data);
  const FileBlock block{transfer.info.id, transfer.sent, crc, std::move(data)};
  const std::uint64_t end = transfer.sent + n;
  std::function<void()> written;
  if (options_.confirmsWrites) {
    // The owner may call this from any thread, so it only posts. It carries the id and not a
    // reference, because the transfer may be gone by then.
    written = [weak = weak_from_this(), id = transfer.info.id, end] {
      if (auto self = weak.lock()) self->onQueue([id, end](FileTransferHub& hub) { hub.blockWritten(id, end); });
    };
  } else {
    transfer.written = end;
  }
  if (sendPacket_) sendPacket_(Packet{std::nullopt, block.encoded(), std::move(written)});
  transfer.sent = end;
  transfer.lastBlock = queue_->now();
  return true;
}

// --- receiving ---

void FileTransferHub::receiveOffer(std::uint32_t id, const std::string& offeredName, std::uint64_t size) {
  if (!enabled_) return refuse(id, notAllowedHereText);
  if (!hasPeerParity(role_, id) || incoming_.count(id) != 0 || pending_.count(id) != 0) {
    return refuse(id, invalidTransferText);
  }
  const auto name = FileNames::sanitize(offeredName);
  if (!name) return refuse(id, invalidNameText);
  if (size > FileLimits::maxFileBytes) return refuse(id, tooLargeText);
  if (incoming_.size() + pending_.size() >= FileLimits::maxConcurrent) return refuse(id, tooManyAtOnceText);
  // Sizes of running transfers count in full before their data arrives. With a limit of 10, 4
  // received and 3 reserved, an offer of 4 makes 11 and is refused. The size was bounded above, so
  // a huge value cannot wrap the sum.
  if (acceptedFiles_ >= FileLimits::maxFiles || receivedBytes_ + reservedBytes_ + size > FileLimits::maxSessionBytes) {
    return refuse(id, sessionLimitText);
  }
  if (const auto failure = FileStore::prepare(folder_)) {
    switch (failure->kind) {
      case FileStore::Failure::Kind::folder:
        return refuse(id, failure->text);
      case FileStore::Failure::Kind::noSpace:
        return refuse(id, noSpaceText);
      case FileStore::Failure::Kind::io:
        return refuse(id, folderNotUsableText);
    }
  }
  if (folderFiles() == nullptr) return refuse(id, folderNotUsableText);
  // When the system does not report free space the offer goes on, and a full disk shows up later
  // as a failed write.
  if (const auto space = FileStore::freeSpace(folder_)) {
    if (*space < size + FileLimits::freeSpaceMargin) return refuse(id, noSpaceText);
  }
  const Info info{id, Direction::incoming, *name, size, 0, std::nullopt};
  if (options_.decide) {
    pending_[id] = Pending{info, queue_->now()};
    scheduleWatchdog();
    // The answer may come from any thread, so it is posted to the queue. It holds the queue itself
    // but the engine only weakly, so an open question does not keep the engine alive.
    options_.decide(info, [weak = weak_from_this(), queue = queue_, id](bool yes) {
      queue->post([weak, id, yes] {
        if (auto self = weak.lock()) self->answer(id, yes);
      });
    });
    return;
  }
  accept(info);
}

// The first answer takes the entry out, so a second one, or one after the time-out or a cancel,
// finds nothing and is ignored. A "no" is sent to the peer without a local event.
void FileTransferHub::answer(std::uint32_t id, bool yes) {
  auto found = pending_.find(id);
  if (found == pending_.end()) return;
  const Info info = found->second.info;
  pending_.erase(found);
  if (yes && enabled_ && !ended_) return accept(info);
  refuse(id, declinedText);
}

// Creates the part file and only then tells the peer to start. If that fails, nothing has been
// counted and no started event was sent.
void FileTransferHub::accept(const Info& info) {
  if (incoming_.count(info.id) != 0) return;
  StoreFileSystem* files = folderFiles();
  if (files == nullptr) return refuse(info.id, cannotCreateText);
  RandomSource& random = options_.random ? *options_.random : SystemRandom::shared();
  // Cleared so that an ENOSPC left by an earlier call is not taken for the reason of this failure.
  errno = 0;
  auto temp = FileStore::createTemp(*files, folder_, random);
  if (!temp) {
    const auto& failure = temp.failure();
    if (failure.kind == FileStore::Failure::Kind::noSpace || errno == ENOSPC) return refuse(info.id, noSpaceText);
    return refuse(info.id, failure.text.empty() ? cannotCreateText : std::string_view(failure.text));
  }
  Incoming transfer;
  transfer.info = info;
  // files_ and ownFolder_ were just brought up to date by folderFiles. The transfer keeps them, so
  // it goes on writing to and cleaning up in the folder that holds its part file.
  transfer.files = files_;
  transfer.folder = ownFolder_;
  transfer.handle = temp.value().handle;
  transfer.temp = temp.value().path;
  transfer.lastActivity = queue_->now();
  incoming_.emplace(info.id, std::move(transfer));
  acceptedFiles_ += 1;
  reservedBytes_ += info.size;
  sendMessage(ControlMessage::FileAccept{info.id});
  emit({Event::Kind::started, info, std::nullopt, {}});
  scheduleWatchdog();
}

void FileTransferHub::receiveBlock(const FileBlock& block) {
  if (ended_ || !enabled_) return;
  auto found = incoming_.find(block.id);
  if (found == incoming_.end()) return;
  Incoming& t = found->second;
  const std::uint64_t n = block.data.size();
  // Blocks must arrive in order and without gaps: after 100 bytes only offset 100 is accepted,
  // neither 0 again nor 200. Empty blocks are refused because they would make no progress. A
  // single bad block ends the transfer, as there is no way to ask for it again.
  if (block.offset != t.received || n == 0 || n > FileLimits::blockSize || t.received + n > t.info.size ||
      !block.isIntact()) {
    return fail(block.id, invalidDataText, true);
  }
  // The file layer reports only that a write failed; errno says whether the volume is full.
  errno = 0;
  if (t.files->write(t.handle, block.data) != StoreFileSystem::Status::ok) {
    return fail(block.id, errno == ENOSPC ? noSpaceText : cannotWriteText, true);
  }
  t.hasher.update(block.data);
  t.received += n;
  t.info.transferred = t.received;
  t.lastActivity = queue_->now();
  // Sent only after the write succeeded. The total opens the sender's window, so a slow disk here
  // slows the sender down.
  sendMessage(ControlMessage::FileProgress{block.id, t.received});
  emitProgress(t.info, t.lastEvent);
}

// Saves a complete file whose digest matches. Up to the digest check fail does the cleaning up;
// after that the transfer is out of incoming_, so each way out must close the handle itself and go
// through failSaving.
void FileTransferHub::finishIncoming(std::uint32_t id, const Bytes& sha256) {
  auto found = incoming_.find(id);
  if (found == incoming_.end()) return;
  if (found->second.received != found->second.info.size) return fail(id, incompleteText, true);
  const Bytes digest = digestBytes(Sha256Hasher(found->second.hasher).finish());
  if (digest.empty() || digest != sha256) return fail(id, checksumText, true);
  Incoming transfer = std::move(found->second);
  incoming_.erase(found);
  // Settled before saving, so a file that cannot be saved still counts towards the session's
  // bytes.
  reservedBytes_ -= transfer.info.size;
  receivedBytes_ += transfer.received;
  StoreFileSystem& files = *transfer.files;
  if (transfer.folder) (void)FileStore::markQuarantine(transfer.handle);
  // The sender reports the file as sent on fileDone, so its bytes and its name must survive a power
  // cut first: sync the file, rename it, close it (a delayed write error shows there), sync the
  // folder. The rename comes while the file is open: its lock keeps another engine's sweep of
  // leftovers from taking it for one.
  errno = 0;
  if (files.sync(transfer.handle) != StoreFileSystem::Status::ok) {
    const bool full = errno == ENOSPC;
    files.close(transfer.handle);
    return failSaving(transfer.info, files, transfer.temp, full ? noSpaceText : cannotWriteText);
  }
  // The file is saved where the download folder is now, also when its own folder moved meanwhile.
  std::shared_ptr<FolderFileSystem> movedTo;
  // The result of prepare is not needed: if the folder could not be made, folderFiles leaves
  // ownFolder_ null, and that is tested below.
  if (transfer.folder && !transfer.folder->isAtPath()) {
    (void)FileStore::prepare(folder_);
    folderFiles();
    movedTo = ownFolder_;
    if (!movedTo) {
      files.close(transfer.handle);
      return failSaving(transfer.info, files, transfer.temp, cannotSaveText);
    }
  }
  // After the rename the file lives in `target`, so later failures must remove it there. The
  // handle still belongs to `files` and is closed through it.
  StoreFileSystem& target = movedTo ? *movedTo : files;
  auto saved = movedTo ? FileStore::moveIntoPlace(*movedTo, *transfer.folder, transfer.temp, folder_, transfer.info.name)
                       : FileStore::moveIntoPlace(files, transfer.temp, folder_, transfer.info.name);
  if (!saved) {
    files.close(transfer.handle);
    const auto& failure = saved.failure();
    // A noSpace failure carries no text of its own, so it gets one here.
    std::string_view reason = failure.text.empty() ? cannotSaveText : std::string_view(failure.text);
    if (failure.kind == FileStore::Failure::Kind::noSpace) reason = noSpaceText;
    return failSaving(transfer.info, files, transfer.temp, reason);
  }
  // Nothing half-done: a name that might not survive is taken back.
  errno = 0;
  if (files.close(transfer.handle) != StoreFileSystem::Status::ok) {
    // From here on the part file no longer exists under its old name; the path to remove is the
    // final one.
    return failSaving(transfer.info, target, saved.value(), errno == ENOSPC ? noSpaceText : cannotWriteText);
  }
  if (target.syncDirectory(folder_) != StoreFileSystem::Status::ok) {
    return failSaving(transfer.info, target, saved.value(), cannotSaveText);
  }
  Info info = transfer.info;
  info.sha256 = sha256;
  // The peer hears of success only here, after file and folder were synced, because the sender
  // drops the transfer on this message.
  sendMessage(ControlMessage::FileDone{id});
  emit({Event::Kind::completed, info, saved.value(), {}});
}

// The end of a failed save, for a transfer already out of incoming_ and with its bytes settled.
// The caller must have closed the handle, and must pass the file system that holds `path` at that
// moment.
void FileTransferHub::failSaving(const Info& info, StoreFileSystem& files, const std::string& path,
                                 std::string_view reason) {
  files.remove(path);
  refuse(info.id, reason);
  emit({Event::Kind::failed, info, std::nullopt, std::string(reason)});
}

}  // namespace qs
