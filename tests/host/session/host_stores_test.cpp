// The process-wide stores made together: protected preferences installed over the preferences,
// the access log keyed by the same secret, and the defaults of the user's folders.
#include "host/host_stores.h"

#include <gtest/gtest.h>

#include "kit/base/asio_executor.h"
#include "tests/support/fake_item_store.h"
#include "tests/support/fake_pasteboard.h"
#include "tests/support/manual_executor.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

// Each test gets its own temporary folder, but every call of make() within one test opens the same
// preferences file and access log folder. Making the stores twice therefore behaves like
// restarting the host on data it left behind.
class Stores : public ::testing::Test {
 protected:
  // The item store is the one source the caller chooses: passing the same one again keeps the
  // secret, passing a fresh one replaces it.
  HostStores make(std::shared_ptr<ItemStore> items) {
    return HostStores::make(HostStores::Sources{
        std::make_shared<PreferencesStore>(folder_.path() + "/config/preferences.json"), std::move(items),
        folder_.path() + "/AccessLog", pool_.makeExecutor(), std::make_shared<ManualExecutor>(),
        std::make_shared<FakePasteboard>()});
  }

  TempFolder folder_{"qs-stores"};
  // Members are destroyed in reverse order, so the pool goes before the folder its work writes to.
  ExecutorPool pool_{1};
};

TEST_F(Stores, ProtectedPreferencesAreInstalledAndSignTheSettings) {
  auto items = std::make_shared<FakeItemStore>();
  HostStores stores = make(items);
  ASSERT_TRUE(stores.protectedDefaults);
  EXPECT_EQ(ProtectedDefaults::installed(*stores.defaults), stores.protectedDefaults);
  EXPECT_TRUE(stores.settings().setConfirmConnections(true));
  EXPECT_TRUE(stores.settings().confirmConnections());
  EXPECT_TRUE(stores.protectedDefaults->state("settings").trusted);
  // The installation is looked up by preferences store, apart from the HostStores object, so each
  // test takes it back before letting go of its stores.
  ProtectedDefaults::uninstall(*stores.defaults);
}

TEST_F(Stores, AccessLogHeadIsKeyedByTheIntegritySecret) {
  auto items = std::make_shared<FakeItemStore>();
  {
    HostStores stores = make(items);
    stores.accessLog->log("host.start", {});
    // The log works on the pool's executor, so it is flushed before its status is read.
    stores.accessLog->flush();
    EXPECT_EQ(stores.accessLog->status().markerProblem, std::nullopt);
    ProtectedDefaults::uninstall(*stores.defaults);
  }
  // Opened again with the same secret, the head note fits; with another secret it does not.
  {
    HostStores stores = make(items);
    stores.accessLog->log("host.stop", {});
    stores.accessLog->flush();
    EXPECT_EQ(stores.accessLog->status().markerProblem, std::nullopt);
    ProtectedDefaults::uninstall(*stores.defaults);
  }
  {
    // The folder still holds the log of the two earlier rounds, but this empty item store has no
    // secret from them, so the head note cannot match.
    HostStores stores = make(std::make_shared<FakeItemStore>());
    stores.accessLog->log("host.stop", {});
    stores.accessLog->flush();
    EXPECT_NE(stores.accessLog->status().markerProblem, std::nullopt);
    ProtectedDefaults::uninstall(*stores.defaults);
  }
}

TEST_F(Stores, DefaultsFollowTheXdgFolders) {
  ScopedEnvironment environment;
  environment.set("HOME", folder_.path().c_str());
  // Null removes the variable, so the paths must come from the fallbacks below HOME. A value
  // inherited from the user's environment would lead the test out of its temporary folder.
  environment.set("XDG_CONFIG_HOME", nullptr);
  environment.set("XDG_DATA_HOME", nullptr);
  auto stores = HostStores::openDefault(pool_.makeExecutor(), std::make_shared<ManualExecutor>(),
                                        std::make_shared<FakePasteboard>());
  ASSERT_TRUE(stores);
  EXPECT_EQ(stores->defaults->path(), folder_.path() + "/.config/quillspan/preferences.json");
  EXPECT_EQ(stores->accessLog->directory(), std::filesystem::path(folder_.path()) / ".local/share/Quillspan Host/AccessLog");
  ProtectedDefaults::uninstall(*stores->defaults);
}

}  // namespace
}  // namespace qs
