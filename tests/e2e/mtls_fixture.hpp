#pragma once

// Runs of the real bridge binary against real servers: a SoftHSM2 token (behind the test
// module, whose call log counts the token calls) holding the client's key and its certificate
// under an intermediate and a root, and a server certificate for 127.0.0.70 to 127.0.0.99 from a
// server CA that the bridge trusts through SSL_CERT_FILE, the way a user's system trust store
// would. The files servers need are written into a temporary folder.
//
//   MtlsSetup setup;
//   TlsServerProcess server;
//   server.start({"--listen", "127.0.0.70:443", "--cert", setup.serverCertificate(), ...});
//   BridgeRunResult run = setup.run(setup.operation({.url = "https://127.0.0.70/ws"}));
//   nlohmann::json response = parseResponse(run.out);

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_process.hpp"
#include "pkcs11-shim/softhsm_fixture.hpp"
#include "support/test_os.hpp"
#include "support/test_pki.hpp"
#ifdef _WIN32
#include "support/windows_root_store.hpp"
#endif

namespace varlow::testing {

// What the caller writes to the bridge, as JSON; empty members are left out.
struct OperationSpec {
  std::string mode = "test";
  std::string url;
  std::string method;
  std::string body;
  std::string contentType;
  std::string soapAction;
  std::map<std::string, std::string> headers;
  int timeoutSeconds = 0;
};

// The Response line as JSON; a line that does not parse gives a JSON string holding it, so a
// failed expectation shows what was printed.
inline nlohmann::json parseResponse(const std::string& line) {
  auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  return parsed.is_discarded() ? nlohmann::json(line) : parsed;
}

class MtlsSetup {
 public:
  // `shimDirectives`, one a line, go to the test module.
  explicit MtlsSetup(std::string_view shimDirectives = "") {
    const testpki::Name root_name = {{"O", "Varlow E2E"}, {"CN", "Client Root"}};
    const testpki::Name intermediate_name = {{"O", "Varlow E2E"}, {"CN", "Client Issuing"}};
    // A name of its own per setup: on Windows the authority goes into the user's ROOT store,
    // which the tests running side by side share, and a namesake with another key would be
    // tried first.
    static int setups = 0;
    server_ca_name_ = {
        {"O", "Varlow E2E"},
        {"CN", "Server CA " + std::to_string(test::processId()) + "-" + std::to_string(++setups)}};
    const testpki::Name& server_ca_name = server_ca_name_;
    const int ca_usage = KU_KEY_CERT_SIGN | KU_CRL_SIGN;
    root_ = testpki::parse(testpki::makeCertificate({.subject = root_name,
                                                     .key = testpki::rsaKey(80, 2048),
                                                     .ca = true,
                                                     .keyUsage = ca_usage}));
    intermediate_ =
        testpki::parse(testpki::makeCertificate({.subject = intermediate_name,
                                                 .issuer = root_name,
                                                 .key = testpki::rsaKey(81, 2048),
                                                 .signingKey = testpki::rsaKey(80, 2048),
                                                 .ca = true,
                                                 .keyUsage = ca_usage,
                                                 .serial = 2}));
    const std::vector<std::uint8_t> leaf_der =
        testpki::makeCertificate({.subject = {{"CN", "Empresa E2E"}},
                                  .issuer = intermediate_name,
                                  .key = testpki::rsaKey(82, 2048),
                                  .signingKey = testpki::rsaKey(81, 2048),
                                  .ca = false,
                                  .serial = 3});
    leaf_ = testpki::parse(leaf_der);
    server_ca_ = testpki::parse(testpki::makeCertificate({.subject = server_ca_name,
                                                          .key = testpki::rsaKey(83, 2048),
                                                          .ca = true,
                                                          .keyUsage = ca_usage}));
    std::string addresses;
    for (int n = 70; n <= 99; ++n) {
      addresses += (addresses.empty() ? "" : ",") + std::string("IP:127.0.0.") + std::to_string(n);
    }
    server_ = testpki::parse(testpki::makeCertificate({.subject = {{"CN", "e2e server"}},
                                                       .issuer = server_ca_name,
                                                       .key = testpki::rsaKey(84, 2048),
                                                       .signingKey = testpki::rsaKey(83, 2048),
                                                       .ca = false,
                                                       .serial = 4,
                                                       .subjectAltName = addresses}));

    const test::Bytes id = {0x0e, 0x2e};
    token_.importCertificate(leaf_der, id, "leaf");
    token_.importCertificate(testpki::derOf(intermediate_.get()), std::nullopt, "intermediate");
    token_.importCertificate(testpki::derOf(root_.get()), std::nullopt, "root");
    token_.importPrivateKey(testpki::rsaKey(82, 2048), id, "leaf key");
    shim_ = token_.writeShimConfig(shimDirectives);

    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(leaf_der.data(), leaf_der.size(), digest);
    for (unsigned char b : digest) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", b);
      thumbprint_ += hex;
    }

    // The servers are Linux programs, also when the bridge is a Windows one under Wine.
    dir_ = test::makeSharedTempDir("varlow-mtls-servers");
    std::filesystem::create_directories(dir_ / "no-certificates");
#ifdef _WIN32
    // Windows trusts what its ROOT store holds, not files.
    server_ca_trust_.emplace(server_ca_.get());
#endif
    writePem("server.pem", {server_.get()});
    writePem("server-ca.pem", {server_ca_.get()});
    writePem("client-root.pem", {root_.get()});
    FILE* f = std::fopen(serverKey().c_str(), "w");
    PEM_write_PrivateKey(f, testpki::rsaKey(84, 2048), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }

  // PEM files for the servers: their certificate and key, the CA the bridge trusts for them,
  // and the client root they verify the bridge's chain against.
  std::string serverCertificate() const { return (dir_ / "server.pem").generic_string(); }
  std::string serverKey() const { return (dir_ / "server.key").generic_string(); }
  std::string serverCa() const { return (dir_ / "server-ca.pem").generic_string(); }
  std::string clientRoot() const { return (dir_ / "client-root.pem").generic_string(); }
  const std::filesystem::path& directory() const { return dir_; }

  // Another certificate for the servers' key (serverKey), with `subjectAltName`, issued by the
  // server CA the bridge trusts or, with `trusted` false, by an authority nobody trusts; written
  // to `name` with its issuer. Returns the file's path.
  std::string otherServerCertificate(const std::string& name, const std::string& subjectAltName,
                                     bool trusted = true,
                                     const std::string& commonName = "other e2e server") const {
    const testpki::Name stranger = {{"O", "Varlow E2E"}, {"CN", "Nobody's CA"}};
    X509Ptr issuer =
        testpki::parse(testpki::makeCertificate({.subject = trusted ? server_ca_name_ : stranger,
                                                 .key = testpki::rsaKey(trusted ? 83 : 85, 2048),
                                                 .ca = true,
                                                 .keyUsage = KU_KEY_CERT_SIGN | KU_CRL_SIGN}));
    X509Ptr certificate = testpki::parse(
        testpki::makeCertificate({.subject = {{"CN", commonName}},
                                  .issuer = trusted ? server_ca_name_ : stranger,
                                  .key = testpki::rsaKey(84, 2048),
                                  .signingKey = testpki::rsaKey(trusted ? 83 : 85, 2048),
                                  .ca = false,
                                  .serial = 5,
                                  .subjectAltName = subjectAltName}));
    writePem(name, {certificate.get(), issuer.get()});
    return (dir_ / name).generic_string();
  }

  // Runs the token report program with `args` and `input`, with the token and trust store the
  // bridge's runs get.
  BridgeRunResult inspect(std::vector<std::string> args, const std::string& input,
                          std::map<std::string, std::optional<std::string>> env = {}) const {
    BridgeRunOptions options = runOptions(input, std::move(env));
    options.program = VARLOW_REPORT_BINARY;
    options.args = std::move(args);
    return runBridgeProcess(options);
  }

  X509* leaf() const { return leaf_.get(); }
  X509* intermediate() const { return intermediate_.get(); }
  const std::string& thumbprint() const { return thumbprint_; }
  const std::string& pin() const { return token_.pin(); }
  const test::ShimFiles& shim() const { return shim_; }

  std::string operation(const OperationSpec& spec) const {
    nlohmann::json op = {{"mode", spec.mode},
                         {"url", spec.url},
                         {"pin", pin()},
                         {"certificate_thumbprint", thumbprint_}};
    if (!spec.method.empty()) op["method"] = spec.method;
    if (!spec.body.empty()) op["body"] = spec.body;
    if (!spec.contentType.empty()) op["content_type"] = spec.contentType;
    if (!spec.soapAction.empty()) op["soap_action"] = spec.soapAction;
    if (!spec.headers.empty()) op["headers"] = spec.headers;
    if (spec.timeoutSeconds != 0) op["timeout_seconds"] = spec.timeoutSeconds;
    return op.dump();
  }

  // Runs the bridge on `input` with the token and the trust store above; `env` adds to (or, with
  // nullopt, removes from) its environment.
  BridgeRunResult run(const std::string& input,
                      std::map<std::string, std::optional<std::string>> env = {}) const {
    return runBridgeProcess(runOptions(input, std::move(env)));
  }

  // What run() starts the bridge with; another program given these options (a caller that
  // starts the bridge itself) hands the same environment down. `env` as for run().
  BridgeRunOptions runOptions(const std::string& input,
                              std::map<std::string, std::optional<std::string>> env = {}) const {
    BridgeRunOptions options{.input = input};
    options.stderrPath = (dir_ / ("stderr-" + std::to_string(++runs_) + ".txt")).generic_string();
    options.env = {{"VARLOW_SHIM_CONFIG", shim_.config.string()},
                   {"SOFTHSM2_CONF", token_.softhsmConfig().string()},
                   {"VARLOW_A3_PKCS11_LIB", test::shimPath()},
                   {"SSL_CERT_FILE", serverCa()},
                   {"SSL_CERT_DIR", (dir_ / "no-certificates").string()}};
    for (auto& [name, value] : env) options.env[name] = value;
    return options;
  }

 private:
  void writePem(const std::string& name, std::initializer_list<X509*> certificates) const {
    FILE* f = std::fopen((dir_ / name).generic_string().c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + name);
    for (X509* c : certificates) PEM_write_X509(f, c);
    std::fclose(f);
  }

  testpki::Name server_ca_name_;
  mutable int runs_ = 0;
  // A PIN that cannot turn up by chance in a serial number or a time stamp, so that a test can
  // look for it in what the programs print.
  test::SoftHsmToken token_{test::SoftHsmToken::Options{.pin = "e2e-PIN-7731"}};
  test::ShimFiles shim_;
  X509Ptr root_, intermediate_, leaf_, server_ca_, server_;
  std::string thumbprint_;
  std::filesystem::path dir_;
  struct RemoveDir {
    const std::filesystem::path& dir;
    ~RemoveDir() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } remove_dir_{dir_};
#ifdef _WIN32
  std::optional<test::SystemStoreEntry> server_ca_trust_;
#endif
};

// The scripted server's arguments for a server on `address`:443 with the setup's server
// certificate, TLS 1.2 at most, that requires a client certificate under the client root; then
// `more`.
inline std::vector<std::string> serverArgs(const MtlsSetup& setup, const std::string& address,
                                           std::vector<std::string> more = {}) {
  std::vector<std::string> args = {
      "--listen",    address + ":443",   "--cert",        setup.serverCertificate(),
      "--key",       setup.serverKey(),  "--verify",      "require",
      "--client-ca", setup.clientRoot(), "--max-version", "1.2"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

}  // namespace varlow::testing
