#include "tokenclient/client.hpp"

#include <algorithm>
#include <utility>

#include "base/trace.hpp"
#include "tokenclient/return_values.hpp"
#include "tokenclient/text.hpp"

namespace varlow {

// ---------------------------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------------------------

namespace {

std::string versionText(const CK_VERSION& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor);
}

// The module, its token-present slots and the one chosen, with the token's RSA mechanisms.
void traceOpened(const std::string& path, const CK_INFO& info, const std::vector<TokenSlot>& slots,
                 const Result<TokenSlot>& chosen) {
  if (!trace::enabled()) return;
  trace::event(trace::name::kModule, quotedEscaped(path) + " library " +
                                         quotedEscaped(trimPadding(info.manufacturerID)) + " " +
                                         quotedEscaped(trimPadding(info.libraryDescription)) +
                                         " version " + versionText(info.libraryVersion) +
                                         ", Cryptoki " + versionText(info.cryptokiVersion));
  for (const TokenSlot& slot : slots) {
    const CK_TOKEN_INFO& token = slot.tokenInfo;
    trace::event(trace::name::kSlot, std::to_string(slot.id) + " token " +
                                         quotedEscaped(slot.label()) + " model " +
                                         quotedEscaped(trimPadding(token.model)) + " serial " +
                                         quotedEscaped(trimPadding(token.serialNumber)) +
                                         (chosen && chosen->id == slot.id ? " chosen" : ""));
  }
  if (!chosen) return;
  const auto lists = [&](CK_MECHANISM_TYPE type) {
    for (const auto& [listed, mechanism] : chosen->mechanisms) {
      if (listed == type) return (mechanism.flags & CKF_SIGN) ? "signs" : "listed, does not sign";
    }
    return "absent";
  };
  trace::event(trace::name::kMechanisms, std::string("CKM_RSA_PKCS ") + lists(CKM_RSA_PKCS) +
                                             ", CKM_RSA_PKCS_PSS " + lists(CKM_RSA_PKCS_PSS));
}

}  // namespace

TokenClient::TokenClient(std::unique_ptr<Module> module, TokenSlot token, OpenSettings settings,
                         std::string path, bool pinned)
    : module_(std::move(module)),
      token_(std::move(token)),
      pinned_(pinned),
      settings_(std::move(settings)),
      path_(std::move(path)) {}

Result<std::unique_ptr<TokenClient>> TokenClient::open(const Deadline& deadline,
                                                       const OpenSettings& settings) {
  auto ready = loadAndInitialize(settings.modulePath, deadline);
  if (!ready) return fail(ready.error());
  // From here on the module's destructor finalises (when ours) and unloads on every failure.
  CK_INFO info{};
  auto slots = discoverSlots(*ready->module, deadline, &info);
  if (!slots) return fail(slots.error());
  return finishOpen(deadline, settings, std::move(ready->module), std::move(ready->path), info,
                    *slots);
}

Result<std::unique_ptr<TokenClient>> TokenClient::open(const Deadline& deadline,
                                                       const OpenSettings& settings,
                                                       ModuleSurvey survey) {
  if (!survey.module) return fail("pkcs11: the module survey holds no module");
  return finishOpen(deadline, settings, std::move(survey.module), std::move(survey.path),
                    survey.info, survey.tokens);
}

Result<std::unique_ptr<TokenClient>> TokenClient::finishOpen(const Deadline& deadline,
                                                             const OpenSettings& settings,
                                                             std::unique_ptr<Module> module,
                                                             std::string path, const CK_INFO& info,
                                                             const std::vector<TokenSlot>& tokens) {
  bool pinned = false;
  auto token = [&]() -> Result<TokenSlot> {
    auto candidates = candidateTokens(tokens, settings.tokenLabel);
    if (!candidates) return fail(candidates.error());
    if (candidates->size() == 1) return std::move(candidates->front());
    if (!settings.certificateWanted) return fail(severalTokens(candidates->size()));
    pinned = true;
    return tokenHoldingCertificate(*module, *candidates, settings.certificateWanted, deadline);
  }();
  traceOpened(path, info, tokens, token);
  if (!token) return fail(withoutTokenCode(*module, std::move(token.error()), deadline));
  if (auto in_time = deadline.check(); !in_time) return fail(in_time.error());
  return std::unique_ptr<TokenClient>(
      new TokenClient(std::move(module), std::move(*token), settings, std::move(path), pinned));
}

TokenClient::~TokenClient() { (void)close(); }

CK_SLOT_ID TokenClient::slotId() {
  std::lock_guard lock(mu_);
  return token_.id;
}

Result<void> TokenClient::close() {
  std::unique_lock lock(mu_);
  if (closed_) {
    cv_.wait(lock, [&] { return close_result_.has_value(); });
    return *close_result_;
  }
  closed_ = true;
  std::optional<Session> idle = std::exchange(idle_, std::nullopt);
  cv_.notify_all();  // operations waiting for the session give up
  lock.unlock();

  std::vector<Error> errors;
  if (idle) {
    if (auto closed = idle->close(); !closed) errors.push_back(closed.error());
    idle.reset();
  }
  // An operation still running ends before the module goes. It closes its own session: once
  // closed_ is set, release() keeps none, so there is no idle session left to close here.
  lock.lock();
  cv_.wait(lock, [&] { return !in_use_; });
  lock.unlock();
  // No C_Logout: the login ends with the last session and with finalisation.
  if (auto unloaded = module_->unload(); !unloaded) errors.push_back(unloaded.error());

  Result<void> result;
  if (!errors.empty()) result = fail(join(errors));
  lock.lock();
  close_result_ = result;
  cv_.notify_all();
  return result;
}

// ---------------------------------------------------------------------------------------------
// The session place
// ---------------------------------------------------------------------------------------------

// Holds the one session place for an operation, with the session it works in. Its end gives the
// place back (release), so the session is kept or closed on every way out of the operation.
class TokenClient::Lease {
 public:
  Lease(TokenClient& client, std::optional<Session> session)
      : client_(client), session_(std::move(session)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { client_.release(std::move(session_)); }

  std::optional<Session>& session() { return session_; }

 private:
  TokenClient& client_;
  std::optional<Session> session_;
};

Result<std::optional<Session>> TokenClient::acquire(const Deadline& deadline) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return closed_ || !in_use_; };
  if (auto when = deadline.when()) {
    if (!cv_.wait_until(lock, *when, ready)) {
      return fail(kDeadlineExceeded, ErrorCode::kDeadlineExceeded);
    }
  } else {
    cv_.wait(lock, ready);
  }
  if (closed_) return fail("pkcs11: token client is closed");
  in_use_ = true;
  return std::exchange(idle_, std::nullopt);
}

void TokenClient::release(std::optional<Session> session) {
  {
    std::lock_guard lock(mu_);
    if (session && !session->broken() && !closed_) {
      session->touch();
      idle_ = std::move(session);
    }
  }
  // A session not kept is closed here, outside the lock.
  session.reset();
  {
    std::lock_guard lock(mu_);
    in_use_ = false;
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Sessions, login, retry and recovery
// ---------------------------------------------------------------------------------------------

Result<void> TokenClient::login(const Deadline& deadline, const Session& session) {
  if (!settings_.pinSupplier) return fail("pkcs11: obtain PIN: no PIN supplier is set");
  PinRequest request{"login", token_.id, token_.tokenInfo, CKU_USER, ""};
  auto supplied = settings_.pinSupplier(deadline, request);
  if (!supplied) {
    Error refused = wrap("pkcs11: obtain PIN", supplied.error());
    if (logged_in_once_) refused.code = ErrorCode::kTokenRemoved;
    return fail(withCodeIfNone(std::move(refused), ErrorCode::kTokenError));
  }
  SecretBuffer pin = std::move(*supplied);
  // The supplier may have taken its time: past the deadline the PIN is not presented.
  auto rv =
      ModuleFunctions::callInTime(deadline, module_->functions().login, session.handle(), CKU_USER,
                                  pin.bytes().data(), static_cast<CK_ULONG>(pin.size()));
  pin.wipe();
  if (!rv) return fail(rv.error());
  if (*rv == CKR_OK || *rv == CKR_USER_ALREADY_LOGGED_IN) {
    logged_in_once_ = true;
    return {};
  }
  {
    std::lock_guard lock(mu_);
    login_refusal_ = *rv;
  }
  return fail(wrap("pkcs11: login", rvError(*rv)));
}

std::optional<CK_RV> TokenClient::loginRefusal() {
  std::lock_guard lock(mu_);
  return login_refusal_;
}

Result<void> TokenClient::prepareSession(const Deadline& deadline, std::optional<Session>& session,
                                         bool& final) {
  if (session) {
    bool reusable = !session->broken() && session->generation() == generation_ &&
                    Session::Clock::now() - session->lastUsed() <= settings_.idleReuse;
    if (reusable) return {};
    // Closed before the next is opened: one session at most.
    session.reset();
  }
  auto opened = Session::open(module_->functions(), token_.id, generation_, deadline);
  if (!opened) return fail(opened.error());
  session.emplace(std::move(*opened));

  // A new session is kept only once it is known to be logged in: an operation that stops here
  // on its deadline closes it.
  auto give_up = [&](Error error) {
    session.reset();
    return fail(std::move(error));
  };
  if (login_generation_ == generation_) {
    // Logged in before on this module generation: the new session shares that login when the
    // token still says so, and then no PIN is needed.
    CK_SESSION_INFO info{};
    auto rv = ModuleFunctions::callInTime(deadline, module_->functions().getSessionInfo,
                                          session->handle(), &info);
    if (!rv) return give_up(rv.error());
    if (*rv == CKR_OK &&
        (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS)) {
      return {};
    }
  }
  // A client that does not log in works with what the token shows a public session.
  if (!settings_.login) return {};
  login_generation_.reset();
  // Checked before the PIN is asked for: past the deadline it would be handed out for nothing.
  if (auto in_time = deadline.check(); !in_time) return give_up(in_time.error());
  if (auto logged_in = login(deadline, *session); !logged_in) {
    // A login failure is never retried: another try could count down the card's PIN tries.
    final = true;
    return give_up(logged_in.error());
  }
  login_generation_ = generation_;
  return {};
}

void TokenClient::reset(std::optional<Session>& session) {
  session.reset();
  std::optional<Session> idle;
  {
    std::lock_guard lock(mu_);
    idle = std::exchange(idle_, std::nullopt);
  }
  idle.reset();
  // Forgetting the login means the next session asks for the PIN again, which the bridge's
  // supplier refuses once it has handed the PIN out.
  login_generation_.reset();
}

Result<void> TokenClient::recover(Recovery recovery, std::optional<Session>& session,
                                  const Deadline& deadline) {
  reset(session);
  if (recovery == Recovery::kSession || recovery == Recovery::kLogin) return {};
  // The module lost its state (or the token went away): start it again. Finalising is only
  // ours to do when our C_Initialize was the one that succeeded. Finalising and initialising
  // again are one step: a module left finalised would serve nobody.
  (void)module_->finalize();
  auto initialized = module_->initialize();
  ++generation_;
  if (!initialized) return fail(wrap("pkcs11: reinitialize module", initialized.error()));
  if (recovery == Recovery::kToken) {
    auto token = chooseAgain(deadline);
    if (!token) return fail(token.error());
    std::lock_guard lock(mu_);
    token_ = std::move(*token);
  }
  return {};
}

Result<TokenSlot> TokenClient::chooseAgain(const Deadline& deadline) {
  auto tokens = discoverSlots(*module_, deadline);
  if (!tokens) return fail(tokens.error());
  auto candidates = candidateTokens(*tokens, settings_.tokenLabel);
  if (!candidates) return fail(candidates.error());
  if (pinned_) {
    // The token the certificate picked, wherever it is now; the others are still not ours.
    std::erase_if(*candidates, [&](const TokenSlot& t) { return !t.sameToken(token_); });
    if (candidates->empty()) {
      return fail("pkcs11: token " + quotedEscaped(token_.label()) + " is no longer present");
    }
  }
  if (candidates->size() > 1) return fail(severalTokens(candidates->size()));
  return std::move(candidates->front());
}

Result<void> TokenClient::runAttempts(const Deadline& deadline, int attempts, const Attempt& body) {
  if (auto in_time = deadline.check(); !in_time) return fail(in_time.error());
  auto idle = acquire(deadline);
  if (!idle) return fail(idle.error());
  Lease lease(*this, std::move(*idle));
  std::optional<Session>& session = lease.session();

  // The return value that made the module start again after this client had logged in: the
  // token was pulled or reset under us, and the login it lost cannot be made again.
  std::optional<CK_RV> lost_login_by;
  for (int attempt = 1;; ++attempt) {
    bool final = false;
    Result<void> result = prepareSession(deadline, session, final);
    if (result) result = body(*session);
    if (result) return result;

    Error error = std::move(result.error());
    if (final && lost_login_by) {
      // The refusal of a second PIN stays the last word; before it, what the user can do.
      return fail(withCode(wrap("pkcs11: token removed or reset during the run (" +
                                    rvName(*lost_login_by) + "); a new run will log in again",
                                std::move(error)),
                           ErrorCode::kTokenRemoved));
    }
    // An expired deadline carries no return value, so it is never retried.
    Recovery recovery = final ? Recovery::kNone : recoveryFor(error);
    if (recovery == Recovery::kNone) return fail(std::move(error));
    if (attempt == attempts) {
      if (recovery == Recovery::kLogin) {
        reset(session);
      } else if (session) {
        // The session answered with a fault of its own or of the module: not worth keeping.
        session->markBroken();
      }
      return fail(std::move(error));
    }
    // Recovery calls the module, and the next attempt would: neither once the deadline has
    // passed. The sessions are still closed, as the recovery would have.
    if (auto in_time = deadline.check(); !in_time) {
      reset(session);
      return fail(in_time.error());
    }
    const bool had_login = login_generation_.has_value();
    if (auto recovered = recover(recovery, session, deadline); !recovered) {
      return fail(join({error, recovered.error()}));
    }
    if (had_login && (recovery == Recovery::kModule || recovery == Recovery::kToken)) {
      lost_login_by = error.rv;
    }
  }
}

}  // namespace varlow
