/*
 * Runs the real bridge as a child process and judges it from outside: runBridgeProcess feeds its
 * standard input, and the tests compare the printed line, the exit status and, for a flood of
 * input, how much of it was taken. A refusal shows in the line and not in the exit status, so each
 * run here expects 0. Runs with kNoModule stop at the module stage once an Operation has passed
 * the earlier checks, so they need no token. The last test sets the environment case by case to
 * pin down where the module is looked for.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bridge_process.hpp"

namespace varlow::testing {
namespace {

// 25 MiB (25 * 1024 * 1024), the largest input still decoded; one byte more must give kLimitLine.
constexpr std::size_t kLimit = 26214400;

// The newline belongs to the expected text: outputs are compared whole, so a second line or a
// missing line end fails too.
constexpr std::string_view kModuleLine =
    "{\"ok\":false,\"stage\":\"module\",\"error\":\"Biblioteca PKCS11 SafeSign ausente\"}\n";
constexpr std::string_view kLimitLine =
    "{\"ok\":false,\"stage\":\"input\",\"error\":\"Entrada invalida ou acima do limite\"}\n";

// Names a file that cannot be found, so the result does not depend on a module installed on the
// machine running the tests.
const std::map<std::string, std::optional<std::string>> kNoModule = {
    {"VARLOW_A3_PKCS11_LIB", "/nonexistent/varlow-test/module.so"}};

// A valid test-mode Operation padded with an unknown member to exactly `size` bytes.
std::string operationOfSize(std::size_t size) {
  const std::string head =
      R"({"mode":"test","url":"https://nfe.example.gov.br/ws","pin":"1234","pad":")";
  const std::string tail = "\"}";
  // The fixed parts take 73 + 2 bytes, so a size of 26214400 gets 26214325 fillers. The size must
  // be at least 75, as the unsigned subtraction would wrap below that.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(BridgeProcess, PrintsExactlyOneLineAndExitsZero) {
  struct Case {
    const char* name;
    std::string input;
    std::string_view line;
  };
  // All but the last case break one rule and expect the stage that reports it; the last breaks
  // none and so gets as far as the missing module.
  const Case kCases[] = {
      {"empty input", "", "{\"ok\":false,\"stage\":\"input\",\"error\":\"JSON invalido\"}\n"},
      {"two objects", "{}{}", "{\"ok\":false,\"stage\":\"input\",\"error\":\"JSON invalido\"}\n"},
      {"short PIN", R"({"mode":"test","url":"https://nfe.example.gov.br/ws","pin":"1"})",
       "{\"ok\":false,\"stage\":\"pin\",\"error\":\"PIN invalido; nao foi enviada tentativa ao "
       "token\"}\n"},
      {"malformed body declared XML by an extra header",
       R"({"mode":"fiscal","method":"POST","url":"https://nfe.example.gov.br/ws","pin":"1234",)"
       R"("headers":{"content-TYPE":"application/soap+xml"},"body":"<a><b></a>"})",
       "{\"ok\":false,\"stage\":\"xml_encoding\",\"error\":\"XML fiscal nao e bem-formado em "
       "UTF-8; nada transmitido.\"}\n"},
      {"full-width localhost with an ideographic full stop",
       "{\"mode\":\"test\",\"pin\":\"1234\",\"url\":\"https://\xEF\xBC\xAC\xEF\xBC\xAF\xEF\xBC\xA3"
       "\xEF\xBC\xA1\xEF\xBC\xAC\xEF\xBC\xA8\xEF\xBC\xAF\xEF\xBC\xB3\xEF\xBC\xB4\xE3\x80\x82/ws\"}",
       "{\"ok\":false,\"stage\":\"url\",\"error\":\"Destino local nao permitido\"}\n"},
      {"valid operation, module missing",
       R"({"mode":"test","url":"https://nfe.example.gov.br/ws","pin":"1234"})"
       "\n",
       kModuleLine},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BridgeRunResult r = runBridgeProcess({.input = c.input, .env = kNoModule});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, c.line);
  }
}

TEST(BridgeProcess, ClosedStandardOutputStillExitsZero) {
  // The two ways to lose standard output fail differently: a write to a closed descriptor gives an
  // error, while a pipe without a reader also raises SIGPIPE on POSIX.
  for (bool descriptor_closed : {true, false}) {
    SCOPED_TRACE(descriptor_closed ? "descriptor closed" : "nobody reads the pipe");
    BridgeRunResult r = runBridgeProcess({.input = R"({"mode":"test","pin":"1"})",
                                          .env = kNoModule,
                                          .closeStdout = descriptor_closed,
                                          .nobodyReadsStdout = !descriptor_closed});
    // The POSIX harness restores the default SIGPIPE action in the child, so a bridge that did not
    // handle it would end by signal here.
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "");
  }
}

TEST(BridgeProcess, InputLimitIsExactAndNothingBeyondItIsRead) {
  // Exactly at the limit the Operation is decoded and checked: the run gets as far as the module.
  BridgeRunResult at_limit = runBridgeProcess({.input = operationOfSize(kLimit), .env = kNoModule});
  EXPECT_EQ(at_limit.exitStatus, 0);
  EXPECT_EQ(at_limit.out, kModuleLine);

  BridgeRunResult over = runBridgeProcess({.input = operationOfSize(kLimit + 1), .env = kNoModule});
  EXPECT_EQ(over.exitStatus, 0);
  EXPECT_EQ(over.out, kLimitLine);

  // Far beyond the limit the bridge answers after byte 26214401 and leaves the rest unread.
  const std::size_t huge = kLimit + (8u << 20);
  // Blanks are no JSON either, yet the limit line is expected: size is judged before syntax. The 8
  // MiB excess is far more than a pipe normally buffers, so unread input shows as a count below
  // huge.
  BridgeRunResult flood = runBridgeProcess({.input = std::string(huge, ' '), .env = kNoModule});
  EXPECT_EQ(flood.exitStatus, 0);
  EXPECT_EQ(flood.out, kLimitLine);
  EXPECT_LT(flood.inputBytesAccepted, huge);
}

TEST(BridgeProcess, ModulePathComesFromTheEnvironment) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("varlow-module-" + std::to_string(getpid()));
  fs::create_directories(dir / "win" / "System32");
  const std::string valid = R"({"mode":"test","url":"https://nfe.example.gov.br/ws","pin":"1234"})";

  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    bool moduleFound;
    std::string workingDirectory;
  };
  const Case kCases[] = {
      {"variable names a missing file: no fall-back to WINDIR",
       {{"VARLOW_A3_PKCS11_LIB", (dir / "missing.so").string()},
        {"WINDIR", (dir / "win").string()}},
       false},
      {"variable names a directory: passes the presence check",
       {{"VARLOW_A3_PKCS11_LIB", dir.string()}},
       true},
      {"variable empty, WINDIR empty: relative path in the working directory",
       {{"VARLOW_A3_PKCS11_LIB", ""}, {"WINDIR", ""}},
       false},
      {"variable unset, WINDIR empty: found relative to the working directory",
       {{"VARLOW_A3_PKCS11_LIB", std::nullopt}, {"WINDIR", ""}},
       true,
       (dir / "win").string()},
      {"variable unset, module under WINDIR",
       {{"VARLOW_A3_PKCS11_LIB", std::nullopt}, {"WINDIR", (dir / "win").string() + "//./"}},
       true},
  };
  // Must exist before the first run: the first case proves that this file is not used although
  // WINDIR leads to it. Its content is no library, which is enough for a check of presence.
  std::ofstream(dir / "win" / "System32" / "aetpkss1.dll") << "not a library";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BridgeRunResult r =
        runBridgeProcess({.input = valid, .env = c.env, .workingDirectory = c.workingDirectory});
    EXPECT_EQ(r.exitStatus, 0);
    if (c.moduleFound) {
      // Only the module stage is ruled out, because what follows a module that is present but
      // cannot be loaded is not this test's concern.
      EXPECT_EQ(r.out.find("\"stage\":\"module\""), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, kModuleLine);
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace varlow::testing
