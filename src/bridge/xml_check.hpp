#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"

namespace varlow {

// Strict XML 1.0 well-formedness check of a fiscal body, read as UTF-8 with no character-set
// conversion. It reads from the start and succeeds as soon as the end tag that closes the first
// element has been read (or the first element was an empty-element tag); nothing after that point
// is read. Before the first element, declarations, processing instructions, comments, a document
// type declaration, CDATA sections and character data are accepted when each is well formed in
// itself. An XML declaration is checked wherever it stands: a version other than "1.0" or an
// encoding other than UTF-8 (any letter case) is refused. Any byte sequence is safe to pass;
// invalid UTF-8 is not well formed. Linear time, no recursion. Bodies of 4 GiB or more are
// refused (element offsets are kept in 32 bits; the bridge reads at most 25 MiB).
[[nodiscard]] bool xmlWellFormed(std::string_view body);

// The same check with the reason for a refusal: "XML not well formed at byte N: <reason>", where N
// is the offset of the offending token or character. The text never quotes the body.
[[nodiscard]] Result<void> checkXmlWellFormed(std::string_view body);

}  // namespace varlow
