#pragma once
// Sealing for tests: the software secure element of SoftwareEnclaveSealing (so blobs have the real
// format and construction) with switches that make it unavailable or make sealing or opening fail,
// and a scripted owner who answers yes or no. Counters tell what was asked. Every operation runs
// under one lock; the owner answers without blocking.
// Keeps of the sealing: the real blob format, failures of sealing and opening, and an owner who
// may say no.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kit/crypto/random_source.h"
#include "kit/crypto/secret_bytes.h"
#include "kit/identity/identity_sealing.h"
#include "kit/identity/software_enclave_sealing.h"

namespace qs {

class FakeIdentitySealing final : public IdentitySealing {
 public:
  static constexpr std::string_view sealRefused = "test: sealing refused";
  static constexpr std::string_view openRefused = "test: opening refused";

  // Blobs open only under a fake with the same machine key, as on one machine.
  explicit FakeIdentitySealing(ByteView machineKey = defaultMachineKey())
      : inner_(SecretBytes(machineKey), [this](std::string_view reason) { return answer(reason); }) {}

  static ByteView defaultMachineKey() {
    static const Bytes key(SoftwareEnclaveSealing::machineKeySize, 0x5a);
    return key;
  }

  bool isAvailable() const override {
    std::lock_guard hold(lock_);
    return available_;
  }
  OwnerCheck ownerCheck() const override {
    std::lock_guard hold(lock_);
    return ownerCheck_;
  }
  VaultResult<Bytes> seal(ByteView plaintext, bool ownerRequired) override {
    {
      std::lock_guard hold(lock_);
      ++seals_;
      if (sealFails_) return IdentityVaultError::failed(sealRefused);
    }
    return inner_.seal(plaintext, ownerRequired);
  }
  VaultResult<SecretBytes> open(ByteView blob, std::string_view reason) override {
    {
      std::lock_guard hold(lock_);
      ++opens_;
      if (openFails_) return IdentityVaultError::failed(openRefused);
    }
    return inner_.open(blob, reason);
  }
  VaultResult<void> confirmOwner(std::string_view reason) override { return inner_.confirmOwner(reason); }

  void setAvailable(bool on) { with([&] { available_ = on; }); }
  void setSealFails(bool on) { with([&] { sealFails_ = on; }); }
  void setOpenFails(bool on) { with([&] { openFails_ = on; }); }
  void setOwnerAnswers(bool yes) { with([&] { ownerAnswers_ = yes; }); }
  void setOwnerCheck(OwnerCheck check) { with([&] { ownerCheck_ = std::move(check); }); }

  int seals() const { return counted(seals_); }
  int opens() const { return counted(opens_); }
  int ownerAsked() const { return counted(ownerAsked_); }
  std::string lastReason() const {
    std::lock_guard hold(lock_);
    return lastReason_;
  }

 private:
  bool answer(std::string_view reason) {
    std::lock_guard hold(lock_);
    ++ownerAsked_;
    lastReason_ = std::string(reason);
    return ownerAnswers_;
  }
  template <typename F>
  void with(F&& f) {
    std::lock_guard hold(lock_);
    f();
  }
  int counted(const int& counter) const {
    std::lock_guard hold(lock_);
    return counter;
  }

  mutable std::mutex lock_;
  SoftwareEnclaveSealing inner_;
  bool available_ = true;
  bool sealFails_ = false;
  bool openFails_ = false;
  bool ownerAnswers_ = true;
  OwnerCheck ownerCheck_ = OwnerCheck::of(OwnerCheck::Kind::passcode);
  int seals_ = 0;
  int opens_ = 0;
  int ownerAsked_ = 0;
  std::string lastReason_;
};

}  // namespace qs
