#pragma once
// HostDisplays serving the displays the test sets, through the same finishing step as the real one.
// Keeps of the XRandR backend: the same cleaning of the list (finish) and change notices that come
// on their own, not in answer to a listing.

#include <cstdint>
#include <functional>
#include <vector>

#include "host/platform/host_displays.h"

namespace qs {

class FakeHostDisplays : public HostDisplays {
 public:
  std::vector<Found> displays;

  // One main display "Screen" (id "A", display 7) of this size, as the stream tests and benchmarks
  // use.
  void setMain(std::int64_t width, std::int64_t height) {
    Found found;
    found.info.id = "A";
    found.info.name = "Screen";
    found.info.pixelWidth = found.info.width = width;
    found.info.pixelHeight = found.info.height = height;
    found.info.main = true;
    found.displayID = 7;
    displays = {found};
  }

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
