#pragma once
// What a finished handshake yields on both sides: four 32-byte keys, the pairing code, the suite and
// the salt of every rekey step. A plain value; the keys wipe themselves when released. Handed to the
// session ciphers and (the code) to the pairing prompt, never stored.

#include <string>

#include "kit/base/bytes.h"
#include "kit/crypto/secret_bytes.h"
#include "kit/channel/cipher_suite.h"

namespace qs {

struct SessionKeys {
  enum class Side { device, host };

  SecretBytes clientToHost;          // control messages, device to host ("c2s")
  SecretBytes hostToClient;          // control messages, host to device ("s2c")
  SecretBytes datagramClientToHost;  // datagrams, device to host ("udp c2s")
  SecretBytes datagramHostToClient;  // datagrams, host to device ("udp s2c")
  std::string pairingCode;           // six decimal digits ("sas")
  CipherSuite suite = CipherSuite::classic;
  // Empty under the standard suite; the 64-byte SHA-512 of the transcript under the hardened one.
  Bytes rekeySalt;
};

}  // namespace qs
