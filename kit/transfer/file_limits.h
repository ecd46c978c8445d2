#pragma once
// The limits of file transfer, shared by the sending and the receiving side of the engine.

#include <cstddef>
#include <cstdint>

namespace qs::FileLimits {

// Largest file that may be offered or accepted; exactly this size is allowed.
inline constexpr std::uint64_t maxFileBytes = 4'294'967'296;
// What one engine may send, and what it may receive, in its lifetime.
inline constexpr std::uint64_t maxSessionBytes = 8'589'934'592;
// Files one engine may offer, and files it may accept, in its lifetime.
inline constexpr int maxFiles = 100;
// Transfers per direction at the same time.
inline constexpr std::size_t maxConcurrent = 3;
// Largest data part of one file block.
inline constexpr std::uint64_t blockSize = 32'768;
// Unacknowledged blocks per outgoing file.
inline constexpr std::uint64_t windowBlocks = 4;
// Default sending pace of an engine.
inline constexpr std::uint64_t bytesPerSecond = 8'388'608;
inline constexpr std::uint64_t offerTimeoutMicros = 60'000'000;
inline constexpr std::uint64_t idleTimeoutMicros = 30'000'000;
// An incoming offer waiting for the local user is declined after this.
inline constexpr std::uint64_t decisionTimeoutMicros = 55'000'000;
inline constexpr std::uint64_t watchdogMicros = 2'000'000;
// At most one progress event per transfer in this time.
inline constexpr std::uint64_t progressMicros = 100'000;
// Free space that must remain on the volume beyond an accepted file.
inline constexpr std::uint64_t freeSpaceMargin = 67'108'864;
// Longest accepted file name, in UTF-8 bytes.
inline constexpr std::size_t maxNameBytes = 200;
// Longer names are refused before any other test.
inline constexpr std::size_t maxInputNameBytes = 1024;
// Longest cancel reason kept from a peer, in user-perceived characters.
inline constexpr std::size_t maxPeerReasonCharacters = 200;
// Received bytes queued but not yet written, per engine; an honest peer keeps at most three
// windows of blocks (3 x 4 x 32 KiB plus headers) in flight.
inline constexpr std::uint64_t maxQueuedBlockBytes = 1'048'576;

}  // namespace qs::FileLimits
