#pragma once
// Small secret items (keys, the integrity secret) kept outside the preferences, each under a service
// and an account. It stands where a Mac keeps generic keychain passwords.
//
// A read tells apart an item that is there, one that is not, and one that may be there but cannot be
// read right now: callers must never replace an item they could not read. add() only ever creates;
// it never replaces an item that exists, so two creators racing for one item cannot both win.

#include <string_view>

#include "kit/base/bytes.h"
#include "kit/crypto/secret_bytes.h"

namespace qs {

// The reverse-DNS beginning of every service name of the system (".identity", ".secrets",
// ".integrity" follow it). Never change it: the items of an install are found by it.
inline constexpr std::string_view itemServicePrefix = "org.quillspan";

struct ItemLookup {
  enum class Status { found, missing, unavailable };

  Status status = Status::unavailable;
  SecretBytes data;  // the item's bytes when found; empty otherwise

  static ItemLookup found(ByteView bytes) { return {Status::found, SecretBytes(bytes)}; }
  static ItemLookup missing() { return {Status::missing, {}}; }
  static ItemLookup unavailable() { return {Status::unavailable, {}}; }
};

class ItemStore {
 public:
  enum class AddResult {
    added,
    exists,  // an item was there already and was left as it was
    failed,
  };

  virtual ~ItemStore() = default;

  virtual ItemLookup read(std::string_view service, std::string_view account) = 0;
  // Creates the item only when there is none.
  virtual AddResult add(std::string_view service, std::string_view account, ByteView data) = 0;
  // Creates the item or atomically puts the new bytes in place of the old ones.
  virtual bool replace(std::string_view service, std::string_view account, ByteView data) = 0;
  // True when no such item is left (also when there was none).
  virtual bool remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace qs
