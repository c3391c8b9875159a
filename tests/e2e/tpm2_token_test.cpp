// The real binary against a second real PKCS#11 module: tpm2-pkcs11 on a software TPM (swtpm,
// reached through tpm2-abrmd on a private D-Bus session bus), started by the test itself with
// tests/tpm2/tpm2-stack. The test module sits in front of it for the call log. Like SoftHSM2,
// tpm2-pkcs11 always shows one more token, not initialised, beside the real one.
//
// The stack is set up once for the suite: each token store is a folder of its own on the one
// TPM, so the stores below are separate modules' worth of tokens as the bridge sees them.

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mtls_fixture.hpp"
#include "support/test_os.hpp"
#include "support/tls_server_process.hpp"

namespace varlow::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTpm2Module = "/usr/lib/x86_64-linux-gnu/pkcs11/libtpm2_pkcs11.so";

// The processes and token stores of tests/tpm2/tpm2-stack in one folder; the destructor ends
// the processes. Setup failures throw with the script's own words.
class Tpm2Stack {
 public:
  Tpm2Stack() : dir_(test::makeTempDir("varlow-tpm2")) {
    if (!fs::exists(kTpm2Module)) {
      throw std::runtime_error(std::string(kTpm2Module) +
                               " is missing: scripts/bootstrap installs the tpm2-pkcs11 stack");
    }
    command({"start"});
    std::ifstream in(dir_ / "env");
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  ~Tpm2Stack() {
    try {
      command({"stop"});
    } catch (...) {
    }
    std::error_code ignored;
    if (!std::getenv("VARLOW_KEEP_TOKEN")) fs::remove_all(dir_, ignored);
  }
  Tpm2Stack(const Tpm2Stack&) = delete;
  Tpm2Stack& operator=(const Tpm2Stack&) = delete;

  // Runs the script with `args` after the command name's folder argument; throws with what it
  // printed when it fails.
  void command(std::vector<std::string> args) const {
    std::string line = "'" + std::string(VARLOW_SOURCE_DIR) + "/tests/tpm2/tpm2-stack' '" +
                       args.front() + "' '" + dir_.string() + "'";
    for (std::size_t i = 1; i < args.size(); ++i) line += " '" + args[i] + "'";
    const fs::path output = dir_ / "command.txt";
    line += " >'" + output.string() + "' 2>&1";
    if (std::system(line.c_str()) != 0) {
      std::ifstream in(output);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      throw std::runtime_error("tpm2-stack " + args.front() +
                               " failed (the software TPM stack: "
                               "swtpm, tpm2-abrmd, dbus, tpm2-pkcs11 and its tools, which "
                               "scripts/bootstrap installs): " +
                               text);
    }
  }

  const fs::path& directory() const { return dir_; }
  // The environment the module needs, for the token store `store`.
  std::map<std::string, std::optional<std::string>> moduleEnv(const std::string& store) const {
    std::map<std::string, std::optional<std::string>> env(env_.begin(), env_.end());
    env["TPM2_PKCS11_STORE"] = (dir_ / store).string();
    return env;
  }

 private:
  fs::path dir_;
  std::map<std::string, std::string> env_;
};

constexpr const char* kLabel = "varlow-tpm";
constexpr const char* kServer = "127.0.0.100";

class Tpm2Token : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      setup_ = new MtlsSetup;
      stack_ = new Tpm2Stack;
      const fs::path dir = stack_->directory();
      const std::string key = (dir / "leaf.key").string();
      const std::string cert = (dir / "leaf.pem").string();
      {
        FILE* f = std::fopen(key.c_str(), "w");
        PEM_write_PrivateKey(f, testpki::rsaKey(82, 2048), nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        f = std::fopen(cert.c_str(), "w");
        PEM_write_X509(f, setup_->leaf());
        std::fclose(f);
      }
      const std::string pin = setup_->pin();
      // "plain": the leaf's key as it usually is; "per-signature": the same key marked
      // CKA_ALWAYS_AUTHENTICATE; "empty": a store with no token of its own.
      for (const char* store : {"plain", "per-signature"}) {
        const bool always = std::string(store) == "per-signature";
        stack_->command({"store", store});
        stack_->command({"token", store, kLabel, pin, "12345678"});
        stack_->command(
            {"key", store, kLabel, "leaf", "01", pin, key, always ? "always-authenticate" : ""});
        stack_->command({"cert", store, kLabel, "leaf", cert});
      }
      stack_->command({"store", "empty"});
      std::remove(key.c_str());
      // The token holds no issuing certificate, so the server knows the intermediate itself.
      FILE* f = std::fopen((setup_->directory() / "client-chain.pem").string().c_str(), "w");
      PEM_write_X509(f, setup_->intermediate());
      std::fclose(f);
      std::ifstream root(setup_->clientRoot());
      std::ofstream((setup_->directory() / "client-chain.pem").string(), std::ios::app)
          << root.rdbuf();
    } catch (const std::exception& e) {
      setup_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
    delete setup_;
    setup_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(setup_error_, ""); }

  struct Run {
    nlohmann::json response;
    std::string out;
    test::ShimFiles shim;
  };
  // One bridge run on token store `store`, through the test module (a call log of its own).
  static Run run(const std::string& store, const OperationSpec& spec, const std::string& pin = "") {
    static int runs = 0;
    const fs::path dir = stack_->directory();
    const std::string name = "run" + std::to_string(++runs);
    test::ShimFiles shim{dir / (name + ".conf"), dir / (name + ".log")};
    std::ofstream(shim.config) << "target " << kTpm2Module << "\nlog " << shim.log.string() << "\n";
    nlohmann::json op = nlohmann::json::parse(setup_->operation(spec));
    if (!pin.empty()) op["pin"] = pin;
    auto env = stack_->moduleEnv(store);
    env["VARLOW_SHIM_CONFIG"] = shim.config.string();
    const BridgeRunResult result = setup_->run(op.dump(), env);
    return {parseResponse(result.out), result.out, shim};
  }

  static inline MtlsSetup* setup_ = nullptr;
  static inline Tpm2Stack* stack_ = nullptr;
  static inline std::string setup_error_;
};

// A "test" run and a fiscal POST against the scripted server, with the token's one login and
// its signatures: the proof's, then one per handshake.
TEST_F(Tpm2Token, TestRunAndFiscalPost) {
  TlsServerProcess server;
  const std::string server_cert = setup_->otherServerCertificate(
      "tpm2-server.pem", std::string("IP:") + kServer, /*trusted=*/true);
  ASSERT_TRUE(server.start({"--listen", std::string(kServer) + ":443", "--cert", server_cert,
                            "--key", setup_->serverKey(), "--verify", "require", "--client-ca",
                            (setup_->directory() / "client-chain.pem").string(), "--max-version",
                            "1.2", "--connections", "0", "--status", "200"}))
      << server.output();
  struct Case {
    const char* name;
    OperationSpec spec;
    std::size_t signs;
  };
  const std::string url = std::string("https://") + kServer + "/ws";
  const Case kCases[] = {
      {"test", {.url = url}, 2},
      {"fiscal POST",
       {.mode = "fiscal", .url = url, .method = "POST", .body = "<a/>", .contentType = "text/xml"},
       3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Run r = run("plain", c.spec);
    SCOPED_TRACE("call log:\n" + r.shim.text());
    EXPECT_EQ(r.response.value("ok", false), true) << r.out;
    EXPECT_EQ(r.response["status_code"], 200) << r.out;
    EXPECT_EQ(r.response["matched_private_key"], true) << r.out;
    EXPECT_EQ(r.shim.count("C_Login"), 1u);
    EXPECT_EQ(r.shim.count("C_Sign"), c.signs);
    EXPECT_EQ(r.shim.count("C_Initialize"), 1u);
    EXPECT_EQ(r.shim.count("C_Finalize"), 1u);
  }
}

// The refusals that reach no server: each with its whole text and the token calls it cost.
TEST_F(Tpm2Token, Refusals) {
  struct Case {
    const char* name;
    std::string store;
    std::string pin;  // empty: the token's
    std::string stage, error, code;
    std::size_t logins, signs;
  };
  const Case kCases[] = {
      {"wrong PIN", "plain", "0000-wrong", "certificates", "pkcs11: login: CKR_PIN_INCORRECT",
       "pin_incorrect", 1, 0},
      {"only the module's own uninitialised token", "empty", "", "open_module",
       "pkcs11: no token-present slot holds an initialized token", "token_absent", 0, 0},
      {"a key that wants its PIN for every signature", "per-signature", "", "private_key",
       "assinatura local da chave candidata falhou: pkcs11: key \"leaf\" has "
       "CKA_ALWAYS_AUTHENTICATE set: the token wants the PIN again before every signature with "
       "it, and the PIN is presented once per run; the bridge does not sign with this key",
       "key_needs_pin_per_signature", 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Nothing listens here: a run that got past the token stages would fail to connect.
    Run r = run(c.store, {.url = "https://127.0.0.101/ws"}, c.pin);
    SCOPED_TRACE("call log:\n" + r.shim.text());
    EXPECT_EQ(
        r.response,
        nlohmann::json({{"ok", false}, {"stage", c.stage}, {"error", c.error}, {"code", c.code}}))
        << r.out;
    EXPECT_EQ(r.shim.count("C_Login"), c.logins);
    EXPECT_EQ(r.shim.count("C_Sign"), c.signs);
    EXPECT_EQ(r.shim.count("C_Finalize"), 1u);
  }
}

}  // namespace
}  // namespace varlow::testing
