/*
 * Builds combined error texts while carrying a PKCS#11 return value along.
 */
#include "base/error.hpp"

namespace varlow {

Error wrap(std::string_view outer, Error inner) {
  std::string text;
  // The 2 is for the ": " separator.
  text.reserve(outer.size() + 2 + inner.text.size());
  text.append(outer).append(": ").append(inner.text);
  return Error{std::move(text), inner.rv};
}

Error join(const std::vector<Error>& errors) {
  Error joined;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) joined.text += '\n';
    joined.text += errors[i].text;
    // Later values never replace the first one found.
    if (!joined.rv) joined.rv = errors[i].rv;
  }
  return joined;
}

}  // namespace varlow
