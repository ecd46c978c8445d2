#pragma once
// The device's list of file transfers: recent transfers with their progress, the incoming offers that
// wait for the user's answer, and one notice about the last transfer that ended. It turns engine
// events into list changes and user answers into calls of the engine's answer callbacks.
//
// Queue: the model belongs to the main executor. apply, respond, clearFinished, dismissMessage and
// reset must be called there, and observers are called there after every change; decide may be
// called from the engine's queue and hops to the main executor itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/base/executor.h"
#include "kit/transfer/file_transfer_hub.h"

namespace qs {

class FileTransferState final : public std::enable_shared_from_this<FileTransferState> {
 public:
  static constexpr std::size_t maxItems = 12;

  struct Item {
    std::uint32_t id = 0;
    FileTransferHub::Direction direction = FileTransferHub::Direction::incoming;
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t transferred = 0;
    // Present means failed.
    std::optional<std::string> problem;
    bool finished = false;
    // The saved file of a completed incoming transfer.
    std::optional<std::string> path;

    // transferred / size, at most 1; an empty file is 1 once finished.
    double fraction() const;
    bool isActive() const { return !finished && !problem; }
    friend bool operator==(const Item&, const Item&) = default;
  };

  struct Offer {
    std::uint32_t id = 0;
    std::string name;
    std::uint64_t size = 0;
    // The engine's: true accepts, false declines.
    FileTransferHub::Answer answer;
  };

  static std::shared_ptr<FileTransferState> create(std::shared_ptr<Executor> main);

  // Called on the main executor after every change.
  void observe(std::function<void()> observer);

  void apply(const FileTransferHub::Event& event);
  // To be installed as the engine's decide callback.
  void decide(const FileTransferHub::Info& info, FileTransferHub::Answer answer);
  void respond(std::uint32_t offerID, bool accept);
  void clearFinished();
  void dismissMessage();
  // Declines every waiting offer, in order, then empties the model.
  void reset();

  const std::vector<Item>& items() const { return items_; }
  const std::vector<Offer>& offers() const { return offers_; }
  const std::optional<std::string>& message() const { return message_; }
  std::vector<Item> active() const;
  bool hasEntries() const { return !items_.empty() || !offers_.empty(); }

  // A byte count as Linux file managers show it, in decimal units: "1 byte", "532 bytes", "1.5 kB",
  // "4.3 GB". Counts above the largest signed 64-bit value show as that value.
  static std::string sizeText(std::uint64_t bytes);

 private:
  explicit FileTransferState(std::shared_ptr<Executor> main) : main_(std::move(main)) {}
  Item* matched(const FileTransferHub::Info& info);
  Item& insertFrom(const FileTransferHub::Info& info);
  void trim();
  void changed();

  const std::shared_ptr<Executor> main_;
  std::vector<std::function<void()>> observers_;
  std::vector<Item> items_;
  std::vector<Offer> offers_;
  std::optional<std::string> message_;
};

}  // namespace qs
