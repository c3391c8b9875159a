// The real binary with a token that stops answering (the test module holds one call for a
// minute): the run answers by the limit of the step that made the call, with the Response that
// step gives when it runs out of time, and ends without waiting for the call. Inside a handshake
// signature that is once the request's limit and the signature's own 25 seconds have both
// passed; for the calls that open the token, log in and search, the run deadline; for the
// clean-up after the outcome is decided, a short grace, and the line is the decided outcome.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mtls_fixture.hpp"
#include "support/tls_server_process.hpp"

namespace varlow::testing {
namespace {

using std::chrono::seconds;
using ::testing::UnorderedElementsAreArray;

struct StuckCall {
  std::string function;
  int call;  // the Nth call of the function is the one that never returns
  // The whole Response; empty for the answer of a fiscal POST the server accepted (ok, status
  // 200), after its preflight.
  std::string response;
  seconds notBefore, before;  // the time to the line, from the start of the process
  std::size_t bodyBytes = 0;  // the accepted POST's answer, when not the server's own
};

const std::string kDeadline = "context deadline exceeded";
// The rest of the line: the token, not the network, ran out of time.
const std::string kTimedOut = R"(","code":"token_timeout"})";

// One row's run: its token and servers, its Operation, and the line with the time it took.
struct StuckRun {
  std::unique_ptr<MtlsSetup> setup = std::make_unique<MtlsSetup>();
  TlsServerProcess server;
  std::string input;
  std::future<std::pair<BridgeRunResult, std::chrono::steady_clock::duration>> run;
};

// Starts the bridge of every row at once, each timed from its own start. The servers are all
// started before, so none of them holds a bridge's pipe open.
void startRuns(std::vector<StuckRun>& rows) {
  for (StuckRun& row : rows) {
    row.run = std::async(std::launch::async, [&row] {
      const auto start = std::chrono::steady_clock::now();
      BridgeRunResult run = row.setup->run(row.input);
      return std::pair(std::move(run), std::chrono::steady_clock::now() - start);
    });
  }
}

// With timeout_seconds 10 the run deadline is 45 s; the call is held for 60 s. The rows wait on
// the clock, not the processor, so they run side by side.
TEST(StuckModuleCall, TheLineComesByTheStepsLimitNotWhenTheCallReturns) {
  const std::vector<StuckCall> calls = {
      {"C_Initialize", 1, R"({"ok":false,"stage":"open_module","error":")" + kDeadline + kTimedOut,
       seconds(44), seconds(52)},
      {"C_OpenSession", 1,
       R"({"ok":false,"stage":"certificates","error":")" + kDeadline + kTimedOut, seconds(44),
       seconds(52)},
      {"C_Login", 1, R"({"ok":false,"stage":"certificates","error":")" + kDeadline + kTimedOut,
       seconds(44), seconds(52)},
      {"C_GetAttributeValue", 1,
       R"({"ok":false,"stage":"certificates","error":")" + kDeadline + kTimedOut, seconds(44),
       seconds(52)},
      // The key search; the first search listed the certificates.
      {"C_FindObjects", 2,
       R"({"ok":false,"stage":"private_key","error":"busca de chaves privadas: )" + kDeadline +
           kTimedOut,
       seconds(44), seconds(52)},
      // The proof: the later of the run deadline and the signature's 25 s.
      {"C_Sign", 1,
       R"({"ok":false,"stage":"private_key","error":"assinatura local da chave )"
       R"(candidata falhou: )" +
           kDeadline + kTimedOut,
       seconds(44), seconds(52)},
      // After the server accepted the fiscal POST: its answer, within the clean-up's grace.
      {"C_Finalize", 1, "", seconds(4), seconds(12)},
      // An answer too large to keep a second copy of its line: written when the grace ends.
      {"C_Finalize", 1, "", seconds(4), seconds(12), 3u << 20},
  };

  std::vector<StuckRun> rows(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const StuckCall& c = calls[i];
    MtlsSetup& setup = *rows[i].setup;
    std::ofstream(setup.shim().config, std::ios::app)
        << "delay " << c.function << " " << c.call << " 60s\n";
    OperationSpec operation{.url = "https://127.0.0.123/ws", .timeoutSeconds = 10};
    if (c.response.empty()) {
      // Only the accepted POSTs reach a server; the other rows end before the network.
      const std::string served = c.bodyBytes ? "127.0.0.125" : "127.0.0.122";
      std::vector<std::string> args = {
          "--listen",      served + ":443",
          "--cert",        setup.otherServerCertificate("stuck.pem", "IP:" + served),
          "--key",         setup.serverKey(),
          "--verify",      "require",
          "--client-ca",   setup.clientRoot(),
          "--max-version", "1.2",
          "--connections", "2",
          "--status",      "200"};
      if (c.bodyBytes) {
        const std::string body = (setup.directory() / "answer.xml").generic_string();
        std::ofstream(body, std::ios::binary) << std::string(c.bodyBytes, 'a');
        args.insert(args.end(), {"--body", body});
      }
      ASSERT_TRUE(rows[i].server.start(args)) << rows[i].server.output();
      operation = {.mode = "fiscal",
                   .url = "https://" + served + "/ws",
                   .method = "POST",
                   .body = "<a/>",
                   .contentType = "text/xml",
                   .timeoutSeconds = 10};
    }
    rows[i].input = setup.operation(operation);
  }
  startRuns(rows);

  for (std::size_t i = 0; i < calls.size(); ++i) {
    const StuckCall& c = calls[i];
    SCOPED_TRACE(c.function + " " + std::to_string(c.call));
    const auto [run, took] = rows[i].run.get();
    EXPECT_EQ(run.exitStatus, 0);
    ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    if (c.response.empty()) {
      const nlohmann::json response = parseResponse(run.out);
      EXPECT_EQ(response.value("ok", false), true) << run.out;
      EXPECT_EQ(response.value("status_code", 0), 200) << run.out;
      EXPECT_EQ(response.value("matched_private_key", false), true) << run.out;
      if (c.bodyBytes) {
        EXPECT_EQ(response.value("body", "").size(), c.bodyBytes);
      }
    } else {
      EXPECT_EQ(run.out, c.response + "\n");
    }
    EXPECT_GE(took, c.notBefore);
    EXPECT_LT(took, c.before);
    // The call began and never returned (the module logs a call when it returns).
    EXPECT_EQ(rows[i].setup->shim().count(c.function), static_cast<std::size_t>(c.call - 1))
        << rows[i].setup->shim().text();
  }
}

TEST(StuckToken, AHandshakeSignatureThatNeverReturnsEndsTheRunAsATimedOutRequest) {
  struct Case {
    std::string address;
    OperationSpec operation;
    std::string stage;
    std::string error;
    bool matchedKey;
    std::string sent = "";  // request_sent
  };
  const std::vector<Case> cases = {
      // C_Sign 1 proves the key; 2 signs the request's handshake.
      {"127.0.0.85",
       {.url = "https://127.0.0.85/ws", .timeoutSeconds = 10},
       "tls_probe",
       "Get \"https://127.0.0.85/ws\": context deadline exceeded",
       true},
      // A fiscal POST: 2 signs the preflight's handshake, so the POST is never sent.
      {"127.0.0.86",
       {.mode = "fiscal",
        .url = "https://127.0.0.86/ws",
        .method = "POST",
        .body = "<a/>",
        .contentType = "text/xml",
        .timeoutSeconds = 10},
       "tls_preflight",
       "Get \"https://127.0.0.86/ws\": context deadline exceeded",
       false},
      // A fiscal GET whose handshake never ends: not a byte of it went out.
      {"127.0.0.124",
       {.mode = "fiscal", .url = "https://127.0.0.124/ws", .method = "GET", .timeoutSeconds = 10},
       "fiscal_uncertain",
       "Get \"https://127.0.0.124/ws\": context deadline exceeded",
       true,
       "none"},
  };
  // The rows wait on the clock, not the processor, so they run side by side.
  std::vector<StuckRun> rows(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    MtlsSetup& setup = *rows[i].setup;
    std::ofstream(setup.shim().config, std::ios::app) << "delay C_Sign 2 60s\n";
    ASSERT_TRUE(
        rows[i].server.start({"--listen", c.address + ":443", "--cert",
                              setup.otherServerCertificate("stuck.pem", "IP:" + c.address), "--key",
                              setup.serverKey(), "--verify", "require", "--client-ca",
                              setup.clientRoot(), "--max-version", "1.2", "--connections", "2"}))
        << rows[i].server.output();
    rows[i].input = setup.operation(c.operation);
  }
  startRuns(rows);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.address);
    MtlsSetup& setup = *rows[i].setup;
    const auto [run, took] = rows[i].run.get();

    EXPECT_EQ(run.exitStatus, 0);
    ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    EXPECT_TRUE(run.out.ends_with("\n")) << run.out;
    const nlohmann::json response = parseResponse(run.out);
    std::vector<std::string> keys;
    for (const auto& [key, value] : response.items()) keys.push_back(key);
    std::vector<std::string> expected = {"ok", "stage", "error", "code"};
    if (!c.sent.empty()) expected.push_back("request_sent");
    if (c.matchedKey) expected.push_back("matched_private_key");
    EXPECT_THAT(keys, UnorderedElementsAreArray(expected)) << run.out;
    EXPECT_EQ(response.value("ok", true), false);
    // The token, not the network, is what ran out of time.
    EXPECT_EQ(response.value("code", ""), "token_timeout");
    EXPECT_EQ(response.value("request_sent", ""), c.sent);
    EXPECT_EQ(response.value("stage", ""), c.stage);
    EXPECT_EQ(response.value("error", ""), c.error);
    EXPECT_THAT(run.out, ::testing::Not(::testing::HasSubstr(setup.pin())));
    // The signature starts about a second in and has 25 seconds; the request's 10 are shorter.
    EXPECT_GE(took, std::chrono::seconds(25));
    EXPECT_LT(took, std::chrono::seconds(40));
    // The second signature began and never returned (the module logs a call when it returns);
    // the module was neither closed nor finalised under it.
    EXPECT_EQ(setup.shim().count("C_SignInit"), 2u) << setup.shim().text();
    EXPECT_EQ(setup.shim().count("C_Sign"), 1u) << setup.shim().text();
    EXPECT_EQ(setup.shim().count("C_CloseSession"), 0u) << setup.shim().text();
    EXPECT_EQ(setup.shim().count("C_Finalize"), 0u) << setup.shim().text();
  }
}

}  // namespace
}  // namespace varlow::testing
