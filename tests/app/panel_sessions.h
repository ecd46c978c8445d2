#pragma once
// Real sessions for the panel's tests: the harness's server makes HostSessions on its host queue and
// listens on a free loopback port, and test devices (the kit's client side) connect to it. Each
// device says it can take files, accepts every file offered, acknowledges each block and keeps the
// bytes, and records the errors the host tells it, until the host closes the connection.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/base/asio_executor.h"
#include "kit/base/bytes.h"
#include "kit/trust/device_permissions.h"
#include "tests/app/app_server_harness.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_device/test_device.h"

namespace qs::test {

class PanelSessions {
 public:
  struct Device {
    std::string name;
    std::string key;  // Base64, as the server lists it
    std::unique_ptr<TestDevice> client;
    mutable std::mutex lock;
    std::map<std::string, Bytes> files;  // by offered name, once the host ended the file
    std::vector<std::string> offers;
    std::vector<std::string> errors;
    std::atomic<bool> closed{false};
    bool started = false;  // connect() ran its script
    // A file the device offers right after it connected; without blocks it stays a running transfer.
    struct Outgoing {
      std::string name;
      Bytes bytes;
      bool sendBlocks = true;
    };
    std::optional<Outgoing> outgoing;

    std::vector<std::string> offered() const;
    std::vector<std::string> errorTexts() const;
    std::optional<Bytes> file(const std::string& name) const;
  };

  // Before the harness's server is made.
  explicit PanelSessions(AppServerHarness& harness);
  ~PanelSessions();

  // Pairs a device (before start(), so the server lists it from the start).
  Device& pair(const std::string& name, std::optional<DevicePermissions> rights);
  // Starts the server and waits for its control port.
  bool start();
  // Connects the device; true once the server shows it as the connected device.
  bool connect(Device& device);
  // Shuts the server down and waits for every device to see its connection close.
  void shutdown();

 private:
  AppServerHarness& harness_;
  TempFolder downloads_{"qs-panel-downloads"};
  std::unique_ptr<ExecutorPool> fileQueues_;
  std::vector<std::unique_ptr<Device>> devices_;
  bool shutDown_ = false;
};

}  // namespace qs::test
