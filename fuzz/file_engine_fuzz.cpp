// A receiving engine in a temporary folder fed file messages and blocks as a peer might send them.
// Input: records of a kind byte (even: a control message as JSON, odd: a block packet), a 16-bit
// big-endian length and that many bytes. Nothing may crash, and no part file may remain once the
// engine has ended.

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <system_error>

#include "kit/transfer/file_transfer_hub.h"

namespace {

// Runs posted tasks when drained; delayed tasks run after everything posted, as time passing would.
class DrainExecutor final : public qs::Executor {
 public:
  void post(Task task) override { tasks_.push_back(std::move(task)); }
  qs::TimerHandle postAfter(std::chrono::microseconds delay, Task task) override {
    now_ += static_cast<std::uint64_t>(std::max<std::int64_t>(delay.count(), 0));
    later_.push_back(std::move(task));
    return {};
  }
  std::uint64_t now() const override { return now_; }
  bool isCurrent() const override { return running_; }
  void drain(int rounds) {
    for (int round = 0; round < rounds; ++round) {
      running_ = true;
      while (!tasks_.empty()) {
        Task t = std::move(tasks_.front());
        tasks_.pop_front();
        t();
      }
      running_ = false;
      if (later_.empty()) return;
      tasks_.insert(tasks_.end(), later_.begin(), later_.end());
      later_.clear();
    }
  }

 private:
  std::deque<Task> tasks_;
  std::deque<Task> later_;
  std::uint64_t now_ = 1'000'000'000;
  bool running_ = false;
};

const std::string& folder() {
  static const std::string path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "qs-file-engine-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern + "/Quillspan";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto queue = std::make_shared<DrainExecutor>();
  auto hub = qs::FileTransferHub::create(qs::FileTransferHub::Role::host, folder(), queue,
                                         [](qs::FileTransferHub::Packet) {}, [](const qs::FileTransferHub::Event&) {}, {});
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t kind = data[at];
    const std::size_t length = std::min<std::size_t>((std::size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
    const qs::ByteView body(data + at + 3, length);
    at += 3 + length;
    if (kind % 2 == 0) {
      if (auto message = qs::ControlMessage::decode(body)) hub->handle(*message);
    } else {
      hub->handle(body);
    }
    queue->drain(1);
  }
  hub->end();
  queue->drain(3);
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder(), ignored)) {
    const std::string name = entry.path().filename();
    if (name.size() >= 15 && name.compare(name.size() - 15, 15, ".quillspan-part") == 0) std::abort();
    std::filesystem::remove(entry.path(), ignored);
  }
  return 0;
}
