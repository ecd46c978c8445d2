#pragma once
// The objects that exist once per host process, made together, in order, and handed to the server
// and every session as one value (tests make one per fixture): the preferences, the protected
// preferences over them, the access log keyed by them, the queue on which received clipboard
// pictures go to the pasteboard, and the pasteboard.
//
// The protected preferences are made before anything loads the signing identity; they never adopt
// values they did not sign, so nothing about the identity's former storage is asked here. Their
// early trust events wait in the object until the server hands them to the access log.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kit/accesslog/access_log.h"
#include "kit/base/executor.h"
#include "kit/store/item_store.h"
#include "kit/store/preferences_store.h"
#include "kit/store/protected_defaults.h"
#include "kit/store/security_settings.h"
#include "host/platform/pasteboard.h"

namespace qs {

struct HostStores {
  // The account of the integrity secret among the item store's entries.
  static constexpr std::string_view integrityAccount = "host";

  std::shared_ptr<PreferencesStore> defaults;
  std::shared_ptr<ProtectedDefaults> protectedDefaults;
  std::shared_ptr<AccessLog> accessLog;
  std::shared_ptr<Executor> picturesQueue;  // "quillspan.host.pictures"
  std::shared_ptr<Pasteboard> pasteboard;

  SecuritySettings settings() const { return SecuritySettings(defaults); }

  struct Sources {
    std::shared_ptr<PreferencesStore> defaults;
    std::shared_ptr<ItemStore> items;                 // holds the integrity secret
    std::filesystem::path accessLogDirectory;
    std::shared_ptr<Executor> accessLogQueue;         // "quillspan.accesslog"
    std::shared_ptr<Executor> picturesQueue;
    std::shared_ptr<Pasteboard> pasteboard;
    AccessLog::Clock clock = &std::chrono::system_clock::now;
  };

  // Makes the protected preferences (installed for `defaults`), then the access log.
  static HostStores make(Sources sources);

  // The user's own stores: the preferences file, the item store and the access log's folder of the
  // XDG rules. Absent when no home folder is known.
  static std::optional<HostStores> openDefault(std::shared_ptr<Executor> accessLogQueue,
                                               std::shared_ptr<Executor> picturesQueue,
                                               std::shared_ptr<Pasteboard> pasteboard);
};

}  // namespace qs
