#pragma once
// Connect links: "quillspan://connect?computer=" followed by a random 16-digit lower-case hex link ID
// that stands for one paired computer (its identity key never appears in a link). The table from
// link IDs to the computers' key texts lives under "connectLinkIDs" in the device's preferences,
// beside the paired-computer list, and is brought into step with that list by targets().
//
// linkID(fromURL) reads untrusted text and accepts only the exact form: 45 bytes, the first 20
// "quillspan://connect?" in any ASCII letter case, then "computer=" exactly, then 16 of 0-9a-f. So
// percent-encoding, a user, a port, a path, a fragment or a second item never name a computer.
//
// While the paired list is untrusted (tampered, or its integrity secret briefly unavailable) it reads
// as empty; targets() then leaves the table alone rather than erase every link for good. Any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/bytes.h"
#include "kit/crypto/random_source.h"
#include "kit/store/preferences_store.h"
#include "kit/trust/paired_peers.h"

namespace qs {

struct ConnectTarget {
  std::string linkID;
  Bytes key;
  std::string name;

  friend bool operator==(const ConnectTarget&, const ConnectTarget&) = default;
};

enum class ConnectRoute { nearby, knownAddress, relay, unreachable };

namespace ConnectRoutes {
// Nearby by exact name first, then the relay, then a known address.
ConnectRoute choose(const ConnectTarget& target, const std::vector<std::string>& nearbyNames,
                    const std::vector<std::string>& knownAddresses, bool relay);
}  // namespace ConnectRoutes

namespace ConnectLinks {

inline constexpr const char* preferenceKey = "connectLinkIDs";
inline constexpr std::string_view urlPrefix = "quillspan://connect?computer=";

bool isValidLinkID(std::string_view text);
// 8 random bytes as 16 lower-case hex digits; absent when the source fails.
std::optional<std::string> newLinkID(RandomSource& random = SystemRandom::shared());

// The paired list and the table live in the same preferences store `defaults`. Brings the table
// into step (one link per paired computer, the smallest stored ID kept, new ones for computers
// without) in one write, only when it changed and only while the paired list reads trusted; returns
// one target per paired computer whose key decodes, by lower-cased name, then link ID.
std::vector<ConnectTarget> targets(const PairedPeers& peers, PreferencesStore& defaults,
                                   RandomSource& random = SystemRandom::shared());
// Changes nothing.
std::optional<ConnectTarget> target(std::string_view linkID, const PairedPeers& peers, PreferencesStore& defaults);

std::string url(const ConnectTarget& target);
std::optional<std::string> linkID(std::string_view url);

// Removes every link of the computer with this key text (the table is written back also when none was
// there).
void forget(const std::string& peerKey, PreferencesStore& defaults);

}  // namespace ConnectLinks
}  // namespace qs
