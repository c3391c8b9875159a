// The real binary against TLS servers that are not ours: openssl s_server, gnutls-serv and
// nginx, each requiring the client certificate and verifying the token's chain against the
// client root. A test run and a fiscal POST against each, and what each server's own way of
// answering (HTTP/1.0 read to the close, chunked, gzip) gives in the Response.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mtls_fixture.hpp"
#include "support/server_process.hpp"

namespace varlow::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kEnvelope =
    "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>"
    "<retConsStatServ versao=\"4.00\"><cStat>107</cStat></retConsStatServ>"
    "</soap:Body></soap:Envelope>";
const std::string kRequestBody =
    "<consStatServ versao=\"4.00\"><tpAmb>2</tpAmb><cUF>35</cUF>"
    "<xServ>STATUS</xServ></consStatServ>";

OperationSpec testRun(const std::string& url) { return {.url = url}; }

OperationSpec fiscalPost(const std::string& url) {
  return {.mode = "fiscal",
          .url = url,
          .method = "POST",
          .body = kRequestBody,
          .contentType = "application/soap+xml; charset=utf-8",
          .soapAction = "urn:status"};
}

// Runs the bridge once; beside the Response, how often this run logged in and signed.
struct PeerRun {
  nlohmann::json response;
  std::string out;
  int exitStatus = -1;
  std::size_t logins = 0;
  std::size_t signatures = 0;
};

PeerRun runBridge(const MtlsSetup& setup, const OperationSpec& spec) {
  const std::size_t logins = setup.shim().count("C_Login");
  const std::size_t signatures = setup.shim().count("C_Sign");
  const BridgeRunResult run = setup.run(setup.operation(spec));
  return {parseResponse(run.out), run.out, run.exitStatus, setup.shim().count("C_Login") - logins,
          setup.shim().count("C_Sign") - signatures};
}

// What every successful run against a real peer gives: one TLS 1.2 exchange per request with
// the token's key, one login, and one signature for the proof plus one per handshake (two
// handshakes for a fiscal POST, its preflight's and its own).
void expectSuccess(const PeerRun& run, const OperationSpec& spec) {
  EXPECT_EQ(run.exitStatus, 0);
  ASSERT_EQ(run.response.value("ok", false), true) << run.out;
  EXPECT_EQ(run.response["tls_version"], "0x303");
  EXPECT_EQ(run.response["matched_private_key"], true);
  EXPECT_EQ(run.logins, 1u);
  EXPECT_EQ(run.signatures, spec.mode == "fiscal" ? 3u : 2u);
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Copies bytes both ways between each connection accepted on `address`:443 and a new
// connection to 127.0.0.1:`port`, one connection at a time, so that a server that can only
// listen on a port of every address is reached at an address of its own on port 443.
class TcpRelay {
 public:
  TcpRelay(const std::string& address, int port) : port_(port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(443);
    inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(listener_, 4) != 0) {
      ::close(listener_);
      throw std::runtime_error("relay cannot listen on " + address + ":443");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~TcpRelay() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in target{};
      target.sin_family = AF_INET;
      target.sin_port = htons(static_cast<std::uint16_t>(port_));
      inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
      if (::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
        ++connections_;
        pump(client, server);
      }
      ::close(server);
      ::close(client);
    }
  }

  // Until both sides have ended their streams (an end is passed on as a half close) or one
  // fails.
  void pump(int a, int b) {
    bool open[2] = {true, true};  // a -> b, b -> a
    const int from[2] = {a, b};
    const int to[2] = {b, a};
    while ((open[0] || open[1]) && !stop_) {
      pollfd p[2] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0},
                     {b, static_cast<short>(open[1] ? POLLIN : 0), 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!open[i] || p[i].revents == 0) continue;
        char buffer[16384];
        const ssize_t n = ::read(from[i], buffer, sizeof buffer);
        if (n < 0) return;
        if (n == 0) {
          ::shutdown(to[i], SHUT_WR);
          open[i] = false;
          continue;
        }
        for (ssize_t done = 0; done < n;) {
          const ssize_t w =
              ::send(to[i], buffer + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
          if (w <= 0) return;
          done += w;
        }
      }
    }
  }

  int port_;
  int listener_ = -1;
  std::atomic<bool> stop_ = false;
  std::atomic<int> connections_ = 0;
  std::thread thread_;
};

std::vector<std::string> sServer(const MtlsSetup& setup, const std::string& address,
                                 std::vector<std::string> mode) {
  std::vector<std::string> argv = {"openssl",
                                   "s_server",
                                   "-accept",
                                   address + ":443",
                                   "-cert",
                                   setup.serverCertificate(),
                                   "-key",
                                   setup.serverKey(),
                                   "-CAfile",
                                   setup.clientRoot(),
                                   "-Verify",
                                   "2",
                                   "-verify_return_error"};
  argv.insert(argv.end(), mode.begin(), mode.end());
  return argv;
}

// s_server -www answers a GET with its status page in HTTP/1.0, ended by closing the
// connection, and names the client certificate it verified in it.
TEST(RealPeers, OpensslStatusPageAnswersATestRun) {
  MtlsSetup setup;
  ServerProcess server(sServer(setup, "127.0.0.90", {"-www"}), "127.0.0.90", "443",
                       {.logFile = (setup.directory() / "s_server.log").string()});
  ASSERT_TRUE(server.ready()) << server.log();

  const OperationSpec spec = testRun("https://127.0.0.90/ws/NFeStatusServico4.asmx");
  const PeerRun run = runBridge(setup, spec);
  expectSuccess(run, spec);
  EXPECT_EQ(run.response["status_code"], 200);
  EXPECT_EQ(run.response["content_type"], "text/html");
  const std::string body = run.response.value("body", "");
  EXPECT_THAT(body, StartsWith("<HTML><BODY BGCOLOR=\"#ffffff\">"));
  EXPECT_THAT(body, HasSubstr("Protocol  : TLSv1.2"));
  EXPECT_THAT(body, HasSubstr("Verify return code: 0 (ok)"));
  EXPECT_THAT(body, HasSubstr("Client certificate"));
  EXPECT_THAT(body, HasSubstr("Subject: CN=Empresa E2E"));
  // Read to the close: the page arrives whole.
  EXPECT_THAT(body, EndsWith("-----END CERTIFICATE-----\n</pre></BODY></HTML>\r\n\r\n"));
  EXPECT_FALSE(run.response["headers"].contains("Content-Length")) << run.out;
}

// s_server's page modes answer nothing but a GET, so for the fiscal POST it relays its
// connections to its standard input and output and the test answers each request there;
// TLS, the client certificate and its verification stay s_server's.
TEST(RealPeers, OpensslRelayingStdioAnswersAFiscalPost) {
  MtlsSetup setup;
  ServerProcess server(sServer(setup, "127.0.0.91", {"-quiet"}), "127.0.0.91", "443",
                       {.pipes = true, .logFile = (setup.directory() / "s_server.log").string()});
  ASSERT_TRUE(server.ready()) << server.log();

  OperationSpec spec = fiscalPost("https://127.0.0.91/ws/NFeStatusServico4.asmx");
  spec.timeoutSeconds = 10;  // bounds the run when an answer below is never sent
  auto bridge = std::async(std::launch::async, [&] { return runBridge(setup, spec); });
  const bool preflight = server.waitForOutput([](const std::string& out) {
    return out.starts_with("GET /ws/NFeStatusServico4.asmx HTTP/1.1\r\n") &&
           out.find("\r\n\r\n") != std::string::npos;
  });
  EXPECT_TRUE(preflight) << server.output() << server.log();
  if (preflight) {
    server.send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nup");
  }
  const bool post = server.waitForOutput([](const std::string& out) {
    return out.find("POST /ws/NFeStatusServico4.asmx HTTP/1.1\r\n") != std::string::npos &&
           out.ends_with("\r\n\r\n" + kRequestBody);
  });
  EXPECT_TRUE(post) << server.output() << server.log();
  if (post) {
    server.send(
        "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8\r\n"
        "Content-Length: " +
        std::to_string(kEnvelope.size()) + "\r\n\r\n" + kEnvelope);
  }
  const PeerRun run = bridge.get();
  expectSuccess(run, spec);
  EXPECT_EQ(run.response["status_code"], 200);
  EXPECT_EQ(run.response["content_type"], "application/soap+xml; charset=utf-8");
  EXPECT_EQ(run.response["body"], kEnvelope);
}

// s_server renegotiates when told "r" on its standard input (not in -quiet mode, which reads
// no commands). The first request is answered with a second handshake; the second is refused with a
// no_renegotiation warning, which s_server answers with a fatal handshake_failure alert. The
// refusal is the bridge's, and the error says so, not the alert.
TEST(RealPeers, OpensslAskingTwiceToRenegotiateIsRefusedTheSecondTime) {
  MtlsSetup setup;
  // An address of its own, beyond those the setup's server certificate names.
  std::vector<std::string> argv = sServer(setup, "127.0.0.173", {"-state"});
  std::ranges::replace(argv, setup.serverCertificate(),
                       setup.otherServerCertificate("s_server.pem", "IP:127.0.0.173"));
  ServerProcess server(argv, "127.0.0.173", "443",
                       {.pipes = true, .logFile = (setup.directory() / "s_server.log").string()});
  ASSERT_TRUE(server.ready()) << server.log();

  const std::string url = "https://127.0.0.173/ws/NFeStatusServico4.asmx";
  const OperationSpec spec = {.mode = "fiscal", .url = url, .method = "GET", .timeoutSeconds = 10};
  auto bridge = std::async(std::launch::async, [&] { return runBridge(setup, spec); });
  const bool request = server.waitForOutput([](const std::string& out) {
    return out.find("GET /ws/NFeStatusServico4.asmx HTTP/1.1\r\n") != std::string::npos &&
           out.find("\r\n\r\n") != std::string::npos;
  });
  EXPECT_TRUE(request) << server.output() << server.log();
  if (request) {
    server.send("r\n");
    // -state logs the handshake's steps to standard error: its second Finished ends the
    // renegotiation (one without a certificate request: s_server asks for the client's once
    // per connection), and the next request can follow.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const std::string finished = "SSL_accept:SSLv3/TLS write finished";
    const auto renegotiated = [&] {
      const std::string log = server.log();
      const std::size_t first = log.find(finished);
      return first != std::string::npos &&
             log.find(finished, first + finished.size()) != std::string::npos;
    };
    while (!renegotiated() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(renegotiated()) << server.log();
    server.send("r\n");
  }
  const PeerRun run = bridge.get();
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "{\"ok\":false,\"stage\":\"fiscal_uncertain\",\"error\":\"Get \\\"" + url +
                         "\\\": tls: read from 127.0.0.173:443: the server asked to renegotiate a "
                         "second time\",\"code\":\"renegotiation_refused\",\"request_sent\":"
                         "\"whole\",\"matched_private_key\":true}\n");
  EXPECT_EQ(run.signatures, 2u);
  EXPECT_THAT(server.log(), HasSubstr("no renegotiation")) << "the server heard our refusal";
}

// gnutls-serv listens on a port of every address: it takes one no other test uses and is
// reached through a relay on an address of its own at port 443, with TLS end to end. Its
// --http page answers a GET in HTTP/1.0 read to the close; any other method gets an HTML page
// with no status line, which the fiscal POST must report as an uncertain outcome.
TEST(RealPeers, GnutlsServAnswersATestRunButNoPost) {
  MtlsSetup setup;
  ServerProcess server({"gnutls-serv", "--http", "--require-client-cert", "--x509cafile",
                        setup.clientRoot(), "--x509certfile", setup.serverCertificate(),
                        "--x509keyfile", setup.serverKey(), "--port", "18445"},
                       "127.0.0.1", "18445",
                       {.logFile = (setup.directory() / "gnutls-serv.log").string()});
  ASSERT_TRUE(server.ready()) << server.log();
  TcpRelay relay("127.0.0.92", 18445);

  const OperationSpec get = testRun("https://127.0.0.92/ws/NFeStatusServico4.asmx");
  const PeerRun test_run = runBridge(setup, get);
  expectSuccess(test_run, get);
  EXPECT_EQ(test_run.response["status_code"], 200);
  EXPECT_EQ(test_run.response["content_type"], "text/html");
  const std::string body = test_run.response.value("body", "");
  EXPECT_THAT(body, StartsWith("\n<HTML><BODY>"));
  EXPECT_THAT(body, HasSubstr("Protocol version:</TD><TD>TLS1.2"));
  // The chain it verified, leaf and issuing certificate, and the request head it read.
  EXPECT_THAT(body, HasSubstr("Subject: CN=Empresa E2E\n"));
  EXPECT_THAT(body, HasSubstr("Subject: CN=Client Issuing,O=Varlow E2E\n"));
  EXPECT_THAT(body, HasSubstr("Your HTTP header was:<PRE>Host: 127.0.0.92\r\n"));
  EXPECT_THAT(body, EndsWith("</BODY></HTML>\n\n"));

  const OperationSpec post = fiscalPost("https://127.0.0.92/ws/NFeStatusServico4.asmx");
  const PeerRun fiscal = runBridge(setup, post);
  EXPECT_EQ(fiscal.response.value("ok", true), false) << fiscal.out;
  EXPECT_EQ(fiscal.response["stage"], "fiscal_uncertain") << fiscal.out;
  EXPECT_EQ(fiscal.response["error"],
            "Post \"https://127.0.0.92/ws/NFeStatusServico4.asmx\": malformed HTTP version "
            "\"<!DOCTYPE\"");
  EXPECT_EQ(fiscal.response["matched_private_key"], true);
  EXPECT_EQ(fiscal.logins, 1u);
  EXPECT_EQ(fiscal.signatures, 3u);
  // One connection for the test run, two for the fiscal POST.
  EXPECT_EQ(relay.connections(), 3);
}

// nginx with a generated configuration in the setup's folder, one process that does not drop
// privileges (master_process off), so no worker user needs to read the folder.
class Nginx {
 public:
  Nginx(const MtlsSetup& setup, const std::string& address)
      : dir_(setup.directory() / "nginx"),
        process_({"nginx", "-p", dir_.string(), "-c", writeConfig(setup, address)}, address, "443",
                 {.logFile = (dir_ / "stderr.log").string()}) {}

  bool ready() const { return process_.ready(); }
  std::string log() const { return process_.log(); }
  const fs::path& root() const { return dir_; }

 private:
  std::string writeConfig(const MtlsSetup& setup, const std::string& address) const {
    const std::string d = dir_.string();
    const std::string config =
        "master_process off;\n"
        "daemon off;\n"
        "pid " +
        d +
        "/nginx.pid;\n"
        "error_log stderr;\n"
        "events { worker_connections 16; }\n"
        "http {\n"
        "  access_log off;\n"
        "  client_body_temp_path " +
        d + "/body; proxy_temp_path " + d +
        "/proxy;\n"
        "  fastcgi_temp_path " +
        d + "/fastcgi; uwsgi_temp_path " + d +
        "/uwsgi;\n"
        "  scgi_temp_path " +
        d +
        "/scgi;\n"
        "  types { text/xml xml; }\n"
        "  server {\n"
        "    listen " +
        address +
        ":443 ssl;\n"
        "    ssl_certificate " +
        setup.serverCertificate() +
        ";\n"
        "    ssl_certificate_key " +
        setup.serverKey() +
        ";\n"
        "    ssl_verify_client on;\n"
        "    ssl_client_certificate " +
        setup.clientRoot() +
        ";\n"
        "    ssl_verify_depth 2;\n"
        "    ssl_protocols TLSv1.2;\n"
        "    root " +
        d +
        "/www;\n"
        "    location = /ws/NFeStatusServico4.asmx {\n"
        "      default_type application/soap+xml;\n"
        "      return 200 '" +
        kEnvelope +
        "';\n"
        "    }\n"
        // A static file answers a POST with 405; turned into a 200 with the file itself.
        "    location /gz/ {\n"
        "      gzip on; gzip_types text/xml application/soap+xml; gzip_min_length 0;\n"
        "      error_page 405 =200 $uri;\n"
        "    }\n"
        "  }\n"
        "}\n";
    writeFile(dir_ / "nginx.conf", config);
    return (dir_ / "nginx.conf").string();
  }

  fs::path dir_;
  ServerProcess process_;
};

// nginx answers with Content-Length from `return`, and chunked and gzip-compressed from a static
// file: the Response carries the file as it is on disk, without the compression's headers.
TEST(RealPeers, NginxAnswersTestRunsAndFiscalPosts) {
  MtlsSetup setup;
  std::string big_xml =
      "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\">"
      "<soap:Body><retConsSitNFe versao=\"4.00\">";
  for (int i = 0; i < 200; ++i) big_xml += "<evento n=\"" + std::to_string(i) + "\">ok</evento>";
  big_xml += "</retConsSitNFe></soap:Body></soap:Envelope>";
  Nginx nginx(setup, "127.0.0.93");
  writeFile(nginx.root() / "www/gz/retorno.xml", big_xml);
  ASSERT_TRUE(nginx.ready()) << nginx.log();

  struct Case {
    const char* name;
    OperationSpec spec;
    std::string body;
    std::string contentType;
    bool gzip;
  };
  const std::string ws = "https://127.0.0.93/ws/NFeStatusServico4.asmx";
  const std::string file = "https://127.0.0.93/gz/retorno.xml";
  const Case cases[] = {
      {"test run, return 200", testRun(ws), kEnvelope, "application/soap+xml", false},
      {"fiscal POST, return 200", fiscalPost(ws), kEnvelope, "application/soap+xml", false},
      {"test run, gzip static file", testRun(file), big_xml, "text/xml", true},
      {"fiscal POST, gzip static file", fiscalPost(file), big_xml, "text/xml", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PeerRun run = runBridge(setup, c.spec);
    expectSuccess(run, c.spec);
    EXPECT_EQ(run.response["status_code"], 200);
    EXPECT_EQ(run.response["content_type"], c.contentType);
    EXPECT_EQ(run.response["body"], c.body);
    const nlohmann::json& headers = run.response["headers"];
    EXPECT_THAT(headers.value("Server", ""), StartsWith("nginx/")) << run.out;
    if (c.gzip) {
      // nginx weakens the file's ETag when it compresses the answer.
      EXPECT_THAT(headers.value("Etag", ""), StartsWith("W/\"")) << run.out;
      EXPECT_FALSE(headers.contains("Content-Encoding")) << run.out;
      EXPECT_FALSE(headers.contains("Content-Length")) << run.out;
    } else {
      EXPECT_EQ(headers.value("Content-Length", ""), std::to_string(c.body.size()));
    }
  }
}

// s_server asking for a client certificate under an authority that issued none of ours, and
// carrying on without one, relaying its connections to the test: the test run's answer comes
// with client_certificate "withheld", the fiscal POST stops at its preflight, and s_server sees
// each connection end with our close_notify ("DONE", where a connection cut without one shows
// "ERROR" and "unexpected eof while reading", as the readiness probe's does).
TEST(RealPeers, OpensslAskingOtherAuthoritiesGetsNoCertificateAndAGoodbye) {
  MtlsSetup setup;
  const std::string address = "127.0.0.117";
  const std::string cert = setup.otherServerCertificate("s-server-other.pem", "IP:" + address);
  ServerProcess server({"openssl", "s_server", "-accept", address + ":443", "-cert", cert, "-key",
                        setup.serverKey(), "-CAfile", setup.serverCa(), "-verify", "1"},
                       address, "443",
                       {.pipes = true, .logFile = (setup.directory() / "s_server.log").string()});
  ASSERT_TRUE(server.ready()) << server.log();

  const std::string url = "https://" + address + "/ws/NFeStatusServico4.asmx";
  std::size_t gets = 0;
  const auto answerTheGet = [&] {
    ++gets;
    const bool asked = server.waitForOutput([&](const std::string& out) {
      std::size_t seen = 0;
      for (std::size_t at = out.find("GET /ws/NFeStatusServico4.asmx HTTP/1.1\r\n");
           at != std::string::npos; at = out.find("GET /ws/", at + 1)) {
        ++seen;
      }
      return seen == gets && out.ends_with("Connection: close\r\n\r\n");
    });
    EXPECT_TRUE(asked) << server.output() << server.log();
    if (asked)
      server.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nup");
    return asked;
  };
  const auto saidGoodbye = [&](std::size_t times) {
    return server.waitForOutput([&](const std::string& out) {
      std::size_t seen = 0;
      for (std::size_t at = out.find("\nDONE\n"); at != std::string::npos;
           at = out.find("\nDONE\n", at + 1)) {
        ++seen;
      }
      return seen == times;
    });
  };

  OperationSpec spec = testRun(url);
  spec.timeoutSeconds = 10;  // bounds the run when the answer is never sent
  auto probe = std::async(std::launch::async, [&] { return runBridge(setup, spec); });
  answerTheGet();
  const PeerRun run = probe.get();
  EXPECT_EQ(run.response.value("ok", false), true) << run.out;
  EXPECT_EQ(run.response.value("body", ""), "up") << run.out;
  EXPECT_EQ(run.response.value("client_certificate", ""), "withheld") << run.out;
  EXPECT_EQ(run.signatures, 1u);
  EXPECT_TRUE(saidGoodbye(1)) << server.output() << server.log();

  OperationSpec post = fiscalPost(url);
  post.timeoutSeconds = 10;
  auto fiscal = std::async(std::launch::async, [&] { return runBridge(setup, post); });
  answerTheGet();
  const PeerRun refused = fiscal.get();
  EXPECT_EQ(
      refused.out,
      "{\"ok\":false,\"stage\":\"tls_preflight\",\"error\":\"Certificado do cliente nao "
      "enviado ao servidor; nenhum XML enviado\",\"code\":\"client_certificate_withheld\"}\n");
  EXPECT_TRUE(saidGoodbye(2)) << server.output() << server.log();
  EXPECT_THAT(server.output(), ::testing::Not(HasSubstr("POST ")));
}

}  // namespace
}  // namespace varlow::testing
