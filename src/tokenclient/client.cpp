#include "tokenclient/client.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <utility>

#include "base/openssl_error.hpp"
#include "platform/path.hpp"
#include "tokenclient/objects.hpp"
#include "tokenclient/return_values.hpp"
#include "tokenclient/sign_request.hpp"
#include "tokenclient/text.hpp"

namespace varlow {
namespace {

using Clock = std::chrono::steady_clock;

// Repeatable operations (enumeration, search, RSA signing) get this many attempts.
constexpr int kAttempts = 3;

template <class F, class... Args>
CK_RV call(F f, Args... args) {
  return ModuleFunctions::call(f, args...);
}

std::string trimPadding(const CK_UTF8CHAR* text, std::size_t size) {
  std::string out(reinterpret_cast<const char*>(text), size);
  while (!out.empty() && (out.back() == ' ' || out.back() == '\0')) out.pop_back();
  return out;
}

std::string bytesText(const std::optional<std::vector<std::uint8_t>>& value) {
  if (!value) return {};
  return std::string(value->begin(), value->end());
}

std::string algorithmName(std::optional<CK_KEY_TYPE> type) {
  if (!type) return {};
  switch (*type) {
    case CKK_RSA: return "rsa";
    case CKK_DSA: return "dsa";
    case CKK_DH: return "dh";
    case CKK_EC: return "ec";
    case CKK_X9_42_DH: return "x9.42-dh";
    case CKK_EC_EDWARDS: return "ec-edwards";
    case CKK_EC_MONTGOMERY: return "ec-montgomery";
    default: return {};
  }
}

// The bit length of a big-endian unsigned number; 0 without a value.
unsigned long bitLength(const std::optional<std::vector<std::uint8_t>>& value) {
  if (!value) return 0;
  std::size_t i = 0;
  while (i < value->size() && (*value)[i] == 0) ++i;
  if (i == value->size()) return 0;
  unsigned long bits = static_cast<unsigned long>(value->size() - i - 1) * 8;
  for (std::uint8_t top = (*value)[i]; top; top >>= 1) ++bits;
  return bits;
}

Result<X509Ptr> parseCertificate(const std::optional<std::vector<std::uint8_t>>& value) {
  if (!value) return fail("no value");
  ERR_clear_error();
  const unsigned char* p = value->data();
  X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(value->size())));
  if (!certificate) {
    std::string reason = drainOpenSslErrors();
    return fail(reason.empty() ? "malformed certificate" : reason);
  }
  // Bytes after the certificate mean the value is something else that happens to start with
  // one; taking it would hide a corrupted object.
  if (p != value->data() + value->size()) return fail("trailing data after the certificate");
  return certificate;
}

Result<void> checkSessionClose(CK_RV rv) {
  if (rv == CKR_OK || rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED) return {};
  return fail(wrap("pkcs11: close session", rvError(rv)));
}

}  // namespace

std::string TokenSlot::label() const { return trimPadding(tokenInfo.label, sizeof tokenInfo.label); }

Result<TokenSlot> discoverToken(const Module& module, const std::string& label) {
  const ModuleFunctions& fn = module.functions();
  CK_INFO info{};
  CK_RV rv = call(fn.getInfo, &info);
  if (rv != CKR_OK) return fail(wrap("pkcs11: get module info", rvError(rv)));

  std::vector<CK_SLOT_ID> slots;
  // A token may arrive between the count and the fetch; ask again a few times then.
  for (int round = 0;; ++round) {
    CK_ULONG count = 0;
    rv = call(fn.getSlotList, CK_TRUE, static_cast<CK_SLOT_ID_PTR>(nullptr), &count);
    if (rv != CKR_OK) return fail(wrap("pkcs11: list token slots", rvError(rv)));
    slots.assign(count, 0);
    if (count == 0) break;
    rv = call(fn.getSlotList, CK_TRUE, slots.data(), &count);
    if (rv == CKR_BUFFER_TOO_SMALL && round < 3) continue;
    if (rv != CKR_OK) return fail(wrap("pkcs11: list token slots", rvError(rv)));
    slots.resize(std::min<std::size_t>(count, slots.size()));
    break;
  }

  std::vector<TokenSlot> tokens;
  for (CK_SLOT_ID id : slots) {
    TokenSlot token;
    token.id = id;
    std::string number = std::to_string(id);
    rv = call(fn.getSlotInfo, id, &token.slotInfo);
    if (rv != CKR_OK) return fail(wrap("pkcs11: slot " + number + " info", rvError(rv)));
    rv = call(fn.getTokenInfo, id, &token.tokenInfo);
    if (rv != CKR_OK) return fail(wrap("pkcs11: token " + number + " info", rvError(rv)));
    std::vector<CK_MECHANISM_TYPE> mechanisms;
    for (int round = 0;; ++round) {
      CK_ULONG count = 0;
      rv = call(fn.getMechanismList, id, static_cast<CK_MECHANISM_TYPE_PTR>(nullptr), &count);
      if (rv == CKR_OK && count > 0) {
        mechanisms.assign(count, 0);
        rv = call(fn.getMechanismList, id, mechanisms.data(), &count);
        if (rv == CKR_BUFFER_TOO_SMALL && round < 3) continue;
        mechanisms.resize(std::min<std::size_t>(count, mechanisms.size()));
      }
      break;
    }
    if (rv != CKR_OK) return fail(wrap("pkcs11: slot " + number + " mechanisms", rvError(rv)));
    for (CK_MECHANISM_TYPE type : mechanisms) {
      CK_MECHANISM_INFO mechanism{};
      // A mechanism whose information the module will not give counts as able to do nothing.
      if (call(fn.getMechanismInfo, id, type, &mechanism) != CKR_OK) mechanism = {};
      token.mechanisms.emplace_back(type, mechanism);
    }
    tokens.push_back(std::move(token));
  }

  if (tokens.empty()) return fail("pkcs11: module has no token-present slots");
  std::vector<const TokenSlot*> matching;
  for (const TokenSlot& token : tokens) {
    if (label.empty() || token.label() == label) matching.push_back(&token);
  }
  if (matching.empty()) return fail("pkcs11: no token-present slot has label " + quoted(label));
  if (matching.size() > 1) {
    return fail("pkcs11: selector matches " + std::to_string(matching.size()) +
                " tokens; add slot ID or serial number");
  }
  return *matching.front();
}

// ---------------------------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------------------------

TokenClient::TokenClient(std::unique_ptr<Module> module, TokenSlot token, OpenSettings settings,
                         std::string path)
    : module_(std::move(module)),
      token_(std::move(token)),
      settings_(std::move(settings)),
      path_(std::move(path)) {}

Result<std::unique_ptr<TokenClient>> TokenClient::open(const Deadline& deadline,
                                                       const OpenSettings& settings) {
  auto path = canonicalPath(settings.modulePath);
  if (!path) return fail(wrap("pkcs11: canonicalize module path", path.error()));
  auto module = Module::load(*path);
  if (!module) return fail(module.error());
  // From here on the module's destructor finalises (when ours) and unloads on every failure.
  if (auto init = (*module)->initialize(); !init) {
    return fail(wrap("pkcs11: initialize module " + quoted(*path), init.error()));
  }
  auto token = discoverToken(**module, settings.tokenLabel);
  if (!token) return fail(token.error());
  if (auto in_time = deadline.check(); !in_time) return fail(in_time.error());
  return std::unique_ptr<TokenClient>(
      new TokenClient(std::move(*module), std::move(*token), settings, std::move(*path)));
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
  const ModuleFunctions& fn = module_->functions();
  if (idle) {
    if (auto closed = checkSessionClose(call(fn.closeSession, idle->handle)); !closed) {
      errors.push_back(closed.error());
    }
  }
  lock.lock();
  cv_.wait(lock, [&] { return !in_use_; });
  // An operation that ended meanwhile closed its own session; this is only belt and braces.
  idle = std::exchange(idle_, std::nullopt);
  lock.unlock();
  if (idle) {
    if (auto closed = checkSessionClose(call(fn.closeSession, idle->handle)); !closed) {
      errors.push_back(closed.error());
    }
  }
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
// Sessions, login, retry and recovery
// ---------------------------------------------------------------------------------------------

TokenClient::Recovery TokenClient::classify(const Error& error) {
  if (!error.rv) return Recovery::kNone;
  switch (*error.rv) {
    case CKR_SESSION_CLOSED:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_OBJECT_HANDLE_INVALID:
    case CKR_KEY_HANDLE_INVALID:
      return Recovery::kSession;
    case CKR_USER_NOT_LOGGED_IN:
      return Recovery::kLogin;
    case CKR_CRYPTOKI_NOT_INITIALIZED:
    case CKR_DEVICE_REMOVED:
    case CKR_DEVICE_ERROR:
      return Recovery::kModule;
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
      return Recovery::kToken;
    default:
      return Recovery::kNone;
  }
}

Result<void> TokenClient::acquire(const Deadline& deadline) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return closed_ || !in_use_; };
  if (auto when = deadline.when()) {
    if (!cv_.wait_until(lock, *when, ready)) return fail(kDeadlineExceeded);
  } else {
    cv_.wait(lock, ready);
  }
  if (closed_) return fail("pkcs11: token client is closed");
  in_use_ = true;
  return {};
}

void TokenClient::release(std::optional<Session> session) {
  bool keep = false;
  {
    std::lock_guard lock(mu_);
    keep = session && !session->broken && !closed_;
    if (keep) {
      session->lastUsed = Clock::now();
      idle_ = session;
    }
  }
  if (session && !keep) closeSession(session->handle);
  {
    std::lock_guard lock(mu_);
    in_use_ = false;
  }
  cv_.notify_all();
}

void TokenClient::closeSession(CK_SESSION_HANDLE handle) {
  // A session that cannot be closed is gone for us either way; finalisation ends it for good.
  (void)call(module_->functions().closeSession, handle);
}

Result<void> TokenClient::login(const Deadline& deadline, CK_SESSION_HANDLE session) {
  if (!settings_.pinSupplier) return fail("pkcs11: obtain PIN: no PIN supplier is set");
  PinRequest request{"login", token_.id, token_.tokenInfo, CKU_USER, ""};
  auto supplied = settings_.pinSupplier(deadline, request);
  if (!supplied) return fail(wrap("pkcs11: obtain PIN", supplied.error()));
  SecretBuffer pin = std::move(*supplied);
  CK_RV rv = call(module_->functions().login, session, CKU_USER, pin.bytes().data(),
                  static_cast<CK_ULONG>(pin.size()));
  pin.wipe();
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return {};
  return fail(wrap("pkcs11: login", rvError(rv)));
}

Result<void> TokenClient::prepareSession(const Deadline& deadline,
                                         std::optional<Session>& session, bool& final) {
  if (session) {
    bool reusable = !session->broken && session->generation == generation_ &&
                    Clock::now() - session->lastUsed <= settings_.idleReuse;
    if (reusable) return {};
    closeSession(session->handle);
    session.reset();
  }
  const ModuleFunctions& fn = module_->functions();
  CK_SESSION_HANDLE handle = 0;
  CK_RV rv = call(fn.openSession, token_.id, CKF_SERIAL_SESSION, static_cast<CK_VOID_PTR>(nullptr),
                  static_cast<CK_NOTIFY>(nullptr), &handle);
  if (rv != CKR_OK) return fail(wrap("pkcs11: open session", rvError(rv)));
  session = Session{handle, generation_, Clock::now(), false};

  if (login_generation_ == generation_) {
    // Logged in before on this module generation: the new session shares that login when the
    // token still says so, and then no PIN is needed.
    CK_SESSION_INFO info{};
    rv = call(fn.getSessionInfo, handle, &info);
    if (rv == CKR_OK &&
        (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS)) {
      return {};
    }
  }
  login_generation_.reset();
  if (auto logged_in = login(deadline, handle); !logged_in) {
    // A login failure is never retried: another try could count down the card's PIN tries.
    final = true;
    closeSession(handle);
    session.reset();
    return fail(logged_in.error());
  }
  login_generation_ = generation_;
  return {};
}

void TokenClient::reset(std::optional<Session>& session) {
  if (session) {
    closeSession(session->handle);
    session.reset();
  }
  std::optional<Session> idle;
  {
    std::lock_guard lock(mu_);
    idle = std::exchange(idle_, std::nullopt);
  }
  if (idle) closeSession(idle->handle);
  // Forgetting the login means the next session asks for the PIN again, which the bridge's
  // supplier refuses once it has handed the PIN out.
  login_generation_.reset();
}

Result<void> TokenClient::recover(Recovery recovery, std::optional<Session>& session) {
  reset(session);
  if (recovery == Recovery::kSession || recovery == Recovery::kLogin) return {};
  // The module lost its state (or the token went away): start it again. Finalising is only
  // ours to do when our C_Initialize was the one that succeeded.
  (void)module_->finalize();
  auto initialized = module_->initialize();
  ++generation_;
  if (!initialized) return fail(wrap("pkcs11: reinitialize module", initialized.error()));
  if (recovery == Recovery::kToken) {
    auto token = discoverToken(*module_, settings_.tokenLabel);
    if (!token) return fail(token.error());
    std::lock_guard lock(mu_);
    token_ = std::move(*token);
  }
  return {};
}

template <class T>
Result<T> TokenClient::run(const Deadline& deadline, int attempts,
                           const std::function<Result<T>(Session&)>& body) {
  if (auto in_time = deadline.check(); !in_time) return fail(in_time.error());
  if (auto acquired = acquire(deadline); !acquired) return fail(acquired.error());
  std::optional<Session> session;
  {
    std::lock_guard lock(mu_);
    session = std::exchange(idle_, std::nullopt);
  }
  struct Release {
    TokenClient* client;
    std::optional<Session>* session;
    ~Release() { client->release(std::move(*session)); }
  } release_on_exit{this, &session};

  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) {
      if (auto in_time = deadline.check(); !in_time) return fail(in_time.error());
    }
    bool final = false;
    Result<T> result = [&]() -> Result<T> {
      if (auto ready = prepareSession(deadline, session, final); !ready) {
        return fail(ready.error());
      }
      return body(*session);
    }();
    if (result) return result;

    Error error = std::move(result.error());
    Recovery recovery = final ? Recovery::kNone : classify(error);
    if (recovery == Recovery::kNone) return fail(std::move(error));
    if (attempt == attempts) {
      if (recovery == Recovery::kLogin) {
        reset(session);
      } else if (session) {
        // The session answered with a fault of its own or of the module: not worth keeping.
        session->broken = true;
      }
      return fail(std::move(error));
    }
    if (auto recovered = recover(recovery, session); !recovered) {
      return fail(join({error, recovered.error()}));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------------------------

namespace {

struct EnumerationAttempt {
  std::vector<TokenCertificate> certificates;
  std::vector<Error> recorded;
};

}  // namespace

CertificateEnumeration TokenClient::enumerateCertificates(const Deadline& deadline) {
  std::function<Result<EnumerationAttempt>(Session&)> body =
      [this](Session& session) -> Result<EnumerationAttempt> {
    const ModuleFunctions& fn = module_->functions();
    CK_OBJECT_CLASS object_class = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE certificate_type = CKC_X_509;
    CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &object_class, sizeof object_class},
        {CKA_CERTIFICATE_TYPE, &certificate_type, sizeof certificate_type},
    };
    auto handles = findObjects(fn, session.handle, search);
    if (!handles) return fail(handles.error());

    EnumerationAttempt found;
    for (CK_OBJECT_HANDLE handle : *handles) {
      const std::string object = "certificate object 0x" + hexNumber(handle);
      static constexpr CK_ATTRIBUTE_TYPE kRead[] = {CKA_LABEL, CKA_ID, CKA_VALUE};
      AttributeRead read = readAttributes(fn, session.handle, handle, kRead);
      if (read.failure && !read.anyValue()) {
        found.recorded.push_back(wrap(object, *read.failure));
        continue;
      }
      TokenObject record;
      record.handle = handle;
      record.objectClass = CKO_CERTIFICATE;
      record.label = bytesText(read.values[0]);
      if (read.values[1]) record.id = *read.values[1];

      static constexpr CK_ATTRIBUTE_TYPE kUniqueId[] = {CKA_UNIQUE_ID};
      AttributeRead unique = readAttributes(fn, session.handle, handle, kUniqueId);
      if (unique.values[0]) record.uniqueId = bytesText(unique.values[0]);
      if (unique.failure && unique.failure->rv != CKR_ATTRIBUTE_TYPE_INVALID) {
        found.recorded.push_back(wrap(object + " CKA_UNIQUE_ID", *unique.failure));
      }

      auto certificate = parseCertificate(read.values[2]);
      if (!certificate) {
        found.recorded.push_back(wrap(object + ": parse CKA_VALUE", certificate.error()));
        continue;
      }
      found.certificates.push_back(TokenCertificate{std::move(record), std::move(*certificate)});
      if (read.failure) found.recorded.push_back(wrap(object, *read.failure));
    }
    return found;
  };

  CertificateEnumeration out;
  auto attempt = run(deadline, kAttempts, body);
  if (!attempt) {
    out.error = attempt.error();
    return out;
  }
  out.certificates = std::move(attempt->certificates);
  if (!attempt->recorded.empty()) out.error = join(attempt->recorded);
  return out;
}

Result<std::vector<TokenObject>> TokenClient::findPrivateKeys(const Deadline& deadline) {
  std::function<Result<std::vector<TokenObject>>(Session&)> body =
      [this](Session& session) -> Result<std::vector<TokenObject>> {
    const ModuleFunctions& fn = module_->functions();
    CK_OBJECT_CLASS object_class = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &object_class, sizeof object_class}};
    auto handles = findObjects(fn, session.handle, search);
    if (!handles) return fail(handles.error());

    std::vector<TokenObject> keys;
    for (CK_OBJECT_HANDLE handle : *handles) {
      const std::string object = "pkcs11: private key object 0x" + hexNumber(handle);
      // CKA_MODULUS_BITS belongs to public keys; private keys give the modulus itself.
      static constexpr CK_ATTRIBUTE_TYPE kRead[] = {CKA_KEY_TYPE, CKA_LABEL, CKA_ID,
                                                    CKA_MODULUS_BITS, CKA_MODULUS};
      AttributeRead read = readAttributes(fn, session.handle, handle, kRead);
      // Unreadable attributes leave their fields empty; a refused read is a session or token
      // fault that the retry rules should see.
      if (read.refused) return fail(wrap(object, *read.failure));
      TokenObject key;
      key.handle = handle;
      key.objectClass = CKO_PRIVATE_KEY;
      key.keyType = ulongValue(read.values[0]);
      key.algorithm = algorithmName(key.keyType);
      key.label = bytesText(read.values[1]);
      if (read.values[2]) key.id = *read.values[2];
      key.modulusBits = ulongValue(read.values[3]).value_or(bitLength(read.values[4]));

      static constexpr CK_ATTRIBUTE_TYPE kUniqueId[] = {CKA_UNIQUE_ID};
      AttributeRead unique = readAttributes(fn, session.handle, handle, kUniqueId);
      if (unique.refused) return fail(wrap(object + " CKA_UNIQUE_ID", *unique.failure));
      if (unique.values[0]) key.uniqueId = bytesText(unique.values[0]);
      keys.push_back(std::move(key));
    }
    return keys;
  };
  return run(deadline, kAttempts, body);
}

namespace {

// Finds `key` again among the private keys the session sees: by CKA_UNIQUE_ID, then by label
// and CKA_ID, else by its handle when it carries none of the three.
Result<CK_OBJECT_HANDLE> locateKey(const ModuleFunctions& fn, CK_SESSION_HANDLE session,
                                   const TokenObject& key) {
  std::string locator;
  if (!key.uniqueId.empty()) {
    locator = "with CKA_UNIQUE_ID " + quoted(key.uniqueId);
  } else if (!key.id.empty()) {
    locator = "with CKA_ID " + hexBytes(key.id);
  } else if (!key.label.empty()) {
    locator = "with CKA_LABEL " + quoted(key.label);
  } else {
    return key.handle;
  }
  auto ambiguous = [&](std::size_t n) {
    return fail("pkcs11: object locator " + locator + " is ambiguous (" + std::to_string(n) +
                " matches)");
  };
  const auto not_found = [&] {
    return fail("pkcs11: object " + locator + " was not found in current session");
  };

  CK_OBJECT_CLASS object_class = CKO_PRIVATE_KEY;
  if (!key.uniqueId.empty()) {
    std::string unique = key.uniqueId;
    CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &object_class, sizeof object_class},
        {CKA_UNIQUE_ID, unique.data(), static_cast<CK_ULONG>(unique.size())},
    };
    auto found = findObjects(fn, session, search);
    if (found && found->size() == 1) return found->front();
    if (found && found->size() > 1) return ambiguous(found->size());
    // Nothing found, or a module that cannot search by CKA_UNIQUE_ID: try the other names.
  }
  if (key.label.empty() && key.id.empty()) return not_found();
  std::string label = key.label;
  std::vector<std::uint8_t> id = key.id;
  std::vector<CK_ATTRIBUTE> search = {{CKA_CLASS, &object_class, sizeof object_class}};
  if (!label.empty()) {
    search.push_back({CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size())});
  }
  if (!id.empty()) search.push_back({CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())});
  auto found = findObjects(fn, session, search);
  if (!found) return fail(found.error());
  if (found->size() == 1) return found->front();
  if (found->size() > 1) return ambiguous(found->size());
  return not_found();
}

}  // namespace

Result<std::vector<std::uint8_t>> TokenClient::sign(const Deadline& deadline,
                                                    const TokenObject& key,
                                                    std::span<const std::uint8_t> digest,
                                                    const TokenSignOptions& options) {
  // Both paddings are RSA's: the request is always for an RSA key.
  const std::string requested = "rsa";
  auto request = buildSignRequest(digest, options);
  if (!request) return fail(request.error());

  std::function<Result<std::vector<std::uint8_t>>(Session&)> body =
      [&](Session& session) -> Result<std::vector<std::uint8_t>> {
    const ModuleFunctions& fn = module_->functions();
    bool usable = std::any_of(token_.mechanisms.begin(), token_.mechanisms.end(),
                              [&](const auto& m) {
                                return m.first == request->mechanism &&
                                       (m.second.flags & CKF_SIGN) != 0;
                              });
    if (!usable) {
      return fail("pkcs11: " + token_.label() + " has neither standard mechanism 0x" +
                  hexNumber(request->mechanism) + " nor usable alias " +
                  quoted(request->mechanismName) + " for signing");
    }
    if (!key.algorithm.empty() && key.algorithm != requested) {
      return fail("pkcs11: key algorithm " + quoted(key.algorithm) + " does not match requested " +
                  quoted(requested));
    }
    auto handle = locateKey(fn, session.handle, key);
    if (!handle) return fail(handle.error());

    std::optional<CK_RSA_PKCS_PSS_PARAMS> pss = request->pss;
    CK_MECHANISM mechanism{request->mechanism, pss ? &*pss : nullptr,
                           pss ? static_cast<CK_ULONG>(sizeof *pss) : 0};
    CK_RV rv = call(fn.signInit, session.handle, &mechanism, *handle);
    if (rv != CKR_OK) {
      session.broken = true;
      return fail(rvError(rv));
    }
    std::vector<std::uint8_t> data = request->data;
    // Room for the modulus when the key told its size, else for keys up to 4096 bits; a larger
    // signature is fetched again at the size the module asks for.
    std::vector<std::uint8_t> signature(std::max<std::size_t>((key.modulusBits + 7) / 8, 512));
    CK_ULONG length = static_cast<CK_ULONG>(signature.size());
    rv = call(fn.sign, session.handle, data.data(), static_cast<CK_ULONG>(data.size()),
              signature.data(), &length);
    if (rv == CKR_BUFFER_TOO_SMALL && length > signature.size()) {
      signature.resize(length);
      rv = call(fn.sign, session.handle, data.data(), static_cast<CK_ULONG>(data.size()),
                signature.data(), &length);
    }
    if (rv != CKR_OK) {
      session.broken = true;
      return fail(rvError(rv));
    }
    if (length > signature.size()) {
      session.broken = true;
      return fail("pkcs11: module reported a signature longer than its buffer");
    }
    signature.resize(length);
    return signature;
  };
  return run(deadline, kAttempts, body);
}

}  // namespace varlow
