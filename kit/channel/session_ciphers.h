#pragma once
// The four ciphers of one side of a session, made from the handshake's keys, and the two steps every
// cipher of a session shares: the nonce of a counter and the rekey step of a key chain.
//
//   side     sealer         opener         datagramSealer         datagramOpener
//   host     hostToClient   clientToHost   datagramHostToClient   datagramClientToHost
//   device   clientToHost   hostToClient   datagramClientToHost   datagramHostToClient
//
// Hardened suite: all four take the rekey salt and the policy; the stream sealer is linked to the
// datagram sealer (which follows its rotations and whose use can trigger one) and the stream opener
// to the datagram opener (which it makes follow the peer's rotations). Standard suite: no rekeying;
// the policy is not used.
//
// Move-only, as its stream ciphers are (a copy would seal under its original's nonces). The two
// datagram ciphers are shared references and safe for concurrent use; the stream ciphers are each
// used by one thread at a time.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "kit/base/bytes.h"
#include "kit/crypto/secret_bytes.h"
#include "kit/channel/datagram_opener.h"
#include "kit/channel/datagram_sealer.h"
#include "kit/channel/rekey_policy.h"
#include "kit/channel/session_keys.h"
#include "kit/channel/stream_cipher.h"

namespace qs {

struct SessionCiphers {
  StreamCipher sealer;
  StreamCipher opener;
  std::shared_ptr<DatagramSealer> datagramSealer;
  std::shared_ptr<DatagramOpener> datagramOpener;

  static constexpr std::string_view rekeyInfo = "rekey";

  // Four zero bytes, then the counter (or datagram sequence) big-endian.
  static std::array<std::uint8_t, 12> nonce(std::uint64_t counter);
  // The next key of a chain: HKDF-SHA512 over the 32-byte key, with the salt, info "rekey", 32 bytes.
  // Absent when libcrypto fails.
  static std::optional<SecretBytes> rekeyKey(ByteView key, ByteView salt);

  // While an object of this type lives, every seal on the constructing thread (stream and datagram
  // ciphers) fails at its encryption step, after its counter value has been taken, as a failing
  // libcrypto would. For tests of the failure paths only.
  class SealFailureForTesting {
   public:
    SealFailureForTesting();
    ~SealFailureForTesting();
    SealFailureForTesting(const SealFailureForTesting&) = delete;
    SealFailureForTesting& operator=(const SealFailureForTesting&) = delete;

    static bool active();
  };
};

// The ciphers of `side` (the handshake's SessionKeys.ciphers(for:policy:)). Hardened stream ciphers
// start their interval at a reading of the policy's clock taken here. Absent when a key is not 32
// bytes; a cipher whose key libcrypto refuses fails every seal and open.
std::optional<SessionCiphers> ciphers(const SessionKeys& keys, SessionKeys::Side side,
                                      const RekeyPolicy& policy = RekeyPolicy::current());

}  // namespace qs
