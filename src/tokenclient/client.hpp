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
#include "tokenclient/discovery.hpp"
#include "tokenclient/module.hpp"
#include "tokenclient/pkcs11.hpp"
#include "tokenclient/recovery.hpp"
#include "tokenclient/session.hpp"
#include "tokenclient/survey.hpp"
#include "tokenclient/token_operations.hpp"

namespace varlow {

// What the client tells the PIN supplier when it must log in.
struct PinRequest {
  std::string purpose;  // "login"
  CK_SLOT_ID slotId = 0;
  CK_TOKEN_INFO tokenInfo{};
  CK_USER_TYPE userType = CKU_USER;
  std::string userName;  // empty: C_Login, not C_LoginUser
};

// Hands out the PIN bytes for a login, or an error (wrapped as "pkcs11: obtain PIN: <cause>").
// The client owns the returned buffer and zeroes it as soon as C_Login has returned.
using PinSupplier = std::function<Result<SecretBuffer>(const Deadline&, const PinRequest&)>;

struct OpenSettings {
  std::string modulePath;
  PinSupplier pinSupplier;
  // Token selector by label (CK_TOKEN_INFO.label without its padding). Empty, as the bridge
  // leaves it: exactly one token-present slot must exist.
  std::string tokenLabel;
  // False: sessions stay public, with no C_Login and no call of the PIN supplier, so only the
  // objects a token shows without login are seen. The bridge always logs in.
  bool login = true;
  // How long an idle session is reused after its last use.
  std::chrono::steady_clock::duration idleReuse = std::chrono::seconds(300);
  // Set when the run knows its certificate (the bridge: a thumbprint was given): whether a
  // certificate is the one the run will use. With two or more initialised tokens the client
  // then reads each token's certificates in a public read-only session, one token at a time and
  // without logging in, and keeps the one token holding such a certificate. Unset, two or more
  // tokens are refused.
  std::function<bool(const X509*)> certificateWanted;
};

// The PKCS#11 client of one module and one token. It keeps at most one read-only session, logs
// in on demand through the PIN supplier (never while opening), retries repeatable operations
// up to 3 times with the recovery their failure calls for, and serialises every use of the
// token, so it may be called from any thread.
//
// Every call into the module that an operation (or the open) makes starts only while the
// operation's deadline has time left: an operation whose module call came back late fails with
// "context deadline exceeded" before its next call, and is not retried. Closing has no limit.
//
// Opening, closing and the retry and recovery rules are in client.cpp, the operations in
// operations.cpp.
// Why the client will not sign with `key` (its alwaysAuthenticate set): "pkcs11: key <name>
// has CKA_ALWAYS_AUTHENTICATE set: the token wants the PIN again before every signature with it,
// and the PIN is presented once per run; the bridge does not sign with this key", <name> being
// the quoted label, else "with CKA_ID <hex>", else the object handle.
Error keyNeedsPinPerSignature(const TokenObject& key);

class TokenClient final : public TokenOperations {
 public:
  // Loads and initialises the module at `settings.modulePath` and picks the token. Fails with
  // the texts "pkcs11: canonicalize module path: <cause>", "pkcs11: load \"<path>\": <cause>",
  // "pkcs11: load \"<path>\": module exports neither C_GetInterface nor C_GetFunctionList",
  // "pkcs11: no compatible interface in \"<path>\": <cause>", "pkcs11: initialize module
  // \"<path>\": <cause>", the discovery texts, "pkcs11: module has no token-present slots",
  // "pkcs11: no token-present slot holds an initialized token", "pkcs11: selector matches
  // <count> tokens; add slot ID or serial number" (with `settings.certificateWanted`: when not
  // exactly one of the tokens holds a wanted certificate; a token whose certificates could not be
  // read adds a line "pkcs11: token <slot> public certificates: <cause>"), or "context deadline
  // exceeded"; nothing stays loaded then.
  static Result<std::unique_ptr<TokenClient>> open(const Deadline& deadline,
                                                   const OpenSettings& settings);
  // The same, from a module already loaded, initialised and described by surveyModule: the
  // module is not loaded or initialised again. `survey.module` is taken over; on an error it is
  // finalised (when ours) and unloaded. `settings.modulePath` is not read.
  static Result<std::unique_ptr<TokenClient>> open(const Deadline& deadline,
                                                   const OpenSettings& settings,
                                                   ModuleSurvey survey);

  TokenClient(const TokenClient&) = delete;
  TokenClient& operator=(const TokenClient&) = delete;
  // Closes the client if close() was not called.
  ~TokenClient() override;

  CertificateEnumeration enumerateCertificates(const Deadline& deadline) override;
  Result<std::vector<TokenObject>> findPrivateKeys(const Deadline& deadline) override;
  Result<std::vector<std::uint8_t>> sign(const Deadline& deadline, const TokenObject& key,
                                         std::span<const std::uint8_t> digest,
                                         const TokenSignOptions& options) override;
  bool signsWith(Padding padding) override;

  // Closes idle sessions, waits for the session in use, finalises the module when its
  // initialisation was ours and unloads it. Never logs out. Has no time limit; a second call
  // returns the first result.
  Result<void> close();

  // The canonical module path, as loaded and quoted in messages.
  const std::string& modulePath() const { return path_; }
  // The chosen slot (it may change when recovery rediscovers the token).
  CK_SLOT_ID slotId();
  // The token's answer when it refused the PIN (C_Login failed; such a failure is never
  // retried, so there is at most one), none otherwise.
  std::optional<CK_RV> loginRefusal();

 private:
  class Lease;
  // One attempt of an operation, in the session it is given. It marks the session broken when
  // the session must not be reused.
  using Attempt = std::function<Result<void>(Session&)>;

  TokenClient(std::unique_ptr<Module> module, TokenSlot token, OpenSettings settings,
              std::string path, bool pinned);

  // The choice of the token among `tokens` and the client made around it.
  static Result<std::unique_ptr<TokenClient>> finishOpen(const Deadline& deadline,
                                                         const OpenSettings& settings,
                                                         std::unique_ptr<Module> module,
                                                         std::string path, const CK_INFO& info,
                                                         const std::vector<TokenSlot>& tokens);
  // The one token among `candidates` (two or more) that holds a certificate `wanted` accepts,
  // read in a public read-only session per token, or the refusal open documents.
  static Result<TokenSlot> tokenHoldingCertificate(const Module& module,
                                                   const std::vector<TokenSlot>& candidates,
                                                   const std::function<bool(const X509*)>& wanted,
                                                   const Deadline& deadline);
  // Discovery and the token choice again, after the module was initialised anew: the same rule
  // as the open's, and a client whose token was picked by its certificate keeps that token.
  Result<TokenSlot> chooseAgain(const Deadline& deadline);

  // Runs `body` in the session under the retry and recovery rules, and gives what its last
  // (successful) attempt returned.
  template <class T>
  Result<T> run(const Deadline& deadline, int attempts,
                const std::function<Result<T>(Session&)>& body) {
    std::optional<T> out;
    auto done = runAttempts(deadline, attempts, [&](Session& session) -> Result<void> {
      auto result = body(session);
      if (!result) return fail(std::move(result.error()));
      out = std::move(*result);
      return {};
    });
    if (!done) return fail(std::move(done.error()));
    return std::move(*out);
  }
  Result<void> runAttempts(const Deadline& deadline, int attempts, const Attempt& attempt);

  // Waits for the one session place (or the deadline, or the close) and takes it, with the idle
  // session if one is kept.
  Result<std::optional<Session>> acquire(const Deadline& deadline);
  // Gives the place back: the session is kept idle when it is healthy and the client open, and
  // closed otherwise.
  void release(std::optional<Session> session);
  // Reuses the session or opens and logs in a new one. `final` is set when the failure must not
  // be retried (login and PIN failures).
  Result<void> prepareSession(const Deadline& deadline, std::optional<Session>& session,
                              bool& final);
  Result<void> login(const Deadline& deadline, const Session& session);
  // Closes the session in use and the idle one and forgets the login.
  void reset(std::optional<Session>& session);
  Result<void> recover(Recovery recovery, std::optional<Session>& session,
                       const Deadline& deadline);

  std::unique_ptr<Module> module_;
  TokenSlot token_;
  // The token was one of several, picked by the certificate it holds.
  bool pinned_ = false;
  OpenSettings settings_;
  std::string path_;

  // Guarded by mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool in_use_ = false;
  bool closed_ = false;
  std::optional<Session> idle_;
  std::optional<Result<void>> close_result_;
  std::optional<CK_RV> login_refusal_;

  // Touched only by the thread that holds the session place (in_use_), or by close() after it.
  std::uint64_t generation_ = 1;
  std::optional<std::uint64_t> login_generation_;
  // A login succeeded once: a later one means the token forgot it (removed, reset, or a
  // recovery that started over), which the one PIN hand-out cannot follow.
  bool logged_in_once_ = false;
};

}  // namespace varlow
