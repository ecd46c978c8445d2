#pragma once
// HostDisplays serving the displays the test sets, through the same finishing step as the real one.
// Keeps of the XRandR backend: the same cleaning of the list (finish) and change notices that come
// on their own, not in answer to a listing.

#include <functional>
#include <vector>

#include "host/platform/host_displays.h"

namespace qs {

class FakeHostDisplays : public HostDisplays {
 public:
  std::vector<Found> displays;

  Listing listing() override { return finish(displays); }
  void setOnChange(std::function<void()> onChange) override { onChange_ = std::move(onChange); }
  // The test changed the displays.
  void announceChange() {
    if (onChange_) onChange_();
  }

 private:
  std::function<void()> onChange_;
};

}  // namespace qs
