#pragma once
// A LoginItem kept in memory that can refuse changes with a reason.
// Keeps of the autostart file: a change that can fail with a reason and then changes nothing.

#include <optional>
#include <string>

#include "host/platform/login_item.h"

namespace qs {

class FakeLoginItem final : public LoginItem {
 public:
  bool isEnabled() const override { return enabled_; }
  std::optional<std::string> setEnabled(bool on) override {
    if (refuseWith) return refuseWith;
    enabled_ = on;
    return std::nullopt;
  }

  std::optional<std::string> refuseWith;

 private:
  bool enabled_ = false;
};

}  // namespace qs
