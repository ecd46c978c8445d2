#pragma once
// HostPermissions whose answers the test sets; any thread.
// Keeps of the real checks: answers that change while the host runs, read from any thread.

#include <atomic>

#include "host/platform/host_permissions.h"

namespace qs {

class FakeHostPermissions final : public HostPermissions {
 public:
  bool screenCapture() const override { return capture.load(); }
  bool inputPosting() const override { return posting.load(); }
  bool accessibility() const override { return accessible.load(); }

  std::atomic<bool> capture{true};
  std::atomic<bool> posting{true};
  std::atomic<bool> accessible{true};
};

}  // namespace qs
