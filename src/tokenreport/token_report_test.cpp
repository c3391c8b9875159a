/*
 * Checks the two parts of the token report that need no module or token: the reading of the
 * command line and the trimming of a PIN from standard input. Both tests walk a table of cases and
 * trace the input, so a failure names its row. Error phrases are compared word for word, so
 * rewording one in parseArguments means changing its row here.
 */
#include "tokenreport/token_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace varlow::tokenreport {
namespace {

TEST(ParseArguments, AcceptsTheOptionsAndRefusesTheRest) {
  struct Case {
    std::vector<std::string_view> args;
    std::string error;             // "" = accepted
    std::string thumbprint = "-";  // "-" = none given
  };
  const Case kCases[] = {
      {{}, ""},
      {{"--json", "--pin-stdin", "--prove", "--allow-final-try"}, ""},
      {{"--thumbprint", "ab:cd"}, "", "ab:cd"},
      {{"--thumbprint=AB CD"}, "", "AB CD"},
      {{"--thumbprint", ""}, "", ""},
      {{"--thumbprint="}, "", ""},
      {{"-h"}, ""},
      {{"--pin-stdin", "--probe", "https://h/"}, ""},
      {{"--pin-stdin", "--probe=https://h/"}, ""},
      {{"--prove", "--help"}, ""},               // help wins over the combination rules
      {{"--allow-final-try", "--version"}, ""},  // and so does the version
      {{"--thumbprint"}, "--thumbprint needs a value"},
      {{"--pin-stdin", "--probe"}, "--probe needs a value"},
      {{"--probe=https://h/"}, "--probe needs --pin-stdin"},
      {{"--prove"}, "--prove needs --pin-stdin"},
      {{"--allow-final-try"}, "--allow-final-try needs --pin-stdin"},
      {{"--pin"}, "unknown option \"--pin\""},
      {{"--thumbprintAB"}, "unknown option \"--thumbprintAB\""},
      {{"1234"}, "unknown option \"1234\""},
  };
  for (const Case& c : kCases) {
    std::string args;
    for (std::string_view arg : c.args) args += " " + std::string(arg);
    SCOPED_TRACE(args.empty() ? "(none)" : args);
    auto options = parseArguments(c.args);
    // An accepted row expects an empty error, so one comparison covers both outcomes.
    EXPECT_EQ(options ? "" : options.error().text, c.error);
    if (options) {
      // The "-" keeps a missing thumbprint apart from an empty one; the two rows with an empty
      // value would fail if the parser dropped it.
      EXPECT_EQ(options->thumbprint.value_or("-"), c.thumbprint);
    }
  }
}

TEST(PinFromInput, RemovesOneLineEnd) {
  struct Case {
    std::string_view input, pin;
  };
  // The rows fix the limits of the trimming: one line end at most, a lone carriage return stays,
  // and so do spaces.
  static constexpr Case kCases[] = {
      {"1234", "1234"},       {"1234\n", "1234"},   {"1234\r\n", "1234"}, {"1234\n\n", "1234\n"},
      {"12 34 \n", "12 34 "}, {"1234\r", "1234\r"}, {"\n", ""},           {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(pinFromInput(SecretBuffer::copyOf(c.input)).view(), c.pin);
  }
}

}  // namespace
}  // namespace varlow::tokenreport
