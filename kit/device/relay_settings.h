#pragma once
// The device app's relay settings (server text, access key, TLS flag) and the record of which
// computer set them up, with the rules for adopting a configuration a paired computer sends.
//
// A configuration is adopted only over a direct connection, only when valid, and never over
// settings the user typed: a computer may replace what a computer set (the origin), nothing else.
// The origin, the TLS flag and the server land in one write of the store, and the key after them,
// so an interrupted adoption never leaves an origin that no longer describes the settings (which
// would refuse every later configuration as the user's own entry).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/bytes.h"
#include "kit/relay/relay_config.h"
#include "kit/store/preferences_store.h"

namespace qs {

namespace RelaySetup {

struct Origin {
  std::string hostName;  // cleaned
  std::string hostID;    // standard Base64 of the computer's identity bytes
  std::string server;
  bool tls = false;

  friend bool operator==(const Origin&, const Origin&) = default;
};

enum class Outcome { saved, unchanged, ownEntry, notDirect, invalid };

inline constexpr std::size_t maxHostNameLength = 64;
inline constexpr std::string_view fallbackHostName = "computer";

}  // namespace RelaySetup

class RelaySettingsStore {
 public:
  virtual ~RelaySettingsStore() = default;

  virtual std::string server() = 0;
  virtual void setServer(const std::string& server) = 0;
  virtual std::string accessKey() = 0;
  virtual void setAccessKey(const std::string& key) = 0;
  virtual bool tls() = 0;
  virtual void setTls(bool tls) = 0;
  virtual std::optional<RelaySetup::Origin> origin() = 0;
  virtual void setOrigin(const std::optional<RelaySetup::Origin>& origin) = 0;

  // The origin, the TLS flag and the server in one write, then the key.
  virtual void adopt(const RelaySetup::Origin& origin, const std::string& key, bool tls, const std::string& server) = 0;
};

namespace RelaySetup {

Outcome apply(const RelayConfig& config, std::string_view hostName, ByteView hostID, bool direct,
              RelaySettingsStore& store);
// The origin while it still describes the store's server and TLS flag.
std::optional<Origin> currentOrigin(RelaySettingsStore& store);
void clear(RelaySettingsStore& store);
void dropOrigin(RelaySettingsStore& store, bool always);
// Control characters and line breaks removed, blanks trimmed, 64 characters kept; "computer" when
// nothing is left.
std::string cleanedHostName(std::string_view name);

}  // namespace RelaySetup

class MemoryRelaySettings final : public RelaySettingsStore {
 public:
  MemoryRelaySettings(std::string server = {}, std::string accessKey = {}, bool tls = false,
                      std::optional<RelaySetup::Origin> origin = std::nullopt)
      : server_(std::move(server)), accessKey_(std::move(accessKey)), tls_(tls), origin_(std::move(origin)) {}

  std::string server() override { return server_; }
  void setServer(const std::string& server) override { server_ = server; }
  std::string accessKey() override { return accessKey_; }
  void setAccessKey(const std::string& key) override { accessKey_ = key; }
  bool tls() override { return tls_; }
  void setTls(bool tls) override { tls_ = tls; }
  std::optional<RelaySetup::Origin> origin() override { return origin_; }
  void setOrigin(const std::optional<RelaySetup::Origin>& origin) override { origin_ = origin; }
  void adopt(const RelaySetup::Origin& origin, const std::string& key, bool tls, const std::string& server) override;

 private:
  std::string server_;
  std::string accessKey_;
  bool tls_;
  std::optional<RelaySetup::Origin> origin_;
};

// The settings over the preferences store ("relayServer", "relayTLS" and the "relayOrigin" group,
// written through the protected store when one is registered); the key through the app's callbacks
// (the secret store's "relayKey" item).
class AppRelaySettings final : public RelaySettingsStore {
 public:
  static constexpr const char* serverKey = "relayServer";
  static constexpr const char* tlsKey = "relayTLS";
  static constexpr const char* setupByKey = "relaySetupBy";
  static constexpr const char* setupByIDKey = "relaySetupByID";
  static constexpr const char* setupServerKey = "relaySetupServer";
  static constexpr const char* setupTLSKey = "relaySetupTLS";
  static constexpr const char* setupRevisionKey = "relaySetupRevision";

  AppRelaySettings(std::shared_ptr<PreferencesStore> defaults, std::function<std::string()> readKey,
                   std::function<void(const std::string&)> writeKey)
      : defaults_(std::move(defaults)), readKey_(std::move(readKey)), writeKey_(std::move(writeKey)) {}

  std::string server() override;
  void setServer(const std::string& server) override;
  std::string accessKey() override { return readKey_ ? readKey_() : std::string(); }
  void setAccessKey(const std::string& key) override {
    if (writeKey_) writeKey_(key);
  }
  bool tls() override;
  void setTls(bool tls) override;
  std::optional<RelaySetup::Origin> origin() override;
  void setOrigin(const std::optional<RelaySetup::Origin>& origin) override;
  void adopt(const RelaySetup::Origin& origin, const std::string& key, bool tls, const std::string& server) override;

 private:
  void writeOrigin(const std::optional<RelaySetup::Origin>& origin, PreferencesStore::Values& values);

  std::shared_ptr<PreferencesStore> defaults_;
  std::function<std::string()> readKey_;
  std::function<void(const std::string&)> writeKey_;
};

}  // namespace qs
