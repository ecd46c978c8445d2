// ML-KEM-1024 decapsulation of arbitrary input (and encapsulation to an arbitrary peer key) never
// crashes, never reads out of bounds, and answers exactly when the input passes the checks: right
// lengths, the decapsulation key's hash check, the encapsulation key's modulus check.
//
// The first input byte picks what the rest is:
//   0: a ciphertext for a fixed valid key (any length);
//   1: a decapsulation key (3168 bytes) followed by a ciphertext, as given;
//   2: the same, but with the key's embedded hash made to match its embedded encapsulation key, so
//      that arbitrary secret vectors, encapsulation keys with coefficients of q or more, and
//      arbitrary z reach the decryption and re-encryption;
//   3: an encapsulation key as a peer would send it (any length), to encapsulate to.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kit/crypto/hash.h"
#include "kit/crypto/ml_kem.h"

namespace {

using qs::Bytes;
using qs::ByteView;
using qs::MlKem1024;

constexpr std::size_t pkeBytes = 1536;

void require(bool condition) {
  if (!condition) std::abort();
}

const MlKem1024& kem() {
  static const MlKem1024 instance;
  return instance;
}

const qs::SecretBytes& fixedKey() {
  static const qs::SecretBytes key = [] {
    auto pair = kem().generateFromSeed(Bytes(MlKem1024::seedSize, 0x5a));
    require(pair.has_value());
    return pair->decapsulationKey;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 4;
  const ByteView rest(data + 1, size - 1);

  if (mode == 3) {
    const auto encapsulation = kem().encapsulateWithMessage(rest, Bytes(MlKem1024::messageSize, 0x33));
    require(encapsulation.has_value() == MlKem1024::encapsulationKeyValid(rest));
    if (encapsulation) {
      require(encapsulation->ciphertext.size() == MlKem1024::ciphertextSize);
      require(encapsulation->sharedSecret.size() == MlKem1024::sharedSecretSize);
    }
    return 0;
  }

  if (mode == 0) {
    const auto shared = kem().decapsulate(fixedKey(), rest);
    require(shared.has_value() == (rest.size() == MlKem1024::ciphertextSize));
    if (shared) require(shared->size() == MlKem1024::sharedSecretSize);
    return 0;
  }

  if (rest.size() < MlKem1024::decapsulationKeySize) {
    require(!kem().decapsulate(rest, Bytes(MlKem1024::ciphertextSize)).has_value());
    return 0;
  }
  Bytes key(rest.begin(), rest.begin() + MlKem1024::decapsulationKeySize);
  const ByteView ciphertext = rest.subspan(MlKem1024::decapsulationKeySize);
  if (mode == 2) {
    const auto h = qs::sha3_256(ByteView(key).subspan(pkeBytes, MlKem1024::encapsulationKeySize));
    require(h.has_value());
    std::copy(h->begin(), h->end(), key.begin() + pkeBytes + MlKem1024::encapsulationKeySize);
  }
  const bool keyValid = MlKem1024::decapsulationKeyValid(key).value_or(false);
  const auto shared = kem().decapsulate(key, ciphertext);
  require(shared.has_value() == (keyValid && ciphertext.size() == MlKem1024::ciphertextSize));
  if (mode == 2) require(keyValid);
  if (shared) require(shared->size() == MlKem1024::sharedSecretSize);
  return 0;
}
