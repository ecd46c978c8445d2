/*
 * Sorts a finished handshake's keys into the four ciphers of one side and supplies the nonce and
 * rekey steps they share. What one side seals with, the other opens with, so ciphers() picks the
 * keys by side, checks their sizes and then builds. Under the hardened suite the datagram ciphers
 * come first, because each stream cipher is given a reference to one.
 */
#include "kit/channel/session_ciphers.h"

#include <utility>

#include "kit/crypto/hkdf.h"

namespace qs {
namespace {

constexpr std::size_t keySize = 32;

// A count rather than a flag, so guards can nest: the failure lasts until the last one is
// destroyed.
thread_local int sealFailuresForTesting = 0;

}  // namespace

std::array<std::uint8_t, 12> SessionCiphers::nonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> out{};
  // Counter 258 puts 1 in byte 10 and 2 in byte 11; the rest stay zero.
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return out;
}

// Depends on key and salt alone, so both sides reach the same next key without sending it.
std::optional<SecretBytes> SessionCiphers::rekeyKey(ByteView key, ByteView salt) {
  const ByteView info(reinterpret_cast<const std::uint8_t*>(rekeyInfo.data()), rekeyInfo.size());
  return hkdfSha512(key, salt, info, keySize);
}

SessionCiphers::SealFailureForTesting::SealFailureForTesting() { ++sealFailuresForTesting; }
SessionCiphers::SealFailureForTesting::~SealFailureForTesting() { --sealFailuresForTesting; }
bool SessionCiphers::SealFailureForTesting::active() { return sealFailuresForTesting > 0; }

std::optional<SessionCiphers> ciphers(const SessionKeys& keys, SessionKeys::Side side, const RekeyPolicy& policy) {
  const bool host = side == SessionKeys::Side::host;
  const SecretBytes& sealKey = host ? keys.hostToClient : keys.clientToHost;
  const SecretBytes& openKey = host ? keys.clientToHost : keys.hostToClient;
  const SecretBytes& datagramSealKey = host ? keys.datagramHostToClient : keys.datagramClientToHost;
  const SecretBytes& datagramOpenKey = host ? keys.datagramClientToHost : keys.datagramHostToClient;
  for (const SecretBytes* key : {&sealKey, &openKey, &datagramSealKey, &datagramOpenKey}) {
    if (key->size() != keySize) return std::nullopt;
  }

  if (!keys.suite.isHardened()) {
    return SessionCiphers{StreamCipher(sealKey), StreamCipher(openKey),
                          std::make_shared<DatagramSealer>(datagramSealKey),
                          std::make_shared<DatagramOpener>(datagramOpenKey)};
  }
  auto datagramSealer = std::make_shared<DatagramSealer>(datagramSealKey, keys.rekeySalt, policy);
  auto datagramOpener = std::make_shared<DatagramOpener>(datagramOpenKey, keys.rekeySalt, policy);
  StreamCipher sealer(sealKey, keys.rekeySalt, policy, policy.now(), datagramSealer, nullptr);
  StreamCipher opener(openKey, keys.rekeySalt, policy, policy.now(), nullptr, datagramOpener);
  // The datagram pointers are moved only here, as the stream ciphers above took copies.
  return SessionCiphers{std::move(sealer), std::move(opener), std::move(datagramSealer), std::move(datagramOpener)};
}

}  // namespace qs
