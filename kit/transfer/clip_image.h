#pragma once
// The limits of clipboard-picture transfer and the short reason codes that the picture channels of
// both ends exchange in clipCancel and report to their owners. Pure and total: any thread, any input.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qs::ClipImage {

// Smallest PNG accepted: signature, one IHDR chunk and one more byte.
inline constexpr std::uint64_t minBytes = 33;
inline constexpr std::uint64_t maxBytes = 16'777'216;
inline constexpr std::int64_t maxSide = 16'384;
inline constexpr std::int64_t maxPixels = 40'000'000;
inline constexpr std::size_t blockSize = 32'768;
// Blocks in flight: window × blockSize bytes may wait unacknowledged.
inline constexpr std::size_t window = 4;
inline constexpr double offerTimeout = 10.0;
inline constexpr double transferTimeout = 15.0;

enum class Reason { tooLarge, notAllowed, notAnImage, timeout, replaced, watchOnly, failed };

inline constexpr std::array<Reason, 7> allReasons = {Reason::tooLarge, Reason::notAllowed, Reason::notAnImage,
                                                     Reason::timeout,  Reason::replaced,   Reason::watchOnly,
                                                     Reason::failed};

// The code that travels in clipCancel: "too-large", "not-allowed", "not-an-image", "timeout",
// "replaced", "watch-only", "failed".
std::string_view text(Reason reason);
// The reason with exactly that code, or absent.
std::optional<Reason> reasonFromRaw(std::string_view code);
// How a code received from the peer reads: unknown codes are `failed`.
Reason reasonFromCode(std::string_view code);

// Absent when a picture of `size` bytes and width × height pixels is within the limits. Sizes come
// before format: anything over a limit is `tooLarge` even when it is malformed too, except that a
// non-positive side or fewer than minBytes bytes is `notAnImage`. Takes peer values of any range.
std::optional<Reason> check(std::uint64_t size, std::int64_t width, std::int64_t height);

}  // namespace qs::ClipImage
