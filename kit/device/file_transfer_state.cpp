/*
 * Turns transfer events and offers into lists that a user interface can show. Events enter through
 * apply, which updates the running entry or puts a new one in front. Offers enter through decide,
 * which posts them to the main executor, where they wait until respond, a failure with the same id
 * or reset removes them. Changes to this state end in changed, so observers read the new state
 * through the accessors.
 */
#include "kit/device/file_transfer_state.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>

namespace qs {

namespace {

constexpr std::string_view openQuote = "\u201C";
constexpr std::string_view closeQuote = "\u201D";

}  // namespace

// The zero test keeps 0/0 out of the division, and the cap covers a count beyond the size: 150 of
// 100 bytes gives 1.0, not 1.5.
double FileTransferState::Item::fraction() const {
  if (size == 0) return finished ? 1.0 : 0.0;
  return std::min(1.0, static_cast<double>(transferred) / static_cast<double>(size));
}

std::shared_ptr<FileTransferState> FileTransferState::create(std::shared_ptr<Executor> main) {
  return std::shared_ptr<FileTransferState>(new FileTransferState(std::move(main)));
}

void FileTransferState::observe(std::function<void()> observer) { observers_.push_back(std::move(observer)); }

void FileTransferState::changed() {
  for (const auto& observer : observers_) observer();
}

// Matches running entries only, so an id that returns after its transfer ended gets a new entry
// and the ended one keeps its result.
FileTransferState::Item* FileTransferState::matched(const FileTransferHub::Info& info) {
  for (auto& item : items_) {
    if (item.id == info.id && item.direction == info.direction && item.isActive()) return &item;
  }
  return nullptr;
}

FileTransferState::Item& FileTransferState::insertFrom(const FileTransferHub::Info& info) {
  Item item;
  item.id = info.id;
  item.direction = info.direction;
  item.name = info.name;
  item.size = info.size;
  item.transferred = info.transferred;
  items_.insert(items_.begin(), std::move(item));
  return items_.front();
}

void FileTransferState::trim() {
  if (items_.size() > maxItems) items_.resize(maxItems);
}

void FileTransferState::apply(const FileTransferHub::Event& event) {
  using Kind = FileTransferHub::Event::Kind;
  const auto& info = event.info;
  switch (event.kind) {
    case Kind::started:
    case Kind::progress:
      if (Item* item = matched(info)) {
        item->transferred = info.transferred;
      } else {
        insertFrom(info);
      }
      break;
    case Kind::completed: {
      Item* item = matched(info);
      if (item == nullptr) item = &insertFrom(info);
      item->transferred = info.size;
      item->finished = true;
      item->path = event.path;
      // Must follow the last use of item: new entries go in front, the cut takes the back, and
      // that may be the very entry item points to.
      trim();
      const bool incoming = info.direction == FileTransferHub::Direction::incoming;
      message_ = std::string(openQuote) + info.name + std::string(closeQuote) + (incoming ? " arrived." : " was sent.");
      break;
    }
    case Kind::failed: {
      Item* item = matched(info);
      if (item == nullptr) item = &insertFrom(info);
      item->problem = event.reason;
      trim();
      std::erase_if(offers_, [&](const Offer& o) { return o.id == info.id; });
      message_ = std::string(openQuote) + info.name + std::string(closeQuote) + ": " + event.reason;
      break;
    }
  }
  changed();
}

void FileTransferState::decide(const FileTransferHub::Info& info, FileTransferHub::Answer answer) {
  // The task holds the model weakly, so a queued offer does not keep it alive. If the model is
  // gone by then, the offer is declined, since no user can answer it any more.
  main_->post([weak = weak_from_this(), offer = Offer{info.id, info.name, info.size, std::move(answer)}]() mutable {
    auto self = weak.lock();
    if (!self) {
      offer.answer(false);
      return;
    }
    self->offers_.push_back(std::move(offer));
    self->changed();
  });
}

void FileTransferState::respond(std::uint32_t offerID, bool accept) {
  auto found = std::find_if(offers_.begin(), offers_.end(), [&](const Offer& o) { return o.id == offerID; });
  if (found == offers_.end()) return;
  // Copied because the erase destroys the offer that holds it. The callback runs last, when the
  // offer is already off the list, so a second respond with this id finds nothing.
  const FileTransferHub::Answer answer = found->answer;
  std::erase_if(offers_, [&](const Offer& o) { return o.id == offerID; });
  changed();
  if (answer) answer(accept);
}

void FileTransferState::clearFinished() {
  std::erase_if(items_, [](const Item& item) { return !item.isActive(); });
  changed();
}

void FileTransferState::dismissMessage() {
  message_.reset();
  changed();
}

void FileTransferState::reset() {
  for (const auto& offer : offers_) {
    if (offer.answer) offer.answer(false);
  }
  items_.clear();
  offers_.clear();
  message_.reset();
  changed();
}

std::vector<FileTransferState::Item> FileTransferState::active() const {
  std::vector<Item> out;
  for (const auto& item : items_) {
    if (item.isActive()) out.push_back(item);
  }
  return out;
}

std::string FileTransferState::sizeText(std::uint64_t bytes) {
  // The cap makes the largest count read "9.2 EB".
  bytes = std::min<std::uint64_t>(bytes, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (bytes == 1) return "1 byte";
  char text[64];
  if (bytes < 1000) {
    std::snprintf(text, sizeof text, "%" PRIu64 " bytes", bytes);
    return text;
  }
  static constexpr const char* units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  // Steps are 1000, not 1024: 1,500 bytes give 1.5 and "1.5 kB", while 999,940 give 999.94, which
  // still rounds to "999.9 kB".
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  // The unit follows the value as it is shown: 999,999 bytes read "1.0 MB", never "1000.0 kB".
  while (std::round(value * 10.0) >= 10'000.0 && unit + 1 < std::size(units)) {
    value /= 1000.0;
    ++unit;
  }
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

}  // namespace qs
