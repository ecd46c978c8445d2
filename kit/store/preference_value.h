#pragma once
// One value of the preferences file: a boolean, a signed 64-bit integer, a real (IEEE-754 double),
// a text (UTF-8), bytes, a list of values or a map from texts to values. The kind is part of the
// value: a boolean true and an integer 1 are different values, and so are 1 and 1.0, because the
// integrity codes over preference values tell them apart.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "kit/base/bytes.h"

namespace qs {

class PreferenceValue {
 public:
  using List = std::vector<PreferenceValue>;
  // std::map of std::string orders keys by unsigned bytes, the order the integrity encoding uses.
  using Map = std::map<std::string, PreferenceValue>;

  enum class Kind { boolean, integer, real, text, bytes, list, map };

  static PreferenceValue boolean(bool v) { return PreferenceValue(std::in_place_index<0>, v); }
  static PreferenceValue integer(std::int64_t v) { return PreferenceValue(std::in_place_index<1>, v); }
  static PreferenceValue real(double v) { return PreferenceValue(std::in_place_index<2>, v); }
  static PreferenceValue text(std::string v) {
    return PreferenceValue(std::in_place_index<3>, std::move(v));
  }
  static PreferenceValue bytes(Bytes v) { return PreferenceValue(std::in_place_index<4>, std::move(v)); }
  static PreferenceValue list(List v) { return PreferenceValue(std::in_place_index<5>, std::move(v)); }
  static PreferenceValue map(Map v) { return PreferenceValue(std::in_place_index<6>, std::move(v)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }

  // The value when it is of that kind, else null.
  const bool* asBoolean() const { return std::get_if<0>(&value_); }
  const std::int64_t* asInteger() const { return std::get_if<1>(&value_); }
  const double* asReal() const { return std::get_if<2>(&value_); }
  const std::string* asText() const { return std::get_if<3>(&value_); }
  const Bytes* asBytes() const { return std::get_if<4>(&value_); }
  const List* asList() const { return std::get_if<5>(&value_); }
  const Map* asMap() const { return std::get_if<6>(&value_); }

  // Same kind and same content; reals compare by bit pattern (so -0.0 differs from 0.0 and a NaN
  // equals itself), as their stored and encoded forms do.
  friend bool operator==(const PreferenceValue& a, const PreferenceValue& b);

 private:
  template <std::size_t I, typename T>
  PreferenceValue(std::in_place_index_t<I> index, T&& v) : value_(index, std::forward<T>(v)) {}

  std::variant<bool, std::int64_t, double, std::string, Bytes, List, Map> value_;
};

}  // namespace qs
