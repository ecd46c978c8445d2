#pragma once
// The per-install integrity secret and the codes made with it. Every install owns 32 random bytes
// kept outside the preferences (in the item store); a store name (a protected group's name, or
// "accessLog") selects a key derived from them with HKDF-SHA256, and the code over a store's
// canonical bytes is HMAC-SHA256 under that key. The name is part of the derivation, so a code made
// for one store never verifies for another.
//
// A secret that exists but cannot be read, or has the wrong length, is unavailable, never missing:
// it is never replaced, because a new secret would silently turn every protected group into
// "changed". Secrets are created only where none exists, and atomically, so a crash while one is
// written leaves either no secret or the whole one.
//
// StoreIntegrity never changes after creation; mac() and verify() may run on any thread at once.
// The secret sources make synchronous item-store or file calls.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/bytes.h"
#include "kit/crypto/random_source.h"
#include "kit/crypto/secret_bytes.h"
#include "kit/store/item_store.h"
#include "kit/store/store_file_system.h"

namespace qs {

struct IntegritySecretLookup {
  enum class Status { found, missing, unavailable };

  Status status = Status::unavailable;
  SecretBytes secret;  // when found

  static IntegritySecretLookup found(ByteView bytes) { return {Status::found, SecretBytes(bytes)}; }
  static IntegritySecretLookup missing() { return {Status::missing, {}}; }
  static IntegritySecretLookup unavailable() { return {Status::unavailable, {}}; }

  friend bool operator==(const IntegritySecretLookup& a, const IntegritySecretLookup& b);
};

class IntegritySecretSource {
 public:
  virtual ~IntegritySecretSource() = default;
  virtual IntegritySecretLookup load() = 0;
  // Makes 32 new random bytes (StoreIntegrity::randomSecret), stores them where none are stored
  // yet, and returns them; absent when they could not be made or stored.
  virtual std::optional<SecretBytes> create() = 0;
};

// The secret as an item of the item store: service itemServicePrefix + ".integrity", the given
// account (the host uses "host").
class KeychainIntegritySecret final : public IntegritySecretSource {
 public:
  static std::string service();

  KeychainIntegritySecret(std::shared_ptr<ItemStore> items, std::string account,
                          RandomSource& random = SystemRandom::shared());

  const std::string& account() const { return account_; }

  // found only for an item of exactly 32 bytes; any other length, or an unreadable item, is
  // unavailable.
  IntegritySecretLookup load() override;
  // Only adds; an item that appeared meanwhile is neither replaced nor used.
  std::optional<SecretBytes> create() override;

 private:
  std::shared_ptr<ItemStore> items_;
  std::string account_;
  RandomSource& random_;
};

// The secret as a file holding the 32 bytes and nothing else, mode 0600.
class FileIntegritySecret final : public IntegritySecretSource {
 public:
  explicit FileIntegritySecret(std::string path,
                               std::shared_ptr<StoreFileSystem> files = posixStoreFileSystem(),
                               RandomSource& random = SystemRandom::shared());

  const std::string& path() const { return path_; }

  IntegritySecretLookup load() override;
  std::optional<SecretBytes> create() override;

 private:
  std::string path_;
  std::shared_ptr<StoreFileSystem> files_;
  RandomSource& random_;
};

// In memory only; for tests. Not locked: use from one thread.
class MemoryIntegritySecret final : public IntegritySecretSource {
 public:
  explicit MemoryIntegritySecret(std::optional<SecretBytes> initial = std::nullopt,
                                 RandomSource& random = SystemRandom::shared())
      : secret(std::move(initial)), random_(random) {}

  std::optional<SecretBytes> secret;
  bool unavailable = false;

  // No length check: whatever is held is found.
  IntegritySecretLookup load() override;
  std::optional<SecretBytes> create() override;

 private:
  RandomSource& random_;
};

class StoreIntegrity {
 public:
  static constexpr std::size_t secretLength = 32;
  static constexpr std::size_t macLength = 32;

  enum class SecretState {
    existing,     // the secret was read
    created,      // there was none and one was made now
    unavailable,  // no secret can be used this run
  };

  // Reads the secret, or creates it when the source has none; an unavailable secret is left alone.
  explicit StoreIntegrity(IntegritySecretSource& source);
  // Uses the given bytes as an existing secret.
  explicit StoreIntegrity(ByteView secret);

  SecretState secretState() const { return state_; }
  bool hasSecret() const { return secret_.has_value(); }

  // The 32-byte key derived for one store; absent without a secret. For stores that compute their
  // codes themselves (the access log's head note): HMAC-SHA256 under it equals mac().
  std::optional<SecretBytes> key(std::string_view store) const;
  // The 32-byte code of the data under the store's key; absent without a secret.
  std::optional<Bytes> mac(std::string_view store, ByteView data) const;
  // True when `code` is the data's code under the store's key (compared in constant time); false
  // without a secret.
  bool verify(std::string_view store, ByteView data, ByteView code) const;

  // 32 bytes from the random source; absent when it fails.
  static std::optional<SecretBytes> randomSecret(RandomSource& random = SystemRandom::shared());

 private:
  SecretState state_ = SecretState::unavailable;
  std::optional<SecretBytes> secret_;
};

}  // namespace qs
