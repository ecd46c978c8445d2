// The guardian reads the host's stream of ramps and stand-down messages: any bytes, in any pieces,
// must be read without fault, alike whether they come whole or piece by piece, and whatever ramps
// it keeps must write back to text it reads again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "platform/linux/gamma_guardian.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  qs::GuardianInbox whole;
  const auto outcome = whole.feed(all);

  // The first byte chooses the piece size; the rest is the stream.
  qs::FuzzInput input(data, size);
  const std::size_t piece = 1 + input.byte() % 64;
  qs::GuardianInbox pieces;
  auto last = qs::GuardianInbox::Outcome::more;
  bool broken = false;
  for (std::size_t at = 0; at < size; at += piece) {
    last = pieces.feed(all.substr(at, piece));
    if (broken) qs::fuzzCheck(last == qs::GuardianInbox::Outcome::broken);
    broken = last == qs::GuardianInbox::Outcome::broken;
  }
  if (size > 0) qs::fuzzCheck(last == outcome);
  qs::fuzzCheck(pieces.ramps() == whole.ramps());
  qs::fuzzCheck(qs::readSavedRamps(qs::writeSavedRamps(whole.ramps())) == whole.ramps());
  return 0;
}
