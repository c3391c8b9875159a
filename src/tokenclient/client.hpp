#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/secret_buffer.hpp"
#include "tokenclient/module.hpp"
#include "tokenclient/pkcs11.hpp"
#include "tokenclient/token_object.hpp"

namespace varlow {

// What the client tells the PIN supplier when it must log in.
struct PinRequest {
  std::string purpose;  // "login"
  CK_SLOT_ID slotId = 0;
  CK_TOKEN_INFO tokenInfo{};
  CK_USER_TYPE userType = CKU_USER;
  std::string userName;  // empty: C_Login, not C_LoginUser
};

// Hands out the PIN bytes for a login, or an error (wrapped as "pkcs11: obtain PIN: %w"). The
// client owns the returned buffer and zeroes it as soon as C_Login has returned.
using PinSupplier = std::function<Result<SecretBuffer>(const Deadline&, const PinRequest&)>;

struct OpenSettings {
  std::string modulePath;
  PinSupplier pinSupplier;
  // Token selector by label (CK_TOKEN_INFO.label without its padding). Empty, as the bridge
  // leaves it: exactly one token-present slot must exist.
  std::string tokenLabel;
  // How long an idle session is reused after its last use.
  std::chrono::steady_clock::duration idleReuse = std::chrono::seconds(300);
};

// One token-present slot as discovery found it.
struct TokenSlot {
  CK_SLOT_ID id = 0;
  CK_SLOT_INFO slotInfo{};
  CK_TOKEN_INFO tokenInfo{};
  // Every listed mechanism with its information; a failed C_GetMechanismInfo leaves it zeroed.
  std::vector<std::pair<CK_MECHANISM_TYPE, CK_MECHANISM_INFO>> mechanisms;
  // The token label without its blank padding.
  std::string label() const;
};

// The PKCS#11 client of one module and one token. It keeps at most one read-only session, logs
// in on demand through the PIN supplier (never while opening), retries repeatable operations
// up to 3 times with the recovery their failure calls for, and serialises every use of the
// token, so it may be called from any thread.
class TokenClient final : public TokenOperations {
 public:
  // Loads and initialises the module at `settings.modulePath` and picks the token. Fails with
  // the texts "pkcs11: canonicalize module path: %w", "pkcs11: load %q: %w", "pkcs11: load %q:
  // module exports neither C_GetInterface nor C_GetFunctionList", "pkcs11: no compatible
  // interface in %q: %w", "pkcs11: initialize module %q: %w", the discovery texts,
  // "pkcs11: module has no token-present slots", "pkcs11: selector matches %d tokens; add slot
  // ID or serial number", or "context deadline exceeded"; nothing stays loaded then.
  static Result<std::unique_ptr<TokenClient>> open(const Deadline& deadline,
                                                   const OpenSettings& settings);

  TokenClient(const TokenClient&) = delete;
  TokenClient& operator=(const TokenClient&) = delete;
  // Closes the client if close() was not called.
  ~TokenClient() override;

  CertificateEnumeration enumerateCertificates(const Deadline& deadline) override;
  Result<std::vector<TokenObject>> findPrivateKeys(const Deadline& deadline) override;
  Result<std::vector<std::uint8_t>> sign(const Deadline& deadline, const TokenObject& key,
                                         std::span<const std::uint8_t> digest,
                                         const TokenSignOptions& options) override;

  // Closes idle sessions, waits for the session in use, finalises the module when its
  // initialisation was ours and unloads it. Never logs out. Has no time limit; a second call
  // returns the first result.
  Result<void> close();

  // The canonical module path, as loaded and quoted in messages.
  const std::string& modulePath() const { return path_; }
  // The chosen slot (it may change when recovery rediscovers the token).
  CK_SLOT_ID slotId();

 private:
  struct Session {
    CK_SESSION_HANDLE handle = 0;
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point lastUsed;
    bool broken = false;
  };
  class Lease;
  enum class Recovery { kNone, kSession, kLogin, kModule, kToken };

  TokenClient(std::unique_ptr<Module> module, TokenSlot token, OpenSettings settings,
              std::string path);

  static Recovery classify(const Error& error);

  // Runs `body` on the session under the retry and recovery rules. `body` marks the session
  // broken when it must not be reused.
  template <class T>
  Result<T> run(const Deadline& deadline, int attempts,
                const std::function<Result<T>(Session&)>& body);
  Result<void> acquire(const Deadline& deadline);
  void release(std::optional<Session> session);
  // Reuses the idle session or opens and logs in a new one. `final` is set when the failure
  // must not be retried (login and PIN failures).
  Result<void> prepareSession(const Deadline& deadline, std::optional<Session>& session,
                              bool& final);
  Result<void> login(const Deadline& deadline, CK_SESSION_HANDLE session);
  void closeSession(CK_SESSION_HANDLE handle);
  void reset(std::optional<Session>& session);
  Result<void> recover(Recovery recovery, std::optional<Session>& session);

  std::unique_ptr<Module> module_;
  TokenSlot token_;
  OpenSettings settings_;
  std::string path_;

  // Guarded by mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool in_use_ = false;
  bool closed_ = false;
  std::optional<Session> idle_;
  std::optional<Result<void>> close_result_;

  // Touched only by the thread that holds the session place (in_use_), or by close() after it.
  std::uint64_t generation_ = 1;
  std::optional<std::uint64_t> login_generation_;
};

// Discovery and token choice on an initialised module: C_GetInfo, C_GetSlotList(tokenPresent),
// and for each slot C_GetSlotInfo, C_GetTokenInfo, C_GetMechanismList and C_GetMechanismInfo
// (whose failure is tolerated). `label` selects by token label when not empty.
Result<TokenSlot> discoverToken(const Module& module, const std::string& label);

}  // namespace varlow
