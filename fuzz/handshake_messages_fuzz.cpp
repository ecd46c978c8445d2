// The four handshake message readers on any bytes, and the host's and device's steps on whatever they
// accept. The first byte picks the message type; the rest is the frame.
//
// A frame that decodes must have passed the size limit and the pre-check; its message must encode
// to a text that passes the pre-check again and decodes to an equal message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "kit/base/utf8.h"
#include "kit/crypto/scripted_random.h"
#include "kit/channel/handshake.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

template <typename Message>
std::optional<Message> decodeAndCheck(qs::ByteView frame) {
  auto message = qs::Handshake::decode<Message>(frame);
  if (!message) return std::nullopt;
  require(frame.size() <= qs::Handshake::maxMessageBytes);
  require(!frame.empty() && frame[0] == '{');
  require(qs::Handshake::isStrictJSONObject(frame));
  const auto encoded = message->encode();
  require(encoded.has_value());
  require(qs::Handshake::isStrictJSONObject(*encoded));
  // Our encoder may write a longer text than it read ("/" becomes "\/").
  if (encoded->size() <= qs::Handshake::maxMessageBytes) {
    const auto again = qs::Handshake::decode<Message>(*encoded);
    require(again.has_value() && *again == *message);
  }
  return message;
}

const qs::DeviceIdentity& identity(std::uint8_t fill) {
  static const qs::DeviceIdentity device = *qs::DeviceIdentity::fromRawBytes(qs::Bytes(32, 0x31));
  static const qs::DeviceIdentity host = *qs::DeviceIdentity::fromRawBytes(qs::Bytes(32, 0x32));
  return fill == 0 ? device : host;
}

// One fixed device start, so fuzzed host answers reach the device's side (ML-KEM decapsulation
// included) and fuzzed reveals reach the host's.
struct Fixed {
  qs::Handshake::ClientState client;
  qs::Handshake::HostState host;
};

const Fixed& fixed() {
  static const Fixed value = [] {
    qs::ScriptedRandom random(qs::Bytes(64 + 32 + 16, 0x5C));
    auto client = qs::Handshake::clientHello(identity(0), "Fuzz", true, true, random);
    require(client.ok());
    auto host = qs::Handshake::hostState(client->hello, identity(1), "Host", 9, true, false);
    require(host.ok());
    return Fixed{std::move(client).value(), std::move(host).value()};
  }();
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const qs::ByteView frame(data + 1, size - 1);
  (void)qs::Handshake::isStrictJSONObject(frame);

  switch (data[0] % 4) {
    case 0:
      if (auto hello = decodeAndCheck<qs::ClientHello>(frame)) {
        (void)qs::Handshake::checkPQHello(*hello, hello->deviceName);
        const std::string cut = qs::Handshake::truncatedName(hello->deviceName);
        require(cut.size() <= qs::Handshake::maxNameBytes && qs::isValidUtf8(cut));
        for (const bool relayed : {false, true}) {
          auto state = qs::Handshake::hostState(*hello, identity(1), hello->deviceName, 1, true, relayed);
          if (state.ok()) require(state->hello.encode().has_value());
        }
      }
      break;
    case 1:
      if (auto host = decodeAndCheck<qs::HostHello>(frame)) {
        (void)qs::Handshake::clientReveal(fixed().client, *host, identity(0), true);
      }
      break;
    case 2:
      if (auto reveal = decodeAndCheck<qs::ClientReveal>(frame)) {
        (void)qs::Handshake::hostFinish(fixed().client.hello, fixed().host, *reveal, identity(1));
      }
      break;
    default:
      if (auto proof = decodeAndCheck<qs::HostProof>(frame)) {
        (void)qs::Handshake::verifyHost(proof->signature, fixed().host.hello, frame);
      }
      break;
  }
  return 0;
}
