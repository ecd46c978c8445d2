/*
 * Compares kinds first, then contents; lists and maps recurse through this same operator, so
 * nested reals also compare bitwise.
 */
#include "kit/store/preference_value.h"

#include <bit>

namespace qs {

bool operator==(const PreferenceValue& a, const PreferenceValue& b) {
  if (a.value_.index() != b.value_.index()) return false;
  if (const double* x = a.asReal()) {
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*b.asReal());
  }
  return a.value_ == b.value_;
}

}  // namespace qs
