// Matching JSON object keys to record fields the way our peers' decoders do.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include <boost/json/value.hpp>

namespace protocol {

// How deeply the JSON we read may nest, as common decoders allow. Unknown keys may hold values
// nested this deep; the parser recurses once per level (about 100 bytes of stack each), which
// the main thread's stack holds many times over.
inline constexpr std::size_t kJsonMaxDepth = 10000;

// ASCII case-insensitive comparison, the fallback when no key matches a field exactly.
inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Index of the field that a JSON key names: an exact match first, then one in any letter case;
// -1 when the key names no field.
template <std::size_t N>
int matchField(std::string_view key, const std::array<std::string_view, N>& fields) {
  for (std::size_t i = 0; i < N; ++i)
    if (fields[i] == key) return static_cast<int>(i);
  for (std::size_t i = 0; i < N; ++i)
    if (equalFold(fields[i], key)) return static_cast<int>(i);
  return -1;
}

// The JSON type of a value as decoding errors name it: "number", "string", "object", ...
inline std::string_view jsonKindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64: case boost::json::kind::uint64: case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    case boost::json::kind::null: return "null";
  }
  return "value";
}

}  // namespace protocol
