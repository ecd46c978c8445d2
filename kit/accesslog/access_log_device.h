#pragma once
// The device an access record is about: the name it gave itself, as received, and its long-term
// public identity key. The name is cleaned and cut only when a record is made of it. A plain value.

#include <optional>
#include <string>
#include <string_view>

#include "kit/base/bytes.h"

namespace qs {

struct AccessLogDevice {
  std::string name;
  Bytes identityKey;

  // The device whose key is given as standard Base64 text (as the paired-device store keys its
  // entries); absent when the text is not valid Base64.
  static std::optional<AccessLogDevice> fromBase64Key(std::string name, std::string_view keyBase64);

  friend bool operator==(const AccessLogDevice&, const AccessLogDevice&) = default;
};

}  // namespace qs
