/*
 * Loads or creates the install's secret and turns it into codes for named stores. A source reports
 * found, missing or unavailable, and StoreIntegrity asks it to create a secret only after missing.
 * From then on the secret is fixed: mac() derives the store's key through key() and runs HMAC with
 * it, and verify() recomputes the code through mac(). Without a secret the absent value passes up
 * this chain, so no code is made and nothing verifies.
 */
#include "kit/store/store_integrity.h"

#include "kit/crypto/hkdf.h"
#include "kit/crypto/hmac.h"
#include "kit/store/atomic_file.h"

namespace qs {

namespace {

// Names this derivation and its version; changing it would invalidate every stored code.
constexpr std::string_view derivationLabel = "Quillspan-Integrity-v1:";
// Stops the build when an edit changes the label's length, since stored codes depend on its exact
// bytes.
static_assert(derivationLabel.size() == 23);

constexpr std::string_view integritySuffix = ".integrity";
// A secret file longer than this is not read at all.
constexpr std::size_t maxSecretFileBytes = 4096;

// The HKDF info is the label followed by the store name, with an empty salt: "settings" gives 23 +
// 8 = 31 bytes. As the label is the same for every store, different names always give different
// info.
std::optional<SecretBytes> groupKey(const SecretBytes& secret, std::string_view store) {
  Bytes info(derivationLabel.begin(), derivationLabel.end());
  info.insert(info.end(), store.begin(), store.end());
  return hkdfSha256(secret, {}, info, 32);
}

}  // namespace

// The status is compared first and openly; only the secret bytes need the constant-time
// comparison.
bool operator==(const IntegritySecretLookup& a, const IntegritySecretLookup& b) {
  return a.status == b.status && constantTimeEqual(a.secret.view(), b.secret.view());
}

std::string KeychainIntegritySecret::service() { return std::string(itemServicePrefix) + std::string(integritySuffix); }

KeychainIntegritySecret::KeychainIntegritySecret(std::shared_ptr<ItemStore> items, std::string account,
                                                 RandomSource& random)
    : items_(std::move(items)), account_(std::move(account)), random_(random) {}

IntegritySecretLookup KeychainIntegritySecret::load() {
  ItemLookup item = items_->read(service(), account_);
  switch (item.status) {
    case ItemLookup::Status::found:
      if (item.data.size() == StoreIntegrity::secretLength) return IntegritySecretLookup::found(item.data);
      // An item of the wrong length must not be reported as missing, because StoreIntegrity would
      // then call create().
      return IntegritySecretLookup::unavailable();
    case ItemLookup::Status::missing:
      return IntegritySecretLookup::missing();
    case ItemLookup::Status::unavailable:
      break;
  }
  return IntegritySecretLookup::unavailable();
}

std::optional<SecretBytes> KeychainIntegritySecret::create() {
  auto secret = StoreIntegrity::randomSecret(random_);
  // The secret is returned only after the add succeeded. One that was not stored would be gone in
  // the next run, and codes made with it could no longer be verified.
  if (!secret || items_->add(service(), account_, *secret) != ItemStore::AddResult::added) return std::nullopt;
  return secret;
}

FileIntegritySecret::FileIntegritySecret(std::string path, std::shared_ptr<StoreFileSystem> files,
                                         RandomSource& random)
    : path_(std::move(path)), files_(std::move(files)), random_(random) {}

IntegritySecretLookup FileIntegritySecret::load() {
  auto file = files_->readFile(path_, maxSecretFileBytes);
  // Starts as unavailable, so a read error or a wrong length needs no branch of its own: a 33-byte
  // file is read but stays unavailable.
  IntegritySecretLookup result = IntegritySecretLookup::unavailable();
  if (file.status == StoreFileSystem::Status::missing) {
    result = IntegritySecretLookup::missing();
  } else if (file.status == StoreFileSystem::Status::ok && file.bytes.size() == StoreIntegrity::secretLength) {
    result = IntegritySecretLookup::found(file.bytes);
  }
  // Runs for every outcome, so the bytes of a file with the wrong length are cleared too.
  secureWipe(file.bytes);
  return result;
}

std::optional<SecretBytes> FileIntegritySecret::create() {
  auto secret = StoreIntegrity::randomSecret(random_);
  // The steps run in this order and stop at the first failure: random bytes, parent folders, file.
  // With createOnly, a file already at the path makes the write fail instead of being replaced.
  if (!secret || !AtomicFile::makeDirectories(*files_, AtomicFile::parentOf(path_), 0700) ||
      AtomicFile::write(*files_, path_, *secret, AtomicFile::Mode::createOnly, 0600) !=
          AtomicFile::Result::written) {
    return std::nullopt;
  }
  return secret;
}

IntegritySecretLookup MemoryIntegritySecret::load() {
  // The flag wins over a held secret, so a test can make it unreadable without dropping it.
  if (unavailable) return IntegritySecretLookup::unavailable();
  if (!secret) return IntegritySecretLookup::missing();
  return IntegritySecretLookup::found(*secret);
}

std::optional<SecretBytes> MemoryIntegritySecret::create() {
  if (unavailable) return std::nullopt;
  auto made = StoreIntegrity::randomSecret(random_);
  if (made) secret = *made;
  return made;
}

StoreIntegrity::StoreIntegrity(IntegritySecretSource& source) {
  IntegritySecretLookup lookup = source.load();
  switch (lookup.status) {
    case IntegritySecretLookup::Status::found:
      secret_ = std::move(lookup.secret);
      state_ = SecretState::existing;
      return;
    case IntegritySecretLookup::Status::missing:
      // A failed create() leaves secret_ empty, and the state then says unavailable rather than
      // created.
      secret_ = source.create();
      state_ = secret_ ? SecretState::created : SecretState::unavailable;
      return;
    case IntegritySecretLookup::Status::unavailable:
      state_ = SecretState::unavailable;
      return;
  }
}

StoreIntegrity::StoreIntegrity(ByteView secret) : state_(SecretState::existing), secret_(SecretBytes(secret)) {}

std::optional<SecretBytes> StoreIntegrity::key(std::string_view store) const {
  if (!secret_) return std::nullopt;
  return groupKey(*secret_, store);
}

// The key is derived anew on each call instead of being cached, which keeps the object unchanged
// and usable from several threads without a lock.
std::optional<Bytes> StoreIntegrity::mac(std::string_view store, ByteView data) const {
  auto key = this->key(store);
  if (!key) return std::nullopt;
  auto code = hmacSha256(*key, data);
  if (!code) return std::nullopt;
  return Bytes(code->begin(), code->end());
}

bool StoreIntegrity::verify(std::string_view store, ByteView data, ByteView code) const {
  auto expected = mac(store, data);
  // An absent code ends the test before the comparison, so a failed derivation or HMAC counts as a
  // mismatch.
  return expected && constantTimeEqual(*expected, code);
}

std::optional<SecretBytes> StoreIntegrity::randomSecret(RandomSource& random) {
  SecretBytes secret(secretLength);
  // A failed fill drops the whole buffer, so a partly filled secret never gets out.
  if (!random.fill(secret.span())) return std::nullopt;
  return secret;
}

}  // namespace qs
