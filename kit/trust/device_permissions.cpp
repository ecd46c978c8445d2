/*
 * Converts a grant to and from JSON and reads or changes a single right in it. Reading and writing
 * both walk allDeviceRights with rawValue() as the key, so the two forms stay in step. The
 * switches in field() and allows() tie each right to its member, so a new right needs a case in
 * both.
 */
#include "kit/trust/device_permissions.h"

namespace qs {

namespace {

bool& field(DevicePermissions& p, DeviceRight right) {
  switch (right) {
    case DeviceRight::control: return p.control;
    case DeviceRight::clipboard: return p.clipboard;
    case DeviceRight::audio: return p.audio;
    case DeviceRight::files: return p.files;
    case DeviceRight::privacy: return p.privacy;
  }
  return p.control;
}

std::optional<DevicePermissions> read(std::optional<JsonObjectReader> reader) {
  if (!reader) return std::nullopt;
  DevicePermissions p;
  for (DeviceRight right : allDeviceRights) {
    auto granted = reader->boolean(std::string(rawValue(right)));
    // One missing or non-boolean right rejects the whole record, so a half-filled grant is never
    // returned.
    if (!granted) return std::nullopt;
    field(p, right) = *granted;
  }
  return p;
}

}  // namespace

bool DevicePermissions::allows(DeviceRight right) const {
  switch (right) {
    case DeviceRight::control: return control;
    case DeviceRight::clipboard: return clipboard;
    case DeviceRight::audio: return audio;
    case DeviceRight::files: return files;
    case DeviceRight::privacy: return privacy;
  }
  // A value outside the enumerators is refused.
  return false;
}

DevicePermissions DevicePermissions::with(DeviceRight right, bool granted) const {
  DevicePermissions copy = *this;
  field(copy, right) = granted;
  return copy;
}

Json DevicePermissions::toJson() const {
  Json object = Json::object();
  for (DeviceRight right : allDeviceRights) object[std::string(rawValue(right))] = allows(right);
  return object;
}

// The fallback "{}" lacks all five keys, so fromJsonText() reads it as absent, not as a grant.
std::string DevicePermissions::jsonText() const { return dumpJson(toJson()).value_or("{}"); }

std::optional<DevicePermissions> DevicePermissions::fromJson(const Json& value) {
  return read(JsonObjectReader::over(value));
}

std::optional<DevicePermissions> DevicePermissions::fromJsonText(std::string_view text) {
  return read(JsonObjectReader::parse(text));
}

}  // namespace qs
