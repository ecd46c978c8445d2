#pragma once
// What the host may do on this desktop, read fresh at every call: whether the screen can be
// captured (a reachable display), whether input can be posted (the XTest extension on it) and
// whether the accessibility interface can be read (the AT-SPI bus, accessibility switched on).

namespace qs {

class HostPermissions {
 public:
  virtual ~HostPermissions() = default;
  virtual bool screenCapture() const = 0;
  virtual bool inputPosting() const = 0;
  virtual bool accessibility() const = 0;
};

}  // namespace qs
