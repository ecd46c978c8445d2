#pragma once
// Moves whole files in both directions over one connection. Each end has one engine: the host one
// per authenticated session (role host, the download folder), the device one with the role client.
// An engine offers local files and sends their blocks under a window of four blocks and a pace, and
// checks the peer's offers, writes the peer's blocks into a part file and saves the finished file.
//
// The engine never touches the network: every outgoing message and block leaves through sendPacket,
// and the owner hands it every incoming file message and block. What happens is reported through
// onEvent. Both callbacks run on the engine's queue, in order; the owner hops to its own queue.
//
// Queue: all state lives on the executor given at creation (a serial queue). setEnabled, send,
// cancel, handle, end and activeCount post their work and return; send and activeCount answer through
// a completion that runs on the engine's queue. The waiting forms are for threads outside the
// executor's pool only (the device side, tests): waiting on a strand for another strand that may
// share its thread can deadlock. Timers (the time-out watchdog, the paced send pass) hold the engine
// weakly; every time is read from the executor's monotonic now().
//
// Peer input never throws: bad messages and blocks fail their transfer with a reason or are ignored.
// Received bytes queued and not yet written are bounded, so a peer that ignores the window cannot
// fill the host's memory.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/bytes.h"
#include "kit/base/executor.h"
#include "kit/base/result.h"
#include "kit/crypto/random_source.h"
#include "kit/crypto/sha256_hasher.h"
#include "kit/store/store_file_system.h"
#include "kit/transfer/file_block.h"
#include "kit/wire/control_message.h"

namespace qs {

class FolderFileSystem;

enum class FileTransferError { notAllowed, badName, notAFile, tooLarge, tooMany, cannotRead };

// The text shown to the user who tried to send.
std::string_view description(FileTransferError error);

class FileTransferHub final : public std::enable_shared_from_this<FileTransferHub> {
 public:
  enum class Role { host, client };
  enum class Direction { incoming, outgoing };

  // One transfer as the engine reports it.
  struct Info {
    std::uint32_t id = 0;
    Direction direction = Direction::incoming;
    // The sanitised file name.
    std::string name;
    std::uint64_t size = 0;
    // Incoming: bytes written; outgoing: bytes the peer confirmed.
    std::uint64_t transferred = 0;
    // Set only in the completed event.
    std::optional<Bytes> sha256;
    friend bool operator==(const Info&, const Info&) = default;
  };

  struct Event {
    enum class Kind { started, progress, completed, failed };
    Kind kind = Kind::started;
    Info info;
    // completed, incoming: the saved file.
    std::optional<std::string> path;
    // failed: a whole sentence.
    std::string reason;
    friend bool operator==(const Event&, const Event&) = default;
  };

  // A file message, or an encoded FileBlock (when message is absent).
  struct Packet {
    std::optional<ControlMessage> message;
    Bytes block;
    // Set on blocks of an engine whose owner confirms writes (Options): call it, from any thread,
    // once the connection has accepted the block.
    std::function<void()> written;
  };

  using SendPacket = std::function<void(Packet)>;
  using OnEvent = std::function<void(const Event&)>;
  using Answer = std::function<void(bool accept)>;
  // Asks the local user about an incoming offer; must return without waiting for the answer, which
  // may come later from any thread.
  using Decide = std::function<void(const Info&, Answer)>;
  using SendCompletion = std::function<void(Result<std::uint32_t, FileTransferError>)>;

  struct Options {
    // Sending pace of the whole engine.
    std::uint64_t bytesPerSecond = 8'388'608;
    // Absent: every offer that passes the checks is accepted.
    Decide decide;
    // The download folder's files; absent: the folder itself, opened once it exists and again
    // whenever the folder at the path is another one (removed and made again, moved away).
    std::shared_ptr<StoreFileSystem> files;
    // Names of part files; absent: the system's random source.
    std::shared_ptr<RandomSource> random;
    // The owner calls every block's `written` once the connection accepted it, and the peer's
    // confirmations count only bytes written so: a peer that confirms what it never read cannot pull
    // more than the window into the owner's send queue. Otherwise a block counts as written when sent.
    bool confirmsWrites = false;
  };

  // Also queues the removal of part files that earlier runs left in the folder.
  static std::shared_ptr<FileTransferHub> create(Role role, std::string folder, std::shared_ptr<Executor> queue,
                                                 SendPacket sendPacket, OnEvent onEvent, Options options);
  ~FileTransferHub();
  FileTransferHub(const FileTransferHub&) = delete;
  FileTransferHub& operator=(const FileTransferHub&) = delete;

  void setEnabled(bool on);
  // Offers a local file; the completion gets the new transfer's id or why it was not offered.
  void send(std::string path, SendCompletion completion);
  Result<std::uint32_t, FileTransferError> sendAndWait(std::string path);
  // A transfer of either direction, at the user's wish.
  void cancel(std::uint32_t id);
  // True for the six file messages, whose handling is queued; false for every other message.
  bool handle(const ControlMessage& message);
  // A sealed plaintext whose first byte is 0x01; bytes that do not decode are ignored.
  void handle(ByteView blockPacket);
  // Ends the engine for good: every transfer fails with connectionEndedText. The queued end holds
  // the engine, so it runs also when its owner lets go at once; `done` runs on the engine's queue
  // after the failures were reported, and may hold what their reports need.
  void end(std::function<void()> done = {});
  // Transfers in incoming, pending and outgoing together.
  void activeCount(std::function<void(std::size_t)> completion);
  std::size_t activeCountAndWait();

  // Reason texts.
  static constexpr std::string_view switchedOffText = "File transfer was switched off.";
  static constexpr std::string_view connectionEndedText = "The connection ended.";
  static constexpr std::string_view cancelledText = "Cancelled.";
  static constexpr std::string_view timedOutText = "The transfer timed out.";
  static constexpr std::string_view nobodyAnsweredText = "Nobody answered.";
  static constexpr std::string_view declinedText = "Declined.";
  static constexpr std::string_view notAllowedHereText = "File transfer is not allowed here.";
  static constexpr std::string_view invalidTransferText = "Invalid transfer.";
  static constexpr std::string_view invalidNameText = "Invalid file name.";
  static constexpr std::string_view tooLargeText = "The file is larger than 4 GB.";
  static constexpr std::string_view tooManyAtOnceText = "Too many transfers at once.";
  static constexpr std::string_view sessionLimitText = "The limit for this session is reached.";
  static constexpr std::string_view folderNotUsableText = "The download folder is not usable.";
  static constexpr std::string_view noSpaceText = "Not enough free space on the disk.";
  static constexpr std::string_view cannotCreateText = "The file cannot be created.";
  static constexpr std::string_view invalidDataText = "The data is not valid.";
  static constexpr std::string_view cannotWriteText = "The file cannot be written.";
  static constexpr std::string_view incompleteText = "The file is incomplete.";
  static constexpr std::string_view checksumText = "The checksum does not match.";
  static constexpr std::string_view cannotSaveText = "The file cannot be saved.";
  static constexpr std::string_view cannotReadText = "The file cannot be read.";
  static constexpr std::string_view changedText = "The file changed while it was sent.";

 private:
  struct Incoming {
    Info info;
    // The folder the part file was made in, which the download folder may no longer be.
    std::shared_ptr<StoreFileSystem> files;
    std::shared_ptr<FolderFileSystem> folder;  // when the engine opened it itself
    StoreFileSystem::Handle handle = -1;
    std::string temp;
    Sha256Hasher hasher;
    std::uint64_t received = 0;
    std::uint64_t lastActivity = 0;
    std::optional<std::uint64_t> lastEvent;
  };
  struct Pending {
    Info info;
    std::uint64_t since = 0;
  };
  struct Outgoing {
    Info info;
    int fd = -1;
    Sha256Hasher hasher;
    std::optional<Bytes> sentDigest;
    bool accepted = false;
    std::uint64_t sent = 0;
    // Bytes the connection accepted; the peer's highest confirmation; what counts of it.
    std::uint64_t written = 0;
    std::uint64_t claimed = 0;
    std::uint64_t acked = 0;
    bool endSent = false;
    std::uint64_t lastActivity = 0;
    std::uint64_t lastBlock = 0;
    std::optional<std::uint64_t> lastEvent;
  };

  FileTransferHub(Role role, std::string folder, std::shared_ptr<Executor> queue, SendPacket sendPacket,
                  OnEvent onEvent, Options options);

  // Runs the member on the queue while the engine lives.
  void onQueue(std::function<void(FileTransferHub&)> work);

  void removeLeftovers();
  void doSetEnabled(bool on);
  void doEnd();
  void receive(const ControlMessage& message);
  void fail(std::uint32_t id, std::string_view reason, bool notifyPeer);
  void failAll(std::string_view reason, bool notifyPeer);
  void emitProgress(const Info& info, std::optional<std::uint64_t>& lastEvent);
  void scheduleWatchdog();
  void checkTimeouts();
  void emit(Event event);
  void sendMessage(ControlMessage message);
  void refuse(std::uint32_t id, std::string_view reason);

  // Sending.
  Result<std::uint32_t, FileTransferError> startOffer(const std::string& path);
  void accepted(std::uint32_t id);
  void progressed(std::uint32_t id, std::uint64_t received);
  void blockWritten(std::uint32_t id, std::uint64_t end);
  void confirm(Outgoing& transfer);
  void done(std::uint32_t id);
  void pump();
  bool sendNextBlock(Outgoing& transfer);

  // Receiving.
  void receiveOffer(std::uint32_t id, const std::string& name, std::uint64_t size);
  void accept(const Info& info);
  void answer(std::uint32_t id, bool accept);
  void receiveBlock(const FileBlock& block);
  void finishIncoming(std::uint32_t id, const Bytes& sha256);
  void failSaving(const Info& info, StoreFileSystem& files, const std::string& path, std::string_view reason);
  StoreFileSystem* folderFiles();

  const Role role_;
  const std::string folder_;
  const std::shared_ptr<Executor> queue_;
  const SendPacket sendPacket_;
  const OnEvent onEvent_;
  const Options options_;
  // The folder's files: given at creation, or the folder at the path, opened again whenever the one
  // there is no longer the one held (removed and made again, or moved away).
  std::shared_ptr<StoreFileSystem> files_;
  std::shared_ptr<FolderFileSystem> ownFolder_;

  bool enabled_ = true;
  bool ended_ = false;
  std::map<std::uint32_t, Incoming> incoming_;
  std::map<std::uint32_t, Pending> pending_;
  std::map<std::uint32_t, Outgoing> outgoing_;
  std::uint32_t nextID_;
  int acceptedFiles_ = 0;
  int offeredFiles_ = 0;
  std::uint64_t receivedBytes_ = 0;
  std::uint64_t reservedBytes_ = 0;
  std::uint64_t sentBytes_ = 0;
  std::uint64_t nextSendAt_ = 0;
  bool pumpScheduled_ = false;
  bool watching_ = false;
  // Data bytes of blocks handed in and not yet handled; any thread.
  std::atomic<std::uint64_t> queuedBlockBytes_{0};

 public:
  // For tests of the engine's bookkeeping; on the queue only.
  std::uint64_t reservedBytesForTesting() const { return reservedBytes_; }
  std::uint64_t incomingSizesForTesting() const;
};

}  // namespace qs
