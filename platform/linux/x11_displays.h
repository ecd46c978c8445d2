#pragma once
// HostDisplays over RandR 1.5 monitors. A display's id is its monitor's name atom, which stays the
// same while the server runs; the id text the device keeps is made from the monitor's EDID (a UUID
// text from SHA-256 over the product and unit bytes and the output name, so two monitors of one model
// still differ) or, without a valid EDID, "display-" + the output name. Output XIDs are not used:
// they change from one server start to the next.
//
// listing() may be called from any thread. The change notice (RandR screen change and output, CRTC or
// mode notifications) runs on the strand given to watch().

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/platform/host_displays.h"
#include "kit/base/asio_executor.h"
#include "platform/linux/x_connection.h"

namespace qs {

// One RandR monitor in root-window pixels.
struct X11Monitor {
  std::uint32_t id = 0;  // name atom
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
  friend bool operator==(const X11Monitor&, const X11Monitor&) = default;
};

// The active monitor with this name atom, if the server has it.
std::optional<X11Monitor> findX11Monitor(Display* display, std::uint32_t id);

class X11Displays final : public HostDisplays {
 public:
  explicit X11Displays(std::shared_ptr<XConnection> connection);
  ~X11Displays() override;

  Listing listing() override;
  void setOnChange(std::function<void()> onChange) override;
  // Starts following changes on the strand; false without a display or RandR.
  bool watch(AsioExecutor::Strand strand);

 private:
  std::shared_ptr<XConnection> connection_;
  std::mutex mutex_;
  std::function<void()> onChange_;
  int handler_ = 0;
};

}  // namespace qs
