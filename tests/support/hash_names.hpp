#pragma once

// The hash table looked up by the names messages print, for tests that write their cases in
// those names. Header-only, for the test programs alone.

#include <optional>
#include <string_view>

#include "base/hash.hpp"

namespace varlow::test {

// The hash with this name exactly as messages print it ("SHA-256"), or none.
inline std::optional<Hash> hashByName(std::string_view name) {
  for (const HashInfo& row : kHashTable) {
    if (row.name == name) return row.hash;
  }
  return std::nullopt;
}

}  // namespace varlow::test
