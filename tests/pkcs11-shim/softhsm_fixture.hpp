#pragma once

// A SoftHSM2 token made for one test, and the test module (the shim) in front of it.
//
//   varlow::test::SoftHsmToken token;                        // temporary token, SOFTHSM2_CONF set
//   auto rsa = token.addCredential(varlow::testpki::rsaKey(0, 2048), {0x01}, "signing");
//   auto shim = token.writeShimConfig("fail C_Login 1 CKR_PIN_LOCKED");
//   ... load varlow::test::shimPath() (VARLOW_SHIM_CONFIG is set) ...
//   EXPECT_EQ(shim.count("C_Login"), 1u);
//
// Keys and certificates come from support/test_pki.hpp.
//
// Setup failures throw std::runtime_error with the whole story: they are faults of the test
// machine, and GoogleTest reports the text.
//
// VARLOW_KEEP_TOKEN=1 in the environment keeps the directory (token, configurations, call logs)
// for a look after a failure.
//
// Objects are written through SoftHSM2 directly, before any test code loads the module: the
// fixture initialises and finalises SoftHSM2 around each write, so no object call may overlap a
// client's use of the module.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varlow::test {

using Bytes = std::vector<std::uint8_t>;

// The real module behind the shim, and the two shim builds (with C_GetInterface; and the 2.x
// one exporting C_GetFunctionList only).
// The Windows build names its SoftHSM2 DLL.
#ifndef VARLOW_SOFTHSM_MODULE
#define VARLOW_SOFTHSM_MODULE "/usr/lib/softhsm/libsofthsm2.so"
#endif
inline constexpr const char* kSoftHsmModule = VARLOW_SOFTHSM_MODULE;
const char* shimPath();
const char* shimV2Path();

// The files of one shim configuration and the reading of its call log.
struct ShimFiles {
  std::filesystem::path config;
  std::filesystem::path log;

  // The log's lines, in order; none when no call was logged yet.
  std::vector<std::string> lines() const;
  // Lines for calls of `function` ("C_Login" counts "C_Login ..." but not "C_LoginUser ...").
  std::size_t count(std::string_view function) const;
  // The log as one text, for EXPECT_THAT(..., HasSubstr(...)) and failure messages.
  std::string text() const;
};

class SoftHsmToken {
 public:
  struct Options {
    std::string label = "varlow-test";
    std::string pin = "1234";
    std::string so_pin = "12345678";
  };

  // Creates the temporary directory with softhsm2.conf, points SOFTHSM2_CONF at it for this
  // process and initialises one token (SoftHSM2 then also shows an uninitialised one).
  SoftHsmToken();
  explicit SoftHsmToken(Options options);
  // Removes the directory and restores SOFTHSM2_CONF and VARLOW_SHIM_CONFIG.
  ~SoftHsmToken();
  SoftHsmToken(const SoftHsmToken&) = delete;
  SoftHsmToken& operator=(const SoftHsmToken&) = delete;

  // Initialises one more token, labelled `label`, with the same PINs (SoftHSM2 then shows a new
  // uninitialised one). Objects imported from now on go to it, until importTo names another.
  void addToken(std::string label);
  // Objects imported from now on go to the token labelled `label` (the first token's label
  // goes back to it).
  void importTo(std::string label) { import_label_ = std::move(label); }
  const std::string& importLabel() const { return import_label_; }

  const std::filesystem::path& directory() const { return dir_; }
  // The SOFTHSM2_CONF value child processes need.
  const std::filesystem::path& softhsmConfig() const { return conf_; }
  const std::string& label() const { return options_.label; }
  const std::string& pin() const { return options_.pin; }

  // A private key (CKO_PRIVATE_KEY, RSA or EC, token, private, sensitive, CKA_SIGN true) with
  // the given CKA_ID and CKA_LABEL, and CKA_ALWAYS_AUTHENTICATE true when `alwaysAuthenticate`
  // (SoftHSM2 then wants a context-specific login before each signature).
  void importPrivateKey(EVP_PKEY* key, std::span<const std::uint8_t> id, std::string_view label,
                        bool alwaysAuthenticate = false);
  // An X.509 certificate object (`der`, its encoding) with CKA_ID `id`, or none when `id` is
  // absent.
  void importCertificate(std::span<const std::uint8_t> der,
                         std::optional<std::span<const std::uint8_t>> id, std::string_view label);
  // A CKO_CERTIFICATE (CKC_X_509) object whose CKA_VALUE is `value` as is: not a certificate.
  void importCertificateValue(std::span<const std::uint8_t> value,
                              std::optional<std::span<const std::uint8_t>> id,
                              std::string_view label);
  // A CKO_DATA object.
  void importData(std::span<const std::uint8_t> value, std::string_view label);

  // A key and its self-signed certificate (CN=`label`) under the same CKA_ID and label. The key
  // is borrowed (test_pki's keys live as long as the process).
  struct Credential {
    EVP_PKEY* key;
    Bytes cert;  // DER
    Bytes id;
    std::string label;
  };
  Credential addCredential(EVP_PKEY* key, Bytes id, std::string label);

  // Writes a shim configuration: "target" (SoftHSM2) and "log" lines, then `directives`, one a
  // line. Sets VARLOW_SHIM_CONFIG for this process; child processes need files.config in theirs.
  // Each `name` gets its own files in the token's directory.
  ShimFiles writeShimConfig(std::string_view directives, std::string_view name = "shim") const;

 private:
  void initToken(const std::string& label);

  Options options_;
  std::string import_label_;
  std::filesystem::path dir_;
  std::filesystem::path conf_;
  std::optional<std::string> saved_softhsm_conf_;
  std::optional<std::string> saved_shim_config_;
};

}  // namespace varlow::test
