#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stdio.hpp"
#include "tokenreport/token_report.hpp"

// Reports on the module and the token as the bridge would see them. Exit status 0 when nothing
// would stop the bridge, 1 when something would, 2 for a usage error.
int main(int argc, char** argv) {
  using namespace varlow;
  platform::prepareStdio();
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = tokenreport::parseArguments(args);
  if (!options) {
    platform::writeStderr(VARLOW_REPORT_PROGRAM ": " + options.error().text +
                          "\n(" VARLOW_REPORT_PROGRAM " --help lists the options)\n");
    return 2;
  }
  if (options->help) {
    platform::writeStdout(tokenreport::usageText());
    return 0;
  }
  if (options->version) {
    platform::writeStdout(tokenreport::versionText());
    return 0;
  }
  SecretBuffer pin;
  if (options->pinStdin) {
    // A PIN is at most 32 bytes; a little more is read so that a longer one shows as such.
    auto input = platform::readStdin(256);
    if (!input) {
      platform::writeStderr(VARLOW_REPORT_PROGRAM ": cannot read the PIN from standard input: " +
                            input.error().text + "\n");
      return 2;
    }
    pin = tokenreport::pinFromInput(std::move(*input));
  }
  tokenreport::Report report = tokenreport::examineToken(*options, std::move(pin));
  platform::writeStdout(options->json ? tokenreport::formatJson(report)
                                      : tokenreport::formatText(report));
  return report.ok() ? 0 : 1;
}
