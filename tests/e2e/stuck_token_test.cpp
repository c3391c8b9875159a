// The real binary with a token that stops answering inside a handshake signature (the test
// module holds C_Sign for a minute): the run answers once the request's limit and the
// signature's own 25 seconds have both passed, as a request that ran out of time, and ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "mtls_fixture.hpp"
#include "support/tls_server_process.hpp"

namespace varlow::testing {
namespace {

using ::testing::UnorderedElementsAreArray;

TEST(StuckToken, AHandshakeSignatureThatNeverReturnsEndsTheRunAsATimedOutRequest) {
  struct Case {
    std::string address;
    OperationSpec operation;
    std::string stage;
    std::string error;
    bool matchedKey;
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    MtlsSetup setup;
    std::ofstream(setup.shim().config, std::ios::app) << "delay C_Sign 2 60s\n";
    TlsServerProcess server;
    ASSERT_TRUE(server.start({"--listen", c.address + ":443", "--cert", setup.serverCertificate(),
                              "--key", setup.serverKey(), "--verify", "require", "--client-ca",
                              setup.clientRoot(), "--max-version", "1.2", "--connections", "2"}))
        << server.output();

    const auto start = std::chrono::steady_clock::now();
    const BridgeRunResult run = setup.run(setup.operation(c.operation));
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(run.exitStatus, 0);
    ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    EXPECT_TRUE(run.out.ends_with("\n")) << run.out;
    const nlohmann::json response = parseResponse(run.out);
    std::vector<std::string> keys;
    for (const auto& [key, value] : response.items()) keys.push_back(key);
    std::vector<std::string> expected = {"ok", "stage", "error"};
    if (c.matchedKey) expected.push_back("matched_private_key");
    EXPECT_THAT(keys, UnorderedElementsAreArray(expected)) << run.out;
    EXPECT_EQ(response.value("ok", true), false);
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
