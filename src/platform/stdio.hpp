#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"
#include "base/secret_buffer.hpp"

namespace varlow::platform {

// Puts the standard streams into the state the bridge relies on: raw bytes without newline
// translation, a closed standard output reported as a failed write instead of killing the
// process, and the descriptors 0 to 2 held (on /dev/null when the caller closed them) so that no
// file or socket the bridge opens later can take their place. Call once, first thing.
void prepareStdio();

// Reads standard input until its end or until `limit` bytes were read, whichever comes first;
// nothing beyond `limit` is consumed. No time limit. The error is the system's text.
Result<SecretBuffer> readStdin(std::size_t limit);

// Writes every byte to standard output. False when the output is gone; the caller has nothing
// else to report it to.
bool writeStdout(std::string_view bytes);
// The same for standard error.
bool writeStderr(std::string_view bytes);

}  // namespace varlow::platform
