// The token operations of TokenClient: certificate enumeration, the private-key search and
// signing. Each runs as attempts of run() (client.cpp) in the one session; every module call
// goes through ModuleFunctions::callInTime, so none starts once the operation's deadline has
// passed.

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <utility>

#include "base/ascii.hpp"
#include "base/openssl_error.hpp"
#include "tokenclient/client.hpp"
#include "tokenclient/objects.hpp"
#include "tokenclient/return_values.hpp"
#include "tokenclient/sign_request.hpp"
#include "tokenclient/text.hpp"

namespace varlow {
namespace {

// Repeatable operations (enumeration, search, RSA signing) get this many attempts.
constexpr int kAttempts = 3;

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

// Whether `token` lists `mechanism` as able to sign. Cards that list CKM_RSA_PKCS but not
// CKM_RSA_PKCS_PSS are common, and a mechanism whose information the module would not give
// counts as able to do nothing.
bool signsWithMechanism(const TokenSlot& token, CK_MECHANISM_TYPE mechanism) {
  return std::any_of(token.mechanisms.begin(), token.mechanisms.end(), [&](const auto& m) {
    return m.first == mechanism && (m.second.flags & CKF_SIGN) != 0;
  });
}

struct EnumerationAttempt {
  std::vector<TokenCertificate> certificates;
  std::vector<Error> recorded;
};

// Finds `key` again among the private keys the session sees: by CKA_UNIQUE_ID, then by label
// and CKA_ID, else by its handle when it carries none of the three.
Result<CK_OBJECT_HANDLE> locateKey(Session& session, const TokenObject& key,
                                   const Deadline& deadline) {
  std::string locator;
  if (!key.uniqueId.empty()) {
    locator = "with CKA_UNIQUE_ID " + quotedEscaped(key.uniqueId);
  } else if (!key.id.empty()) {
    locator = "with CKA_ID " + hexBytes(key.id);
  } else if (!key.label.empty()) {
    locator = "with CKA_LABEL " + quotedEscaped(key.label);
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
    auto found = findObjects(session, search, deadline);
    if (found && found->size() == 1) return found->front();
    if (found && found->size() > 1) return ambiguous(found->size());
    // Nothing found, or a module that cannot search by CKA_UNIQUE_ID: try the other names (a
    // search stopped by the deadline stops the next one before it reaches the module).
  }
  if (key.label.empty() && key.id.empty()) return not_found();
  std::string label = key.label;
  std::vector<std::uint8_t> id = key.id;
  std::vector<CK_ATTRIBUTE> search = {{CKA_CLASS, &object_class, sizeof object_class}};
  if (!label.empty()) {
    search.push_back({CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size())});
  }
  if (!id.empty()) search.push_back({CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())});
  auto found = findObjects(session, search, deadline);
  if (!found) return fail(found.error());
  if (found->size() == 1) return found->front();
  if (found->size() > 1) return ambiguous(found->size());
  return not_found();
}

}  // namespace

Result<TokenSlot> TokenClient::tokenHoldingCertificate(
    const Module& module, const std::vector<TokenSlot>& candidates,
    const std::function<bool(const X509*)>& wanted, const Deadline& deadline) {
  std::vector<const TokenSlot*> holding;
  std::vector<Error> unread;
  for (const TokenSlot& token : candidates) {
    // Certificates are public objects: a session without login sees them, and no PIN reaches a
    // token before it is chosen. One session at a time, closed before the next token's.
    auto found = [&]() -> Result<bool> {
      auto session = Session::open(module.functions(), token.id, /*generation=*/0, deadline);
      if (!session) return fail(session.error());
      CK_OBJECT_CLASS object_class = CKO_CERTIFICATE;
      CK_CERTIFICATE_TYPE certificate_type = CKC_X_509;
      CK_ATTRIBUTE search[] = {
          {CKA_CLASS, &object_class, sizeof object_class},
          {CKA_CERTIFICATE_TYPE, &certificate_type, sizeof certificate_type},
      };
      auto handles = findObjects(*session, search, deadline);
      if (!handles) return fail(handles.error());
      bool any = false;
      for (CK_OBJECT_HANDLE handle : *handles) {
        static constexpr CK_ATTRIBUTE_TYPE kValue[] = {CKA_VALUE};
        auto read = readAttributes(*session, handle, kValue, deadline);
        if (!read) return fail(read.error());
        // An object that will not give its value is not the certificate the run can use.
        auto certificate = parseCertificate(read->values[0]);
        if (certificate && wanted(certificate->get())) any = true;
      }
      return any;
    }();
    if (!found) {
      // A deadline that passed ends the open with its own text.
      if (!found.error().rv && found.error().text == kDeadlineExceeded) return fail(found.error());
      unread.push_back(wrap("pkcs11: token " + std::to_string(token.id) + " public certificates",
                            found.error()));
    } else if (*found) {
      holding.push_back(&token);
    }
  }
  // Only a token that is surely the only one holding the certificate is chosen: one that could
  // not be read might hold it too.
  if (holding.size() == 1 && unread.empty()) return *holding.front();
  unread.insert(unread.begin(), severalTokens(candidates.size()));
  return fail(join(unread));
}

Error keyNeedsPinPerSignature(const TokenObject& key) {
  std::string name = !key.label.empty() ? quotedEscaped(key.label)
                     : !key.id.empty()  ? "with CKA_ID " + hexBytes(key.id)
                                        : "0x" + hexNumber(key.handle);
  return Error{"pkcs11: key " + name +
                   " has CKA_ALWAYS_AUTHENTICATE set: the token wants the PIN again before every "
                   "signature with it, and the PIN is presented once per run; the bridge does not "
                   "sign with this key",
               {},
               ErrorCode::kKeyNeedsPinPerSignature};
}

CertificateEnumeration TokenClient::enumerateCertificates(const Deadline& deadline) {
  std::function<Result<EnumerationAttempt>(Session&)> body =
      [&deadline](Session& session) -> Result<EnumerationAttempt> {
    CK_OBJECT_CLASS object_class = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE certificate_type = CKC_X_509;
    CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &object_class, sizeof object_class},
        {CKA_CERTIFICATE_TYPE, &certificate_type, sizeof certificate_type},
    };
    auto handles = findObjects(session, search, deadline);
    if (!handles) return fail(handles.error());

    EnumerationAttempt found;
    for (CK_OBJECT_HANDLE handle : *handles) {
      const std::string object = "certificate object 0x" + hexNumber(handle);
      static constexpr CK_ATTRIBUTE_TYPE kRead[] = {CKA_LABEL, CKA_ID, CKA_VALUE};
      auto read = readAttributes(session, handle, kRead, deadline);
      if (!read) return fail(read.error());
      if (read->failure && !read->anyValue()) {
        found.recorded.push_back(wrap(object, *read->failure));
        continue;
      }
      TokenObject record;
      record.handle = handle;
      record.objectClass = CKO_CERTIFICATE;
      record.label = bytesText(read->values[0]);
      if (read->values[1]) record.id = *read->values[1];

      static constexpr CK_ATTRIBUTE_TYPE kUniqueId[] = {CKA_UNIQUE_ID};
      auto unique = readAttributes(session, handle, kUniqueId, deadline);
      if (!unique) return fail(unique.error());
      if (unique->values[0]) record.uniqueId = bytesText(unique->values[0]);
      if (unique->failure && unique->failure->rv != CKR_ATTRIBUTE_TYPE_INVALID) {
        found.recorded.push_back(wrap(object + " CKA_UNIQUE_ID", *unique->failure));
      }

      auto certificate = parseCertificate(read->values[2]);
      if (!certificate) {
        found.recorded.push_back(wrap(object + ": parse CKA_VALUE", certificate.error()));
        continue;
      }
      found.certificates.push_back(TokenCertificate{std::move(record), std::move(*certificate)});
      if (read->failure) found.recorded.push_back(wrap(object, *read->failure));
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
      [&deadline](Session& session) -> Result<std::vector<TokenObject>> {
    CK_OBJECT_CLASS object_class = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &object_class, sizeof object_class}};
    auto handles = findObjects(session, search, deadline);
    if (!handles) return fail(handles.error());

    std::vector<TokenObject> keys;
    for (CK_OBJECT_HANDLE handle : *handles) {
      const std::string object = "pkcs11: private key object 0x" + hexNumber(handle);
      // CKA_MODULUS_BITS belongs to public keys; private keys give the modulus itself.
      static constexpr CK_ATTRIBUTE_TYPE kRead[] = {
          CKA_KEY_TYPE, CKA_LABEL, CKA_ID, CKA_MODULUS_BITS, CKA_MODULUS, CKA_ALWAYS_AUTHENTICATE};
      auto read = readAttributes(session, handle, kRead, deadline);
      if (!read) return fail(read.error());
      // Unreadable attributes leave their fields empty; a refused read is a session or token
      // fault that the retry rules should see.
      if (read->refused) return fail(wrap(object, *read->failure));
      TokenObject key;
      key.handle = handle;
      key.objectClass = CKO_PRIVATE_KEY;
      key.keyType = ulongValue(read->values[0]);
      key.algorithm = algorithmName(key.keyType);
      key.label = bytesText(read->values[1]);
      if (read->values[2]) key.id = *read->values[2];
      key.modulusBits = ulongValue(read->values[3]).value_or(bitLength(read->values[4]));
      // Absent or unreadable counts as false: a token that enforces it still answers the
      // signature with CKR_USER_NOT_LOGGED_IN, which ends in the refused second PIN.
      key.alwaysAuthenticate =
          read->values[5] && read->values[5]->size() == 1 && (*read->values[5])[0] != CK_FALSE;

      static constexpr CK_ATTRIBUTE_TYPE kUniqueId[] = {CKA_UNIQUE_ID};
      auto unique = readAttributes(session, handle, kUniqueId, deadline);
      if (!unique) return fail(unique.error());
      if (unique->refused) return fail(wrap(object + " CKA_UNIQUE_ID", *unique->failure));
      if (unique->values[0]) key.uniqueId = bytesText(unique->values[0]);
      keys.push_back(std::move(key));
    }
    return keys;
  };
  return run(deadline, kAttempts, body);
}

Result<std::vector<std::uint8_t>> TokenClient::sign(const Deadline& deadline,
                                                    const TokenObject& key,
                                                    std::span<const std::uint8_t> digest,
                                                    const TokenSignOptions& options) {
  // Both paddings are RSA's: the request is always for an RSA key.
  const std::string requested = "rsa";
  auto request = buildSignRequest(digest, options);
  if (!request) return fail(request.error());
  // Such a key signs only after a login of its own (CKU_CONTEXT_SPECIFIC) for each signature: a
  // second presentation of the PIN, which the run never makes. Refused before the token is
  // asked, so the card sees no signature attempt at all.
  if (key.alwaysAuthenticate) return fail(keyNeedsPinPerSignature(key));

  std::function<Result<std::vector<std::uint8_t>>(Session&)> body =
      [&](Session& session) -> Result<std::vector<std::uint8_t>> {
    const ModuleFunctions& fn = module_->functions();
    if (!signsWithMechanism(token_, request->mechanism)) {
      return fail("pkcs11: " + token_.label() + " has neither standard mechanism 0x" +
                  hexNumber(request->mechanism) + " nor usable alias " +
                  quotedEscaped(request->mechanismName) + " for signing");
    }
    if (!key.algorithm.empty() && key.algorithm != requested) {
      return fail("pkcs11: key algorithm " + quotedEscaped(key.algorithm) +
                  " does not match requested " + quotedEscaped(requested));
    }
    auto handle = locateKey(session, key, deadline);
    if (!handle) return fail(handle.error());

    std::optional<CK_RSA_PKCS_PSS_PARAMS> pss = request->pss;
    CK_MECHANISM mechanism{request->mechanism, pss ? &*pss : nullptr,
                           pss ? static_cast<CK_ULONG>(sizeof *pss) : 0};
    auto rv =
        ModuleFunctions::callInTime(deadline, fn.signInit, session.handle(), &mechanism, *handle);
    if (!rv) return fail(rv.error());
    // From a failed C_SignInit on, and while the signing it starts is unfinished, the session
    // is not reused.
    if (*rv != CKR_OK) {
      session.markBroken();
      return fail(rvError(*rv));
    }
    std::vector<std::uint8_t> data = request->data;
    // Room for the modulus when the key told its size, else for keys up to 4096 bits; a larger
    // signature is fetched again at the size the module asks for.
    std::vector<std::uint8_t> signature(std::max<std::size_t>((key.modulusBits + 7) / 8, 512));
    CK_ULONG length = static_cast<CK_ULONG>(signature.size());
    rv = ModuleFunctions::callInTime(deadline, fn.sign, session.handle(), data.data(),
                                     static_cast<CK_ULONG>(data.size()), signature.data(), &length);
    if (rv && *rv == CKR_BUFFER_TOO_SMALL && length > signature.size()) {
      signature.resize(length);
      rv = ModuleFunctions::callInTime(deadline, fn.sign, session.handle(), data.data(),
                                       static_cast<CK_ULONG>(data.size()), signature.data(),
                                       &length);
    }
    if (!rv) {
      session.markBroken();
      return fail(rv.error());
    }
    if (*rv != CKR_OK) {
      session.markBroken();
      return fail(rvError(*rv));
    }
    if (length > signature.size()) {
      session.markBroken();
      return fail("pkcs11: module reported a signature longer than its buffer");
    }
    signature.resize(length);
    return signature;
  };
  return run(deadline, kAttempts, body);
}

bool TokenClient::signsWith(Padding padding) {
  // Recovery may replace the token's description (under mu_) while another thread asks.
  std::lock_guard lock(mu_);
  return signsWithMechanism(token_, padding == Padding::kPss ? CKM_RSA_PKCS_PSS : CKM_RSA_PKCS);
}

}  // namespace varlow
