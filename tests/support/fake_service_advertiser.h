#pragma once
// A ServiceAdvertiser that records what is announced while its handle lives, and can fail with a
// given reason.
// Keeps of Avahi: the service is announced exactly while its handle lives, and a failure is told
// through the callback instead of a handle.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/service_advertiser.h"

namespace qs {

class FakeServiceAdvertiser final : public ServiceAdvertiser {
 public:
  struct Announcement {
    std::string name;
    std::uint16_t port = 0;
  };

  std::unique_ptr<Advertisement> advertise(std::string_view name, std::uint16_t port, Failure failed) override {
    if (failWith) {
      if (failed) failed(*failWith);
      return nullptr;
    }
    auto handle = std::make_unique<Handle>(state_, Announcement{std::string(name), port});
    return handle;
  }

  // What is announced now.
  std::vector<Announcement> live() const {
    std::lock_guard guard(state_->mutex);
    return state_->live;
  }

  std::optional<std::string> failWith;

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<Announcement> live;
  };
  class Handle final : public Advertisement {
   public:
    Handle(std::shared_ptr<State> state, Announcement announcement) : state_(std::move(state)), name_(announcement.name) {
      std::lock_guard guard(state_->mutex);
      state_->live.push_back(std::move(announcement));
    }
    ~Handle() override {
      std::lock_guard guard(state_->mutex);
      for (auto it = state_->live.begin(); it != state_->live.end(); ++it) {
        if (it->name == name_) {
          state_->live.erase(it);
          break;
        }
      }
    }

   private:
    std::shared_ptr<State> state_;
    std::string name_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qs
