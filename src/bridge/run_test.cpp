/*
 * Drives executeRun, safeErr and emitResponse with a sink that collects the output in memory, so
 * the tests can compare the exact bytes a caller would read. Stage lambdas stand in for the real
 * steps: they register clean-up, set a Response or throw, and record through captured variables
 * which steps ran and in what order. No token, network or standard output is involved.
 */
#include "bridge/run.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace varlow {
namespace {

class StringSink : public ByteSink {
 public:
  // Appends, so output that comes in several pieces, or a second line printed by mistake, shows up
  // in the comparison.
  void write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

constexpr std::string_view kInternalLine =
    "{\"ok\":false,\"stage\":\"internal\",\"error\":\"Falha interna inesperada no transportador "
    "PKCS11\"}\n";

TEST(ExecuteRun, CleanupRunsLastFirstAndTheOutcomeIsPrintedOnce) {
  std::vector<std::string> order;
  StringSink out;
  executeRun(
      [&](Response& response, CleanupStack& cleanup) {
        cleanup.push([&] { order.push_back("deadline"); });
        cleanup.push([&] { order.push_back("wipePIN"); });
        cleanup.push([&] { order.push_back("close client"); });
        response = failureResponse(stage::kPin, message::kPinInvalid);
      },
      out);
  // Comparing the whole list also catches a step that runs twice or not at all.
  EXPECT_EQ(order, (std::vector<std::string>{"close client", "wipePIN", "deadline"}));
  EXPECT_EQ(out.text,
            "{\"ok\":false,\"stage\":\"pin\",\"error\":\"PIN invalido; nao foi enviada tentativa "
            "ao token\"}\n");
}

TEST(ExecuteRun, FaultsAnywhereBecomeTheInternalResponse) {
  struct Case {
    const char* name;
    bool throwInStage;
    bool throwInCleanup;
    bool setOutcome;
  };
  // The last row throws nothing: a Response left as it started counts as a fault too.
  const Case kCases[] = {
      {"stage throws after registering clean-up", true, false, false},
      {"clean-up throws after a success", false, true, true},
      {"both throw", true, true, true},
      {"stage returns without an outcome", false, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bool later_step_ran = false;
    bool earlier_step_ran = false;
    StringSink out;
    executeRun(
        [&](Response& response, CleanupStack& cleanup) {
          cleanup.push([&] { earlier_step_ran = true; });
          // Registered between the two recording steps, so unwinding meets it second;
          // earlier_step_ran turns true only if unwinding goes on past the throw.
          cleanup.push([&] {
            if (c.throwInCleanup) throw std::runtime_error("closing the client failed");
          });
          cleanup.push([&] { later_step_ran = true; });
          if (c.setOutcome) {
            response = successResponse();
            response.StatusCode = 200;
            response.MatchedPrivateKey = true;
          }
          // Thrown after the outcome is set, so in "both throw" a finished success with status 200
          // must be discarded whole.
          if (c.throwInStage) throw std::logic_error("unexpected");
        },
        out);
    EXPECT_EQ(out.text, kInternalLine);
    // A fault never skips the release of what was acquired.
    EXPECT_TRUE(later_step_ran);
    EXPECT_TRUE(earlier_step_ran);
  }
}

TEST(SafeErr, CutsAtSixHundredBytes) {
  EXPECT_EQ(safeErr(std::nullopt), "");
  EXPECT_EQ(safeErr(Error{std::string(600, 'a'), std::nullopt}), std::string(600, 'a'));
  EXPECT_EQ(safeErr(Error{std::string(601, 'a'), std::nullopt}), std::string(600, 'a'));

  // A two-byte character on bytes 600 and 601 is cut after its first byte, which the encoder
  // prints as one U+FFFD at the end of "error".
  std::string text = std::string(599, 'a') + "\xC3\xA9";
  Response r = failureResponse(stage::kCertificates, safeErr(Error{text, std::nullopt}));
  StringSink out;
  emitResponse(r, out);
  // The limit counts bytes before encoding: 599 letters plus the three bytes of U+FFFD print as
  // 602.
  EXPECT_EQ(out.text, "{\"ok\":false,\"stage\":\"certificates\",\"error\":\"" +
                          std::string(599, 'a') + "\xEF\xBF\xBD\"}\n");
}

}  // namespace
}  // namespace varlow
