#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/inspect.hpp"
#include "platform/stdio.hpp"

// Reports on the module and the token as the bridge would see them. Exit status 0 when nothing
// would stop the bridge, 1 when something would, 2 for a usage error.
int main(int argc, char** argv) {
  using namespace varlow;
  platform::prepareStdio();
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = inspect::parseArguments(args);
  if (!options) {
    platform::writeStderr("varlow-a3-inspect: " + options.error().text +
                          "\n(varlow-a3-inspect --help lists the options)\n");
    return 2;
  }
  if (options->help) {
    platform::writeStdout(inspect::usageText());
    return 0;
  }
  SecretBuffer pin;
  if (options->pinStdin) {
    // A PIN is at most 32 bytes; a little more is read so that a longer one shows as such.
    auto input = platform::readStdin(256);
    if (!input) {
      platform::writeStderr("varlow-a3-inspect: cannot read the PIN from standard input: " +
                            input.error().text + "\n");
      return 2;
    }
    pin = inspect::pinFromInput(std::move(*input));
  }
  inspect::Report report = inspect::inspectToken(*options, std::move(pin));
  platform::writeStdout(options->json ? inspect::formatJson(report) : inspect::formatText(report));
  return report.ok() ? 0 : 1;
}
