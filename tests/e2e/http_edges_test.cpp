// The real binary against the scripted server at the edges of the HTTP exchange: the body
// limit, gzip, redirects, time limits, broken answers, proxy settings, requests without a
// preflight, a preflight that fails and headers that must never reach the wire.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mtls_fixture.hpp"
#include "support/gzip.hpp"
#include "support/tls_server_process.hpp"

namespace varlow::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::size_t kBodyLimit = 20971520;
constexpr const char* kUserAgent = "VarlowA3Bridge-Pellix/0.4.0";
constexpr const char* kAccept =
    "application/xml,text/xml,application/soap+xml,application/json,*/*";

// What a JSON reader gets back for bytes the bridge wrote as text: every byte that does not
// start a valid UTF-8 sequence becomes one U+FFFD.
std::string asWrittenText(const std::string& bytes) {
  std::string out;
  const auto at = [&](std::size_t i) {
    return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u;
  };
  const auto cont = [](unsigned c, unsigned lo = 0x80, unsigned hi = 0xbf) {
    return c >= lo && c <= hi;
  };
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned b = at(i);
    std::size_t n = 0;
    if (b < 0x80) {
      n = 1;
    } else if (b >= 0xc2 && b <= 0xdf) {
      n = cont(at(i + 1)) ? 2 : 0;
    } else if (b >= 0xe0 && b <= 0xef) {
      const unsigned lo = b == 0xe0 ? 0xa0 : 0x80, hi = b == 0xed ? 0x9f : 0xbf;
      n = cont(at(i + 1), lo, hi) && cont(at(i + 2)) ? 3 : 0;
    } else if (b >= 0xf0 && b <= 0xf4) {
      const unsigned lo = b == 0xf0 ? 0x90 : 0x80, hi = b == 0xf4 ? 0x8f : 0xbf;
      n = cont(at(i + 1), lo, hi) && cont(at(i + 2)) && cont(at(i + 3)) ? 4 : 0;
    }
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

// Standard Base64 with padding, as body_base64 carries a body.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A failure carries its stage, error and code, how much of the request went out on a
// "fiscal_uncertain" one (`sent`), the key flag where the key was proven, nothing else.
void expectFailureOnly(const nlohmann::json& response, bool matchedKey, const std::string& code,
                       const std::string& sent = "") {
  std::vector<std::string> keys;
  for (const auto& [key, value] : response.items()) keys.push_back(key);
  std::vector<std::string> expected = {"ok", "stage", "error", "code"};
  if (!sent.empty()) expected.push_back("request_sent");
  if (matchedKey) expected.push_back("matched_private_key");
  EXPECT_THAT(keys, ::testing::UnorderedElementsAreArray(expected)) << response.dump();
  EXPECT_EQ(response.value("ok", true), false);
  EXPECT_EQ(response.value("code", ""), code);
  EXPECT_EQ(response.value("request_sent", ""), sent);
  if (matchedKey) {
    EXPECT_EQ(response.value("matched_private_key", false), true);
  }
}

// The body, without printing 20 MB when it differs.
void expectBody(const nlohmann::json& response, const std::string& body) {
  const std::string got = response.value("body", std::string());
  if (body.size() > 4096) {
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body) << "the bodies differ";
  } else {
    EXPECT_EQ(got, body);
  }
}

std::string expectedHead(const std::string& method, const std::string& address,
                         const std::string& lines) {
  return method + " /ws HTTP/1.1\r\nHost: " + address + "\r\n" + lines +
         "Connection: close\r\n\r\n";
}

std::string defaultLines(bool gzip = true) {
  return std::string("User-Agent: ") + kUserAgent + "\r\nAccept: " + kAccept + "\r\n" +
         (gzip ? "Accept-Encoding: gzip\r\n" : "");
}

// A test run is one GET on one connection; how the server answers decides the Response.
TEST(HttpEdges, WhatTheProbeMakesOfTheAnswer) {
  const std::string address = "127.0.0.72";
  const std::string url = "https://" + address + "/ws";
  const std::string plain = std::string(2000, 'x') + "<retConsStatServ><cStat>107</cStat>";
  const std::string compressed = test::gzip(plain, Z_BEST_COMPRESSION);
  const std::string head100 = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  const std::string latin1 =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><retorno>Inscri\xE7\xE3o n\xE3o "
      "encontrada</retorno>";
  const std::map<std::string, std::optional<std::string>> proxies = {
      {"HTTPS_PROXY", "http://127.0.0.2:3128"},
      {"https_proxy", "http://127.0.0.2:3128"},
      {"HTTP_PROXY", "http://127.0.0.2:3128"},
      {"ALL_PROXY", "http://127.0.0.2:3128"},
      {"NO_PROXY", std::nullopt},
      {"no_proxy", std::nullopt}};

  struct Case {
    std::string name;
    // What the server answers: a raw response ("raw") or a built one (status, headers, body).
    std::string raw;
    int status = 200;
    std::vector<std::string> headers;
    std::string body;
    std::vector<std::string> moreServerArgs;
    std::map<std::string, std::string> operationHeaders;
    std::map<std::string, std::optional<std::string>> env;
    // Success: the status, the body as the caller reads it, headers that must be there with
    // these values and headers that must not be there.
    bool ok = true;
    std::string responseBody;
    std::string bodyBase64;  // "" = no body_base64 member
    std::map<std::string, std::string> responseHeaders;
    std::vector<std::string> absentHeaders;
    // Failure: the error and its code.
    Matcher<std::string> error = ::testing::_;
    std::string code;
  };
  const Matcher<std::string> readError = Not(StartsWith("Get \""));
  const std::vector<Case> cases = {
      {.name = "a body of exactly the limit comes back whole",
       .body = std::string(kBodyLimit, 'a'),
       .responseBody = std::string(kBodyLimit, 'a')},
      {.name = "one byte over the limit fails",
       .body = std::string(kBodyLimit + 1, 'a'),
       .ok = false,
       .error = ::testing::Eq("Resposta HTTP excede 20 MB"),
       .code = "response_too_large"},
      {.name = "gzip asked for by the transport is decoded",
       .headers = {"Content-Type: text/xml", "Content-Encoding: gzip"},
       .body = compressed,
       .responseBody = plain,
       .responseHeaders = {{"Content-Type", "text/xml"}},
       .absentHeaders = {"Content-Encoding", "Content-Length"}},
      {.name = "gzip asked for by the caller is handed on compressed",
       .headers = {"Content-Type: text/xml", "Content-Encoding: gzip"},
       .body = compressed,
       .operationHeaders = {{"Accept-Encoding", "gzip"}},
       .responseBody = asWrittenText(compressed),
       .bodyBase64 = base64(compressed),
       .responseHeaders = {{"Content-Encoding", "gzip"},
                           {"Content-Length", std::to_string(compressed.size())}}},
      {.name = "a corrupt gzip body fails the read",
       .headers = {"Content-Encoding: gzip"},
       .body = compressed.substr(0, 10) + "not deflate data at all" + compressed.substr(10),
       .ok = false,
       .error = readError,
       .code = "response_incomplete"},
      {.name = "a redirect is reported, never followed",
       .status = 302,
       .headers = {"Location: " + url + "/elsewhere"},
       .body = "moved",
       .responseBody = "moved",
       .responseHeaders = {{"Location", url + "/elsewhere"}}},
      {.name = "a redirect without Location is handed on",
       .status = 302,
       .body = "nowhere",
       .responseBody = "nowhere"},
      {.name = "a redirect to an unparsable Location fails",
       .status = 302,
       .headers = {"Location: https://" + address + "/%zz"},
       .ok = false,
       .error = StartsWith("Get \"" + url + "\": failed to parse Location header"),
       .code = "redirect_unusable"},
      {.name = "status 500 is an answer like any other",
       .status = 500,
       .body = "<erro>interno</erro>",
       .responseBody = "<erro>interno</erro>"},
      {.name = "a connection closed inside the body fails the read",
       .raw = head100 + std::string(100, 'b'),
       .moreServerArgs = {"--close-after", std::to_string(head100.size() + 10)},
       .ok = false,
       .error = readError,
       .code = "response_incomplete"},
      {.name = "a body in ISO-8859-1 also comes as its exact bytes",
       .headers = {"Content-Type: text/xml; charset=iso-8859-1"},
       .body = latin1,
       .responseBody = asWrittenText(latin1),
       .bodyBase64 = "PD94bWwgdmVyc2lvbj0iMS4wIiBlbmNvZGluZz0iSVNPLTg4NTktMSI/PjxyZXRvcm5vPkluc2Ny"
                     "aefjbyBu428gZW5jb250cmFkYTwvcmV0b3Jubz4="},
      {.name = "proxy settings are not consulted",
       .body = "direct",
       .env = proxies,
       .responseBody = "direct"},
  };

  // Each case in a function of its own: a failed assertion ends that case only.
  const auto check = [&](const Case& c) {
    MtlsSetup setup;
    TlsServerProcess server;
    // A second connection would be a followed redirect or a repeated request.
    std::vector<std::string> more = {"--connections", "2"};
    if (!c.raw.empty()) {
      more.insert(more.end(), {"--response", server.writeFile("answer.http", c.raw)});
    } else {
      more.insert(more.end(), {"--status", std::to_string(c.status), "--body",
                               server.writeFile("body", c.body)});
      for (const std::string& h : c.headers) more.insert(more.end(), {"--header", h});
    }
    more.insert(more.end(), c.moreServerArgs.begin(), c.moreServerArgs.end());
    ASSERT_TRUE(server.start(serverArgs(setup, address, more))) << server.output();

    const BridgeRunResult run =
        setup.run(setup.operation({.url = url, .headers = c.operationHeaders}), c.env);
    ASSERT_EQ(run.exitStatus, 0);
    const nlohmann::json response = parseResponse(run.out);
    if (c.ok) {
      ASSERT_EQ(response.value("ok", false), true) << run.out.substr(0, 2000);
      EXPECT_EQ(response.value("status_code", 0), c.status);
      expectBody(response, c.responseBody);
      EXPECT_EQ(response.value("body_base64", ""), c.bodyBase64);
      EXPECT_EQ(response.value("tls_version", ""), "0x303");
      EXPECT_EQ(response.value("matched_private_key", false), true);
      const nlohmann::json headers = response.value("headers", nlohmann::json::object());
      for (const auto& [key, value] : c.responseHeaders) {
        EXPECT_EQ(headers.value(key, "(absent)"), value) << key;
      }
      for (const std::string& key : c.absentHeaders) {
        EXPECT_FALSE(headers.contains(key)) << key;
      }
    } else {
      expectFailureOnly(response, /*matchedKey=*/true, c.code);
      EXPECT_EQ(response.value("stage", ""), "tls_probe");
      EXPECT_THAT(response.value("error", ""), c.error);
    }

    ASSERT_TRUE(server.waitForConnection(1)) << server.output();
    // The caller's own "Accept-Encoding: gzip" looks the same on the wire as the transport's.
    EXPECT_EQ(server.request(1), expectedHead("GET", address, defaultLines()));
    EXPECT_EQ(server.connectionsSeen(), 1);
    EXPECT_EQ(setup.shim().count("C_Login"), 1u) << setup.shim().text();
    EXPECT_EQ(setup.shim().count("C_Sign"), 2u) << setup.shim().text();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// The two time limits take eleven seconds each, so each has a test of its own.
nlohmann::json runAgainstASlowServer(const std::string& address, const std::string& delayOption) {
  MtlsSetup setup;
  TlsServerProcess server;
  EXPECT_TRUE(server.start(serverArgs(
      setup, address, {delayOption, "11000", "--body", server.writeFile("body", "late")})))
      << server.output();
  const auto start = std::chrono::steady_clock::now();
  const BridgeRunResult run =
      setup.run(setup.operation({.url = "https://" + address + "/ws", .timeoutSeconds = 10}));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.exitStatus, 0);
  // Not a shorter limit than asked for; that it did not wait longer shows in the failure.
  EXPECT_GE(took, std::chrono::seconds(10));
  return parseResponse(run.out);
}

TEST(HttpEdges, HeadersLaterThanTheTimeLimitFailTheRequest) {
  const nlohmann::json response = runAgainstASlowServer("127.0.0.73", "--delay-headers");
  expectFailureOnly(response, /*matchedKey=*/true, "deadline_exceeded");
  EXPECT_EQ(response.value("stage", ""), "tls_probe");
  EXPECT_THAT(response.value("error", ""), StartsWith("Get \"https://127.0.0.73/ws\": "));
  EXPECT_THAT(response.value("error", ""), HasSubstr("awaiting headers"));
}

TEST(HttpEdges, ABodyLaterThanTheTimeLimitFailsTheRead) {
  const nlohmann::json response = runAgainstASlowServer("127.0.0.74", "--delay-body");
  expectFailureOnly(response, /*matchedKey=*/true, "deadline_exceeded");
  EXPECT_EQ(response.value("stage", ""), "tls_probe");
  EXPECT_THAT(response.value("error", ""), Not(StartsWith("Get \"")));
  EXPECT_THAT(response.value("error", ""), HasSubstr("reading body"));
}

// A fiscal GET or HEAD goes out alone: no preflight, one connection, one handshake signature.
TEST(HttpEdges, AFiscalGetOrHeadHasNoPreflight) {
  const std::string address = "127.0.0.75";
  const std::string url = "https://" + address + "/ws";
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::string> server;
    std::string request;
    bool ok;
  };
  const std::vector<Case> cases = {
      // The answer announces 100 bytes and sends none: reading a body would fail.
      {"HEAD asks for no gzip and reads no body",
       "HEAD",
       {},
       expectedHead("HEAD", address, defaultLines(/*gzip=*/false)),
       true},
      {"a failing fiscal GET is uncertain",
       "GET",
       {"--close-after", "0"},
       expectedHead("GET", address, defaultLines()),
       false},
  };
  const auto check = [&](const Case& c) {
    MtlsSetup setup;
    TlsServerProcess server;
    std::vector<std::string> more = {
        "--connections", "2",      "--status",
        "200",           "--body", server.writeFile("body", std::string(100, 'h'))};
    more.insert(more.end(), c.server.begin(), c.server.end());
    ASSERT_TRUE(server.start(serverArgs(setup, address, more))) << server.output();

    const BridgeRunResult run =
        setup.run(setup.operation({.mode = "fiscal", .url = url, .method = c.method}));
    ASSERT_EQ(run.exitStatus, 0);
    const nlohmann::json response = parseResponse(run.out);
    if (c.ok) {
      ASSERT_EQ(response.value("ok", false), true) << run.out;
      EXPECT_EQ(response.value("status_code", 0), 200);
      EXPECT_FALSE(response.contains("body")) << run.out;
      EXPECT_EQ(response.value("headers", nlohmann::json::object()).value("Content-Length", ""),
                "100");
      EXPECT_EQ(response.value("matched_private_key", false), true);
    } else {
      // The whole GET went out, and the server closed without a word.
      expectFailureOnly(response, /*matchedKey=*/true, "response_incomplete", "whole");
      EXPECT_EQ(response.value("stage", ""), "fiscal_uncertain");
      EXPECT_THAT(response.value("error", ""), StartsWith("Get \"" + url + "\": "));
    }
    ASSERT_TRUE(server.waitForConnection(1)) << server.output();
    EXPECT_EQ(server.request(1), c.request);
    EXPECT_EQ(server.connectionsSeen(), 1);
    EXPECT_EQ(setup.shim().count("C_Login"), 1u) << setup.shim().text();
    EXPECT_EQ(setup.shim().count("C_Sign"), 2u) << setup.shim().text();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// A preflight that fails ends the run before the fiscal body leaves.
TEST(HttpEdges, AFailingPreflightKeepsTheBodyBack) {
  const std::string address = "127.0.0.76";
  const std::string url = "https://" + address + "/ws";
  const std::string body = "<consulta><chave>3524000000000000000055001</chave></consulta>";
  struct Case {
    std::string name;
    bool namesOnlyTheServerCa;  // else the server closes without an answer
    std::string request;        // the preflight as the server read it
    std::size_t signatures;
    std::string code;
  };
  const std::vector<Case> cases = {
      // The chain's issuers are not among the names asked for: the client sends no
      // certificate, and the server requires one.
      {"the handshake fails", true, "", 1, "client_certificate_withheld"},
      {"the connection closes without an answer", false,
       expectedHead("GET", address, defaultLines()), 2, "response_incomplete"},
  };
  const auto check = [&](const Case& c) {
    MtlsSetup setup;
    TlsServerProcess server;
    std::vector<std::string> more = {"--connections", "2"};
    if (c.namesOnlyTheServerCa) {
      more.insert(more.end(), {"--ca-names", setup.serverCa()});
    } else {
      more.insert(more.end(), {"--close-after", "0"});
    }
    ASSERT_TRUE(server.start(serverArgs(setup, address, more))) << server.output();

    const BridgeRunResult run = setup.run(setup.operation({.mode = "fiscal",
                                                           .url = url,
                                                           .method = "POST",
                                                           .body = body,
                                                           .contentType = "application/xml"}));
    ASSERT_EQ(run.exitStatus, 0);
    const nlohmann::json response = parseResponse(run.out);
    expectFailureOnly(response, /*matchedKey=*/false, c.code);
    EXPECT_EQ(response.value("stage", ""), "tls_preflight");
    EXPECT_THAT(response.value("error", ""), StartsWith("Get \"" + url + "\": "));

    ASSERT_TRUE(server.waitForConnection(1)) << server.output();
    EXPECT_EQ(server.request(1), c.request) << server.log(1);
    EXPECT_EQ(server.connectionsSeen(), 1);
    EXPECT_EQ(setup.shim().count("C_Login"), 1u) << setup.shim().text();
    EXPECT_EQ(setup.shim().count("C_Sign"), c.signatures) << setup.shim().text();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// A server that refuses a large fiscal body after reading its head and closes without reading
// the rest: its answer is the Response, and only without one does the failed write stand.
TEST(HttpEdges, ARefusalBeforeTheBodyWasReadIsTheAnswer) {
#ifdef _WIN32
  // A server that closes with the body unread resets the connection, and Windows (Wine too)
  // discards what a reset connection had received: the answer cannot be read there, and the
  // failed write stands.
  GTEST_SKIP() << "Windows drops the data a reset connection received";
#endif
  const std::string address = "127.0.0.80";
  const std::string url = "https://" + address + "/ws";
  // Far more than the socket buffers hold, so the server closes while the body is being written.
  const std::string body = "<lote>" + std::string(8 << 20, 'x') + "</lote>";
  struct Case {
    std::string name;
    std::string refusal;  // --refuse-body
    bool ok;
  };
  const std::vector<Case> cases = {
      {"the refusal is reported", "answer", true},
      {"no answer: the write's error", "close", false},
  };
  const auto check = [&](const Case& c) {
    MtlsSetup setup;
    TlsServerProcess server;
    ASSERT_TRUE(server.start(serverArgs(
        setup, address,
        {"--connections", "2", "--refuse-body", c.refusal, "--status", "413", "--header",
         "Content-Type: text/plain", "--body", server.writeFile("body", "lote grande demais")})))
        << server.output();

    const BridgeRunResult run = setup.run(setup.operation(
        {.mode = "fiscal", .url = url, .method = "POST", .body = body, .contentType = "text/xml"}));
    ASSERT_EQ(run.exitStatus, 0);
    const nlohmann::json response = parseResponse(run.out);
    if (c.ok) {
      ASSERT_EQ(response.value("ok", false), true) << run.out;
      EXPECT_EQ(response.value("status_code", 0), 413);
      EXPECT_EQ(response.value("body", ""), "lote grande demais");
      EXPECT_EQ(response.value("content_type", ""), "text/plain");
      EXPECT_EQ(response.value("matched_private_key", false), true);
    } else {
      // The head and a part of the body went out.
      expectFailureOnly(response, /*matchedKey=*/true, "connection_lost", "partial");
      EXPECT_EQ(response.value("stage", ""), "fiscal_uncertain");
      // The peer's close reaches the writer as a reset or a broken pipe, as timing has it.
      EXPECT_THAT(
          response.value("error", ""),
          ::testing::AnyOf(
              "Post \"" + url + "\": write tcp " + address + ":443: Broken pipe",
              "Post \"" + url + "\": write tcp " + address + ":443: Connection reset by peer"));
    }
    ASSERT_TRUE(server.waitForConnection(2)) << server.output();
    EXPECT_TRUE(server.logged(
        2, c.ok ? "body refused: answered" : "body refused: closed without an answer"))
        << server.log(2);
    // The server took the head and no more than a part of the body.
    EXPECT_LT(server.request(2).size(), body.size());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// Header rules that only the whole path shows: a NUL written as \u0000 in the input survives
// decoding and is refused before the POST connects; the rest shapes the POST's head.
TEST(HttpEdges, ExtraHeadersOfAFiscalPost) {
  const std::string address = "127.0.0.77";
  const std::string url = "https://" + address + "/ws";
  const std::string body = "<x/>";
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    std::string error;  // empty: the POST goes out as `request`
    std::string request;
  };
  const std::vector<Case> cases = {
      {"a NUL in a value fails before the POST connects",
       {{"X-Token", std::string("se\0cret", 7)}},
       "Post \"" + url + "\": net/http: invalid header field value for \"X-Token\"",
       ""},
      {"Trailer stays off the wire, accept replaces Accept, an empty user-agent removes it",
       {{"Trailer", "X-Never"}, {"accept", "text/plain"}, {"user-agent", ""}},
       "",
       expectedHead("POST", address,
                    "Content-Length: 4\r\nAccept: text/plain\r\nAccept-Encoding: gzip\r\n") +
           body},
  };
  const auto check = [&](const Case& c) {
    MtlsSetup setup;
    TlsServerProcess server;
    ASSERT_TRUE(server.start(serverArgs(setup, address, {"--connections", "2"})))
        << server.output();

    const BridgeRunResult run = setup.run(setup.operation(
        {.mode = "fiscal", .url = url, .method = "POST", .body = body, .headers = c.headers}));
    ASSERT_EQ(run.exitStatus, 0);
    const nlohmann::json response = parseResponse(run.out);
    // The preflight carries none of the operation's headers.
    ASSERT_TRUE(server.waitForConnection(1)) << server.output();
    EXPECT_EQ(server.request(1), expectedHead("GET", address, defaultLines()));
    if (c.error.empty()) {
      ASSERT_EQ(response.value("ok", false), true) << run.out;
      ASSERT_TRUE(server.waitForConnection(2)) << server.output();
      EXPECT_EQ(server.request(2), c.request);
      EXPECT_EQ(setup.shim().count("C_Sign"), 3u) << setup.shim().text();
    } else {
      expectFailureOnly(response, /*matchedKey=*/true, "request_header_invalid", "none");
      EXPECT_EQ(response.value("stage", ""), "fiscal_uncertain");
      EXPECT_EQ(response.value("error", ""), c.error);
      EXPECT_THAT(run.out, Not(HasSubstr("cret")));
      EXPECT_EQ(server.connectionsSeen(), 1);
      EXPECT_EQ(setup.shim().count("C_Sign"), 2u) << setup.shim().text();
    }
    EXPECT_EQ(setup.shim().count("C_Login"), 1u) << setup.shim().text();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

}  // namespace
}  // namespace varlow::testing
