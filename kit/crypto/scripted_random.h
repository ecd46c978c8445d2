#pragma once
// A RandomSource that hands out fixed bytes in order, for tests and known-answer checks: each fill()
// takes the next bytes of the script; a fill() that asks for more than remains fails and takes nothing.
// Not safe for concurrent use.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "kit/base/bytes.h"
#include "kit/crypto/random_source.h"

namespace qs {

class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(Bytes script) : script_(std::move(script)) {}

  [[nodiscard]] bool fill(std::span<std::uint8_t> out) override;

  std::size_t remaining() const { return script_.size() - offset_; }

 private:
  Bytes script_;
  std::size_t offset_ = 0;
};

}  // namespace qs
