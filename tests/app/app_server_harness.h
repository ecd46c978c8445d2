#pragma once
// A real host server for the application's tests: its main executor is the Qt GUI thread (as in
// the application), its host queue a small pool, its stores live in a temporary folder (the item
// store as files, so tests see the 0600 items), its permissions are a fake the test sets, and no
// session is ever made. The access log is real and read back as JSON records.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/host_panel.h"
#include "app/qt_main_executor.h"
#include "kit/base/asio_executor.h"
#include "kit/identity/secret_store.h"
#include "kit/store/file_item_store.h"
#include "host/host_stores.h"
#include "host/server/host_server.h"
#include "tests/support/fake_host_permissions.h"
#include "tests/support/temp_folder.h"

namespace qs::test {

class AppServerHarness {
 public:
  AppServerHarness();
  ~AppServerHarness();

  // The server over these stores (made on first use, so a test can prepare the files first).
  HostServer& server();
  std::shared_ptr<HostServer> serverHandle();
  // Every record of the access log so far.
  std::vector<nlohmann::json> records();
  std::vector<std::string> events();
  // Flips the stored "Share relay" value without the integrity secret, as another program would,
  // whatever the file's nesting; true when the file was rewritten.
  bool tamperWithStoredSettings();
  // Adds a paired device to the stored list without the integrity secret; true when the file was
  // rewritten.
  bool tamperWithStoredPairings();
  // A panel over the server; applyRelay calls are recorded in `applied` and then reach the server.
  // `adjust` may set further services before the panel is made.
  std::unique_ptr<HostPanel> makePanel(const std::string& relayKey = {}, std::shared_ptr<SecretStore> secrets = nullptr,
                                       const std::function<void(HostPanel::Services&)>& adjust = {});

  struct Applied {
    std::string server;
    std::string key;
    bool tls = false;
    friend bool operator==(const Applied&, const Applied&) = default;
  };
  std::vector<Applied> applied;

  TempFolder folder{"qs-app-server"};
  std::filesystem::path preferencesPath;
  std::filesystem::path itemsPath;
  std::filesystem::path logPath;
  std::unique_ptr<ExecutorPool> pool;
  std::shared_ptr<QtMainExecutor> main;
  std::shared_ptr<AsioExecutor> queue;  // the server's host queue
  std::shared_ptr<PreferencesStore> defaults;
  std::shared_ptr<FileItemStore> items;
  std::shared_ptr<SecretStore> secrets;
  std::shared_ptr<FakeHostPermissions> permissions = std::make_shared<FakeHostPermissions>();
  // Used instead of the fake when set before the server is made.
  std::shared_ptr<HostPermissions> overridePermissions;
  // Set before the server is made: the sessions to make (none by default) and the control port
  // (the standard one by default; 0 takes any free port).
  HostServer::SessionFactory makeSession;
  std::optional<std::uint16_t> controlPort;
  // Set before the server is made: the server's request for desktop accessibility (none by default).
  std::function<void()> askForAccessibility;
  HostStores stores;
  std::int64_t nowSeconds = 1'800'000'000;  // 2027-01-15 08:00:00 UTC

 private:
  std::shared_ptr<HostServer> server_;
};

// Runs the event loop until the predicate holds or the time is up; returns the predicate.
bool waitUntil(const std::function<bool()>& predicate, int milliseconds = 5000);

}  // namespace qs::test
