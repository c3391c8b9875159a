/*
 * Races eight threads for one PIN and checks that a single copy is granted, then that wiping
 * zeroes the vault's own buffer.
 */
#include "credential/pin_vault.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace varlow {
namespace {

TEST(PinVault, HandsOutOneCopyFromAnyThreadThenRefuses) {
  PinVault vault(SecretBuffer::copyOf(std::string_view("12345678")));

  // Sized before the threads start, so each one writes its own element and none moves; the joins
  // come before any read.
  std::vector<Result<SecretBuffer>> answers(8);
  std::vector<std::thread> threads;
  for (auto& answer : answers) threads.emplace_back([&] { answer = vault.supplyPIN(); });
  for (auto& t : threads) t.join();

  int granted = 0;
  for (auto& answer : answers) {
    if (answer) {
      ++granted;
      EXPECT_EQ(answer->view(), "12345678");
      // The copy is the caller's: zeroing it leaves the run's buffer alone.
      answer->wipe();
    } else {
      EXPECT_EQ(answer.error().text, "Login automatico repetido impedido para proteger o cartao");
    }
  }
  EXPECT_EQ(granted, 1);
  // Refused requests count too: 1 granted and 7 refused make 8.
  EXPECT_EQ(vault.loginAttempts(), 8);
  EXPECT_EQ(vault.buffer().view(), "12345678");

  vault.wipePIN();
  EXPECT_TRUE(std::all_of(vault.buffer().bytes().begin(), vault.buffer().bytes().end(),
                          [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace varlow
