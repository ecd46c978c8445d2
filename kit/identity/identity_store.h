#pragma once
// The host's entries to its signing identity. Each call makes a vault with the host's configuration
// for the duration of the call: the identity service of the given item store, SecureEnclaveSealing
// (on this host: not available, so the identity is kept in its plain item form), device-bound, grace
// 300 s. The host never switches the owner lock on.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/channel/device_identity.h"
#include "kit/identity/device_identity_vault.h"
#include "kit/identity/identity_sealing.h"
#include "kit/store/item_store.h"

namespace qs::IdentityStore {

inline constexpr std::string_view hostAccount = "host";
inline constexpr std::string_view clientAccount = "client";

// itemServicePrefix followed by ".identity".
std::string service();

// A vault with the host's configuration; `sealing` null means SecureEnclaveSealing.
std::unique_ptr<DeviceIdentityVault> hostVault(std::string_view account, std::shared_ptr<ItemStore> items,
                                               std::shared_ptr<IdentitySealing> sealing = nullptr);

// The stored identity, or a new one that is stored; when the vault fails, a new identity that is
// stored nowhere, so the host still runs (with that identity for this run only). Absent only when
// no new identity can be made (the system's random source fails).
std::optional<DeviceIdentity> loadOrCreate(std::string_view account, std::shared_ptr<ItemStore> items,
                                           std::shared_ptr<IdentitySealing> sealing = nullptr);

// Whether the identity is still kept in the older plain item form (the plain item is found).
// ProtectedDefaults on this host never adopts values found beside a new integrity secret, so the
// host does not consult this; it is kept for callers that ask how the identity is stored.
bool mayAdoptStores(std::string_view account, std::shared_ptr<ItemStore> items,
                    std::shared_ptr<IdentitySealing> sealing = nullptr);

// Whether any form of the identity is found. The host does not use it.
bool exists(std::string_view account, std::shared_ptr<ItemStore> items,
            std::shared_ptr<IdentitySealing> sealing = nullptr);

}  // namespace qs::IdentityStore
