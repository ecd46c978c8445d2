/*
 * Gives the transfer tests a working pair of engines, a record of what each side did, and helpers
 * that look at the disk on their own. A test starts a transfer with send; as the queue runs, each
 * packet is filtered, recorded under its sender and handed to the other engine, whose replies come
 * back the same way. Both engines share one queue and clock: run does what is ready now, while
 * settle also moves the clock on to nearby timers. The records are up to date only after one of
 * these.
 */
#pragma once
// Two file engines back to back on one manual executor: every packet goes through its real encoding
// (JSON for messages, the block layout for blocks) before the other engine gets it, and a test may
// hold back, change or drop packets on the way.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/transfer/file_transfer_hub.h"
#include "tests/support/manual_executor.h"
#include "tests/support/temp_folder.h"

namespace qs::transfer_test {

using Hub = FileTransferHub;
using Kind = Hub::Event::Kind;

// Events come from this side's own engine, while messages and blocks hold what it sent. Packets
// dropped by the filter are in neither.
struct Side {
  std::shared_ptr<Hub> hub;
  std::vector<Hub::Event> events;
  // Everything this side sent, as the peer received it.
  std::vector<ControlMessage> messages;
  std::vector<FileBlock> blocks;
  // Runs parallel to blocks: entry i is the executor's time when block i was passed on.
  std::vector<std::uint64_t> blockTimes;

  std::vector<std::string> failures() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.kind == Kind::failed) out.push_back(e.reason);
    }
    return out;
  }
  std::vector<std::string> cancels() const {
    std::vector<std::string> out;
    for (const auto& m : messages) {
      if (const auto* c = m.as<ControlMessage::FileCancel>()) out.push_back(c->reason);
    }
    return out;
  }
  // The pointer leads into events, so it is good only until another event is added.
  const Hub::Event* last(Kind kind) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->kind == kind) return &*it;
    }
    return nullptr;
  }
};

inline void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A missing file gives nullopt and an empty one gives empty Bytes, so a comparison with empty data
// still fails when the file is not there.
inline std::optional<Bytes> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline Bytes pattern(std::size_t n, unsigned seed = 1) {
  Bytes b(n);
  // The same size and seed give the same bytes, so tests can rebuild the expected content.
  // Arithmetic wraps at 32 bits, and the top byte is used because the low bits of such a generator
  // repeat after short cycles.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

inline std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  // With the error code, a folder that does not exist counts as empty instead of throwing. Sorting
  // is needed because directory order is unspecified.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// What outside tools read from a file, as independent oracles; empty when the tool gives nothing.
inline std::string firstLineOf(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char out[256] = {};
  const bool read = std::fgets(out, sizeof out, pipe) != nullptr;
  // Closed before either result is looked at, so the process is waited for even when it printed
  // nothing.
  const int status = ::pclose(pipe);
  if (!read || status != 0) return "";
  std::string s(out);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The origin attribute as python's os.getxattr reads it.
inline std::string originOf(const std::string& path) {
  // If the attribute is missing, python ends with an error status and the result is empty.
  return firstLineOf(
      "python3 -c 'import os,sys; print(os.getxattr(sys.argv[1], \"user.xdg.origin.url\").decode())' '" + path +
      "' 2>/dev/null");
}

// The hex SHA-256 as sha256sum computes it.
inline std::string sha256sumOf(const std::string& path) {
  return firstLineOf("sha256sum '" + path + "'").substr(0, 64);
}

inline bool hasPartFile(const std::string& folder) {
  for (const auto& n : namesIn(folder)) {
    // The suffix has 15 characters; a name must be longer, so the bare suffix does not count.
    if (n.size() > 15 && n.substr(n.size() - 15) == ".quillspan-part") return true;
  }
  return false;
}

class Link {
 public:
  // Returns false to drop the packet; may change it.
  using Filter = std::function<bool(bool fromHost, Hub::Packet&)>;

  explicit Link(Hub::Options hostOptions = {}, Hub::Options clientOptions = {})
      : queue_(std::make_shared<ManualExecutor>()) {
    root_ = std::make_unique<TempFolder>("qs-xfer");
    hostFolder = root_->path() + "/host/Quillspan";
    clientFolder = root_->path() + "/client/Quillspan";
    sources = root_->path() + "/src";
    std::filesystem::create_directories(sources);
    // The packet callbacks keep references to this Link and both sides, so a Link must stay where
    // it was built.
    host.hub = make(Hub::Role::host, hostFolder, host, client, std::move(hostOptions), true);
    client.hub = make(Hub::Role::client, clientFolder, client, host, std::move(clientOptions), false);
  }

  ManualExecutor& queue() { return *queue_; }
  std::shared_ptr<ManualExecutor> queuePointer() { return queue_; }
  void run() { queue_->runReady(); }
  // Runs until no packet moves, letting paced sends and timers fire (not the 2 s watchdog alone).
  void settle() {
    // The bound ends the loop even if timers keep renewing themselves. A paced send 3906
    // microseconds ahead is reached; a next timer a second or more away stops it.
    for (int i = 0; i < 100000; ++i) {
      queue_->runReady();
      const auto due = queue_->nextDue();
      if (!due || *due - queue_->now() >= 1'000'000) return;
      queue_->advanceTo(*due);
    }
  }

  std::string source(const std::string& name, const Bytes& bytes) {
    const std::string path = sources + "/" + name;
    writeFile(path, bytes);
    return path;
  }

  Result<std::uint32_t, FileTransferError> send(Side& from, const std::string& path) {
    // The callback writes to this local, so run() must come before the return. If no result has
    // arrived by then, notAllowed is returned.
    std::optional<Result<std::uint32_t, FileTransferError>> result;
    from.hub->send(path, [&](Result<std::uint32_t, FileTransferError> r) { result.emplace(std::move(r)); });
    run();
    return result ? std::move(*result) : Result<std::uint32_t, FileTransferError>(FileTransferError::notAllowed);
  }

  std::size_t activeCount(Side& side) {
    // 99 stands out from a real count if the callback does not run.
    std::size_t n = 99;
    side.hub->activeCount([&](std::size_t c) { n = c; });
    run();
    return n;
  }

  Filter filter;
  Side host;
  Side client;
  std::string hostFolder;
  std::string clientFolder;
  std::string sources;

 private:
  std::shared_ptr<Hub> make(Hub::Role role, const std::string& folder, Side& self, Side& peer,
                            Hub::Options options, bool isHost) {
    return Hub::create(
        role, folder, queue_,
        [this, &self, &peer, isHost](Hub::Packet packet) {
          // Read anew for each packet, so a test can set the filter at any time.
          if (filter && !filter(isHost, packet)) return;
          if (packet.message) {
            const auto bytes = packet.message->encoded();
            ASSERT_TRUE(bytes.has_value());
            auto decoded = ControlMessage::decode(ByteView(*bytes));
            ASSERT_TRUE(decoded.has_value());
            self.messages.push_back(*decoded);
            // The other engine gets the decoded copy. Its hub may be gone, since a test can reset
            // it.
            if (peer.hub) peer.hub->handle(*decoded);
          } else {
            // A block that does not decode is left out of the record but still delivered, so the
            // receiver has to judge it.
            if (auto block = FileBlock::decode(packet.block)) {
              self.blocks.push_back(*block);
              self.blockTimes.push_back(queue_->now());
            }
            if (peer.hub) peer.hub->handle(ByteView(packet.block));
          }
        },
        [&self](const Hub::Event& e) { self.events.push_back(e); }, std::move(options));
  }

  std::shared_ptr<ManualExecutor> queue_;
  std::unique_ptr<TempFolder> root_;
};

}  // namespace qs::transfer_test
