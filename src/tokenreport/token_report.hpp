#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secret_buffer.hpp"
#include "credential/certificate_selection.hpp"
#include "tokenreport/report.hpp"

namespace varlow::tokenreport {

// The command line of the token report program.
struct Options {
  bool help = false;
  bool version = false;
  bool json = false;
  bool pinStdin = false;
  bool prove = false;
  bool allowFinalTry = false;
  std::optional<std::string> thumbprint;  // as written; the bridge's normalisation applies
  std::optional<std::string> probe;       // --probe URL; implies prove
};

// Reads the arguments (without the program's name). Errors are one phrase for the usage
// message: "unknown option \"-x\"", "--thumbprint needs a value", "--prove needs --pin-stdin",
// "--allow-final-try needs --pin-stdin", "--probe needs a value", "--probe needs --pin-stdin".
Result<Options> parseArguments(std::span<const std::string_view> args);

// The --help text.
std::string usageText();

// The --version text: both programs' names and the build's version, the OpenSSL they run with
// and the system they were built for, one a line.
std::string versionText();

// Looks at the module and the token as the bridge would, with the bridge's own code and rules,
// and reports. Nothing is presented to the token unless `options.pinStdin`; then `pin` is handed
// out at most once, and not at all when it has a length the bridge refuses or when the token
// reports the user PIN locked or on its final try (unless `options.allowFinalTry`). `pin` is
// zeroed before this returns. With `options.probe`, a URL the bridge would refuse stops the
// report before the token is touched; once the key is proven, the bridge's "test" request is
// made to it (probeServer) and a failure is reported under the bridge's stage "tls_probe".
Report examineToken(const Options& options, SecretBuffer pin, const WallClock& now = systemTime);

// The PIN as read from standard input: one trailing line feed, or carriage return and line
// feed, removed. The rest is kept byte for byte.
SecretBuffer pinFromInput(SecretBuffer input);

}  // namespace varlow::tokenreport
