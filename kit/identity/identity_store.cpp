/*
 * Builds a vault for the host's configuration and, except in hostVault itself, asks it one
 * question and drops it again. Everything goes through hostVault, so loading and both queries look
 * at the same items. No identity is cached here between calls; what lasts is what the items hold.
 */
#include "kit/identity/identity_store.h"

#include "kit/base/diagnostic_log.h"
#include "kit/identity/identity_item_store.h"
#include "kit/identity/secure_enclave_sealing.h"

namespace qs::IdentityStore {

namespace {

constexpr std::string_view identitySuffix = ".identity";

}  // namespace

std::string service() { return std::string(itemServicePrefix) + std::string(identitySuffix); }

std::unique_ptr<DeviceIdentityVault> hostVault(std::string_view account, std::shared_ptr<ItemStore> items,
                                               std::shared_ptr<IdentitySealing> sealing) {
  // The vault calls its sealing without a null check, so null has to be replaced before it is
  // handed over.
  if (!sealing) sealing = std::make_shared<SecureEnclaveSealing>();
  return std::make_unique<DeviceIdentityVault>(
      std::string(account), std::make_shared<KeychainIdentityItems>(std::move(items), service()), std::move(sealing));
}

std::optional<DeviceIdentity> loadOrCreate(std::string_view account, std::shared_ptr<ItemStore> items,
                                           std::shared_ptr<IdentitySealing> sealing) {
  auto loaded = hostVault(account, std::move(items), std::move(sealing))->identity({});
  if (loaded) return std::move(loaded).value();
  // A cancelled error has an empty text, hence the general sentence in its place.
  const std::string& why = loaded.error().text;
  diagnosticLog("identity " + std::string(account) + ": " + (why.empty() ? "The identity could not be loaded." : why) +
                " This run uses a temporary identity that is stored nowhere.");
  // Made outside the vault, so a later call starts again from the items and, if it fails too,
  // returns a different identity.
  return DeviceIdentity::fresh();
}

bool mayAdoptStores(std::string_view account, std::shared_ptr<ItemStore> items,
                    std::shared_ptr<IdentitySealing> sealing) {
  return hostVault(account, std::move(items), std::move(sealing))->hasPlainItem();
}

bool exists(std::string_view account, std::shared_ptr<ItemStore> items, std::shared_ptr<IdentitySealing> sealing) {
  return hostVault(account, std::move(items), std::move(sealing))->hasStoredIdentity();
}

}  // namespace qs::IdentityStore
