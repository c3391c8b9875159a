#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varlow {

// A failure as a complete phrase, outer context first. `rv` carries the PKCS#11 return value
// (a CK_RV, which is an unsigned long on every platform we build for) when one caused it, so
// the token client's retry logic can classify a wrapped error by its innermost cause.
struct Error {
  std::string text;
  std::optional<unsigned long> rv;
};

template <class T>
using Result = std::expected<T, Error>;

// Makes an error value; `fail("x")` reads better than std::unexpected(Error{"x"}).
[[nodiscard]] inline std::unexpected<Error> fail(std::string text,
                                                 std::optional<unsigned long> rv = std::nullopt) {
  return std::unexpected(Error{std::move(text), rv});
}
[[nodiscard]] inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// "outer: inner", keeping the inner return value.
[[nodiscard]] Error wrap(std::string_view outer, Error inner);

// Several errors printed one per line. The first return value found is kept.
[[nodiscard]] Error join(const std::vector<Error>& errors);

}  // namespace varlow
