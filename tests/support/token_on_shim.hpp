#pragma once

// The bridge's token client opened on the test module (SoftHSM2 behind the shim), with the
// bridge's PIN supplier, and reading the shim's call log.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "credential/pin_vault.hpp"
#include "pkcs11-shim/softhsm_fixture.hpp"
#include "tokenclient/client.hpp"

namespace varlow::test {

// A token client on the test module, with the bridge's PIN supplier: the PIN is handed out once.
struct OpenClient {
  std::unique_ptr<PinVault> vault;
  std::unique_ptr<TokenClient> client;
};

inline OpenClient openThroughShim(const SoftHsmToken& token) {
  OpenClient opened{std::make_unique<PinVault>(SecretBuffer::copyOf(token.pin())), nullptr};
  OpenSettings settings;
  settings.modulePath = test::shimPath();
  PinVault* vault = opened.vault.get();
  settings.pinSupplier = [vault](const Deadline&, const PinRequest&) { return vault->supplyPIN(); };
  auto client = TokenClient::open(Deadline::after(std::chrono::seconds(30)), settings);
  EXPECT_TRUE(client) << client.error().text;
  if (client) opened.client = std::move(*client);
  return opened;
}

// The call log's lines for `function` ("C_Sign" leaves "C_SignInit" out), from line `from` on.
inline std::vector<std::string> callsOf(const ShimFiles& shim, std::string_view function,
                                        std::size_t from = 0) {
  std::vector<std::string> lines = shim.lines();
  std::vector<std::string> calls;
  const std::string prefix = std::string(function) + " ";
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].starts_with(prefix)) calls.push_back(lines[i]);
  }
  return calls;
}

}  // namespace varlow::test
