/*
 * Turns the handshake messages into JSON bytes and back. Each encode() fills a JSON object, with
 * binary fields as Base64, and passes it to encodeObject() for the text. Each read() pulls its
 * fields from a reader the caller supplies and tests that reader once, after the last field; the
 * required values are unpacked below that test. No expected length goes to the reader, so byte
 * counts are for the caller to check.
 */
#include "kit/channel/handshake_messages.h"

#include <string>

#include "kit/base/base64.h"
#include "kit/base/strict_json.h"

namespace qs {

namespace {

// Some peers' encoders write "/" as "\/"; we do the same so our messages look like theirs. Either
// form reads alike.
std::optional<Bytes> encodeObject(const Json& object) {
  // Slashes are ordinary Base64 characters, so this affects message size: the bytes ff ff ff
  // encode to four slashes, which go out as eight characters.
  JsonDumpOptions options;
  options.escapeSlash = true;
  const auto text = dumpJson(object, options);
  if (!text) return std::nullopt;
  return Bytes(text->begin(), text->end());
}

}  // namespace

std::optional<Bytes> ClientHello::encode() const {
  Json object = Json::object();
  object["version"] = version;
  object["deviceName"] = deviceName;
  object["identityKey"] = base64Encode(identityKey);
  object["commitment"] = base64Encode(commitment);
  if (suites) object["suites"] = *suites;
  if (kemKey) object["kemKey"] = base64Encode(*kemKey);
  // Tests presence, not the value: a set false is written as false, and only an unset field leaves
  // the key out.
  if (needsPairing) object["needsPairing"] = *needsPairing;
  return encodeObject(object);
}

std::optional<ClientHello> ClientHello::read(JsonObjectReader& reader) {
  ClientHello hello;
  const auto version = reader.uint16("version");
  auto deviceName = reader.text("deviceName");
  auto identityKey = reader.bytes("identityKey");
  auto commitment = reader.bytes("commitment");
  hello.suites = reader.listIfPresent<std::string>("suites");
  hello.kemKey = reader.optionalBytes("kemKey");
  hello.needsPairing = reader.optionalBoolean("needsPairing");
  // Covers the reads above, optional ones included: a wrong type there fails too, though absence
  // does not. The dereferences below rely on it, so a new required field must be read before this
  // test.
  if (!reader.ok()) return std::nullopt;
  hello.version = *version;
  hello.deviceName = std::move(*deviceName);
  hello.identityKey = std::move(*identityKey);
  hello.commitment = std::move(*commitment);
  return hello;
}

std::optional<Bytes> HostHello::encode() const {
  Json object = Json::object();
  object["version"] = version;
  object["hostName"] = hostName;
  object["identityKey"] = base64Encode(identityKey);
  object["ephemeralKey"] = base64Encode(ephemeralKey);
  object["nonce"] = base64Encode(nonce);
  object["udpPort"] = udpPort;
  if (suite) object["suite"] = *suite;
  if (kemCiphertext) object["kemCiphertext"] = base64Encode(*kemCiphertext);
  return encodeObject(object);
}

std::optional<HostHello> HostHello::read(JsonObjectReader& reader) {
  HostHello hello;
  const auto version = reader.uint16("version");
  auto hostName = reader.text("hostName");
  auto identityKey = reader.bytes("identityKey");
  auto ephemeralKey = reader.bytes("ephemeralKey");
  auto nonce = reader.bytes("nonce");
  // 65536 does not fit and is recorded as a failure; it is not cut down to port 0.
  const auto udpPort = reader.uint16("udpPort");
  hello.suite = reader.optionalText("suite");
  hello.kemCiphertext = reader.optionalBytes("kemCiphertext");
  if (!reader.ok()) return std::nullopt;
  hello.version = *version;
  hello.hostName = std::move(*hostName);
  hello.identityKey = std::move(*identityKey);
  hello.ephemeralKey = std::move(*ephemeralKey);
  hello.nonce = std::move(*nonce);
  hello.udpPort = *udpPort;
  return hello;
}

std::optional<Bytes> ClientReveal::encode() const {
  Json object = Json::object();
  object["ephemeralKey"] = base64Encode(ephemeralKey);
  object["nonce"] = base64Encode(nonce);
  object["needsPairing"] = needsPairing;
  object["signature"] = base64Encode(signature);
  return encodeObject(object);
}

std::optional<ClientReveal> ClientReveal::read(JsonObjectReader& reader) {
  auto ephemeralKey = reader.bytes("ephemeralKey");
  auto nonce = reader.bytes("nonce");
  const auto needsPairing = reader.boolean("needsPairing");
  auto signature = reader.bytes("signature");
  if (!reader.ok()) return std::nullopt;
  // Filled by position, in the order the struct declares; three of the fields are Bytes, so
  // swapping two would still compile.
  return ClientReveal{std::move(*ephemeralKey), std::move(*nonce), *needsPairing, std::move(*signature)};
}

std::optional<Bytes> HostProof::encode() const {
  Json object = Json::object();
  object["signature"] = base64Encode(signature);
  return encodeObject(object);
}

std::optional<HostProof> HostProof::read(JsonObjectReader& reader) {
  auto signature = reader.bytes("signature");
  if (!reader.ok()) return std::nullopt;
  return HostProof{std::move(*signature)};
}

}  // namespace qs
