#include "transport/token_key_provider.hpp"

#include <openssl/bn.h>
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/c_callback.hpp"
#include "base/hash.hpp"
#include "base/openssl_error.hpp"

namespace varlow {
namespace {

using ParamBuildPtr = CPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamsPtr = CPtr<OSSL_PARAM, OSSL_PARAM_free>;

// OpenSSL reads these at fetch time, long after registration: static storage. The name must be
// RSA's own (libssl looks the key up with EVP_PKEY_is_a(key, "RSA"); any other name gives
// "unknown certificate type").
constexpr char kProviderName[] = "tokenkey";
constexpr char kAlgorithmNames[] = "RSA:rsaEncryption:1.2.840.113549.1.1.1";
constexpr char kAlgorithmProperties[] = "provider=tokenkey";
// The key parameter that carries the Signer pointer. Only makeSignerKey supplies it, so import
// refuses every key that OpenSSL would like to move into this provider from elsewhere.
constexpr char kSignerParam[] = "varlow-signer";
// The key parameter that carries the CallbackSlot of the connection the key belongs to: where
// the signer's refusal and any fault inside our functions are kept for that connection.
constexpr char kSlotParam[] = "varlow-callback-slot";

struct TokenKey {
  const Signer* signer = nullptr;
  CallbackSlot* slot = nullptr;  // none for a key made outside any connection
  BignumPtr n;
  BignumPtr e;
};

CallbackSlot* slotOf(const void* keydata) {
  const auto* key = static_cast<const TokenKey*>(keydata);
  return key ? key->slot : nullptr;
}

struct SignatureContext {
  const TokenKey* key = nullptr;
  std::optional<Hash> hash;
  bool pss = false;
  long saltLength = RSA_PSS_SALTLEN_DIGEST;
};

int modulusBytes(const TokenKey& key) { return BN_num_bytes(key.n.get()); }

// ---- key manager ----

// Every function below that does more than hand out a static table runs through
// callbackBarrier, with the slot of the key's connection where it has one.

void* keyNew(void*) noexcept {
  return callbackBarrier(nullptr, static_cast<void*>(nullptr),
                         [] { return static_cast<void*>(new (std::nothrow) TokenKey); });
}

void keyFree(void* keydata) noexcept {
  callbackBarrier(nullptr, [&] { delete static_cast<TokenKey*>(keydata); });
}

int keyHas(const void* keydata, int selection) noexcept {
  return callbackBarrier(slotOf(keydata), 0, [&] {
    const auto* key = static_cast<const TokenKey*>(keydata);
    if (!key) return 0;
    // The private half is the signer, which every key of ours holds once imported.
    if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0 && (!key->n || !key->e || !key->signer)) {
      return 0;
    }
    return 1;
  });
}

// libssl reads these once when the key is set and caches them. max-size must be the modulus
// size: with 0, libssl silently drops every PSS scheme. The signer pointer is answered too, for
// connectionKey to make a connection's own key from a shared one.
int keyGetParamsUnguarded(void* keydata, OSSL_PARAM params[]) {
  const auto* key = static_cast<const TokenKey*>(keydata);
  if (!key || !key->n) return 0;
  const int bits = BN_num_bits(key->n.get());
  OSSL_PARAM* p = nullptr;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) && !OSSL_PARAM_set_int(p, bits)) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) &&
      !OSSL_PARAM_set_int(p, BN_security_bits(bits, -1))) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) &&
      !OSSL_PARAM_set_int(p, modulusBytes(*key))) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, kSignerParam)) &&
      !OSSL_PARAM_set_octet_string(p, &key->signer, sizeof key->signer)) {
    return 0;
  }
  return 1;
}

int keyGetParams(void* keydata, OSSL_PARAM params[]) noexcept {
  return callbackBarrier(slotOf(keydata), 0,
                         [&] { return keyGetParamsUnguarded(keydata, params); });
}

const OSSL_PARAM* keyGettableParams(void*) noexcept {
  static const OSSL_PARAM kGettable[] = {OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
                                         OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
                                         OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
                                         OSSL_PARAM_octet_string(kSignerParam, nullptr, 0),
                                         OSSL_PARAM_END};
  return kGettable;
}

int keyImportUnguarded(void* keydata, int selection, const OSSL_PARAM params[]) {
  auto* key = static_cast<TokenKey*>(keydata);
  if (!key || (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) == 0) return 0;
  const OSSL_PARAM* signer = OSSL_PARAM_locate_const(params, kSignerParam);
  if (!signer || signer->data_type != OSSL_PARAM_OCTET_STRING ||
      signer->data_size != sizeof(const Signer*) || !signer->data) {
    return 0;
  }
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  const OSSL_PARAM* pn = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_N);
  const OSSL_PARAM* pe = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_E);
  if (!pn || !pe || !OSSL_PARAM_get_BN(pn, &n)) return 0;
  key->n.reset(n);
  if (!OSSL_PARAM_get_BN(pe, &e)) return 0;
  key->e.reset(e);
  std::memcpy(&key->signer, signer->data, sizeof key->signer);
  if (const OSSL_PARAM* slot = OSSL_PARAM_locate_const(params, kSlotParam)) {
    if (slot->data_type != OSSL_PARAM_OCTET_STRING || slot->data_size != sizeof key->slot ||
        !slot->data) {
      return 0;
    }
    std::memcpy(&key->slot, slot->data, sizeof key->slot);
  }
  return key->signer && !BN_is_zero(key->n.get()) ? 1 : 0;
}

int keyImport(void* keydata, int selection, const OSSL_PARAM params[]) noexcept {
  return callbackBarrier(slotOf(keydata), 0,
                         [&] { return keyImportUnguarded(keydata, selection, params); });
}

const OSSL_PARAM* keyImportTypes(int selection) noexcept {
  static const OSSL_PARAM kTypes[] = {OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
                                      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
                                      OSSL_PARAM_octet_string(kSignerParam, nullptr, 0),
                                      OSSL_PARAM_octet_string(kSlotParam, nullptr, 0),
                                      OSSL_PARAM_END};
  return (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 ? kTypes : nullptr;
}

// Only the public half leaves: EVP_PKEY_eq copies it into the default provider to compare it
// with a certificate's key. Any selection with the private key must fail, or libcrypto would
// take a public-only copy elsewhere and try to sign with it there.
int keyExportUnguarded(void* keydata, int selection, OSSL_CALLBACK* callback, void* cbarg) {
  const auto* key = static_cast<const TokenKey*>(keydata);
  if (!key || !key->n || (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) == 0) return callback(nullptr, cbarg);
  ParamBuildPtr build(OSSL_PARAM_BLD_new());
  if (!build || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, key->n.get()) ||
      !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, key->e.get())) {
    return 0;
  }
  ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  return params ? callback(params.get(), cbarg) : 0;
}

int keyExport(void* keydata, int selection, OSSL_CALLBACK* callback, void* cbarg) noexcept {
  return callbackBarrier(slotOf(keydata), 0,
                         [&] { return keyExportUnguarded(keydata, selection, callback, cbarg); });
}

const OSSL_PARAM* keyExportTypes(int selection) noexcept {
  static const OSSL_PARAM kTypes[] = {OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
                                      OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
                                      OSSL_PARAM_END};
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) return nullptr;
  return (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 ? kTypes : nullptr;
}

int keyMatch(const void* keydata1, const void* keydata2, int selection) noexcept {
  return callbackBarrier(slotOf(keydata1), 0, [&] {
    const auto* a = static_cast<const TokenKey*>(keydata1);
    const auto* b = static_cast<const TokenKey*>(keydata2);
    if (!a || !b || !a->n || !b->n) return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return 1;
    return BN_cmp(a->n.get(), b->n.get()) == 0 && BN_cmp(a->e.get(), b->e.get()) == 0 ? 1 : 0;
  });
}

// ---- signature ----

CallbackSlot* slotOfContext(const void* ctx) {
  const auto* context = static_cast<const SignatureContext*>(ctx);
  return context ? slotOf(context->key) : nullptr;
}

void* sigNewCtx(void*, const char*) noexcept {
  return callbackBarrier(nullptr, static_cast<void*>(nullptr),
                         [] { return static_cast<void*>(new (std::nothrow) SignatureContext); });
}

void sigFreeCtx(void* ctx) noexcept {
  callbackBarrier(slotOfContext(ctx), [&] { delete static_cast<SignatureContext*>(ctx); });
}

void* sigDupCtx(void* ctx) noexcept {
  return callbackBarrier(slotOfContext(ctx), static_cast<void*>(nullptr), [&] {
    return static_cast<void*>(new (std::nothrow)
                                  SignatureContext(*static_cast<const SignatureContext*>(ctx)));
  });
}

// The hash of `mdname` when the signer can be asked for it with either padding.
std::optional<Hash> servableHash(const char* mdname) {
  // libssl names the same digest "SHA2-256" and "SHA256"; hashByOpenSslName accepts every alias.
  const std::optional<Hash> hash = hashByOpenSslName(mdname);
  if (!hash) return std::nullopt;
  const HashInfo& row = *findHash(*hash);
  if (row.digestInfoPrefix.empty() && row.pkcs11Hash == 0) return std::nullopt;
  return hash;
}

int sigSetCtxParamsUnguarded(void* vctx, const OSSL_PARAM params[]) {
  auto* ctx = static_cast<SignatureContext*>(vctx);
  if (!ctx) return 0;
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PAD_MODE)) {
    // EVP_PKEY_CTX_set_rsa_padding arrives as the integer; a textual setting as the name.
    int mode = 0;
    if (const char* text = nullptr; p->data_type == OSSL_PARAM_UTF8_STRING) {
      if (!OSSL_PARAM_get_utf8_string_ptr(p, &text)) return 0;
      const std::string_view name(text);
      mode = name == OSSL_PKEY_RSA_PAD_MODE_PSS       ? RSA_PKCS1_PSS_PADDING
             : name == OSSL_PKEY_RSA_PAD_MODE_PKCSV15 ? RSA_PKCS1_PADDING
                                                      : 0;
    } else if (!OSSL_PARAM_get_int(p, &mode)) {
      return 0;
    }
    if (mode != RSA_PKCS1_PSS_PADDING && mode != RSA_PKCS1_PADDING) return 0;
    ctx->pss = mode == RSA_PKCS1_PSS_PADDING;
  }
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PSS_SALTLEN)) {
    // EVP_PKEY_CTX_set_rsa_pss_saltlen turns its integer into "digest", "max", "auto" or the
    // number in decimal; the negative values keep OpenSSL's meaning for the signer to read.
    long salt = 0;
    if (const char* chars = nullptr; p->data_type == OSSL_PARAM_UTF8_STRING) {
      if (!OSSL_PARAM_get_utf8_string_ptr(p, &chars)) return 0;
      const std::string_view text(chars);
      if (text == OSSL_PKEY_RSA_PSS_SALT_LEN_DIGEST) {
        salt = RSA_PSS_SALTLEN_DIGEST;
      } else if (text == OSSL_PKEY_RSA_PSS_SALT_LEN_MAX) {
        salt = RSA_PSS_SALTLEN_MAX;
      } else if (text == OSSL_PKEY_RSA_PSS_SALT_LEN_AUTO) {
        salt = RSA_PSS_SALTLEN_AUTO;
      } else {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), salt);
        if (ec != std::errc() || end != text.data() + text.size() || salt < 0) return 0;
      }
    } else if (!OSSL_PARAM_get_long(p, &salt) || salt < RSA_PSS_SALTLEN_MAX) {
      return 0;
    }
    ctx->saltLength = salt;
  }
  return 1;
}

int sigSetCtxParams(void* vctx, const OSSL_PARAM params[]) noexcept {
  return callbackBarrier(slotOfContext(vctx), 0,
                         [&] { return sigSetCtxParamsUnguarded(vctx, params); });
}

// libssl asks for the padding and salt through EVP_PKEY_CTX ctrls, which OpenSSL 3.0 turns into
// these parameters only when the signature lists them; without them a PSS handshake ends with
// internal_error. Declared as text, as OpenSSL's own RSA signature does.
const OSSL_PARAM* sigSettableCtxParams(void*, void*) noexcept {
  static const OSSL_PARAM kSettable[] = {
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr, 0), OSSL_PARAM_END};
  return kSettable;
}

// Also libssl's probe while it chooses a scheme (newctx, this, freectx, for every candidate):
// nothing here may reach the signer, and a digest we cannot serve answers 0 so that libssl
// skips the scheme.
int sigDigestSignInit(void* vctx, const char* mdname, void* provkey,
                      const OSSL_PARAM params[]) noexcept {
  return callbackBarrier(slotOf(provkey), 0, [&] {
    auto* ctx = static_cast<SignatureContext*>(vctx);
    const auto* key = static_cast<const TokenKey*>(provkey);
    if (!ctx || !key || !key->signer || !mdname) return 0;
    ctx->hash = servableHash(mdname);
    if (!ctx->hash) return 0;
    ctx->key = key;
    ctx->pss = false;
    ctx->saltLength = RSA_PSS_SALTLEN_DIGEST;
    return sigSetCtxParamsUnguarded(ctx, params);
  });
}

// The signer's refusal is kept in the slot of the key's connection, which puts it in the
// request's error; a key without one (made outside any connection) only fails the signature.
void refuse(const SignatureContext& ctx, Error error) {
  if (CallbackSlot* slot = ctx.key->slot) slot->keepRefusal(std::move(error));
}

int sigDigestSignUnguarded(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize,
                           const unsigned char* tbs, size_t tbslen) {
  auto* ctx = static_cast<SignatureContext*>(vctx);
  if (!ctx || !ctx->key || !ctx->hash || !siglen) return 0;
  // The size query comes before every signature; it must not cost a signer call.
  if (!sig) {
    *siglen = static_cast<size_t>(modulusBytes(*ctx->key));
    return 1;
  }
  const HashInfo& hash = *findHash(*ctx->hash);
  // libssl hands over the whole transcript: hash it here, in the default provider.
  EvpMdPtr md(EVP_MD_fetch(nullptr, hash.opensslName, "provider=default"));
  std::vector<std::uint8_t> digest(hash.size);
  unsigned int length = 0;
  if (!md || EVP_Digest(tbs, tbslen, digest.data(), &length, md.get(), nullptr) != 1 ||
      length != digest.size()) {
    return 0;
  }
  SignerOptions options{.hash = ctx->hash, .pss = std::nullopt};
  if (ctx->pss) options.pss = PssRequest{.saltLength = ctx->saltLength};
  auto signature = ctx->key->signer->Sign(digest, &options);
  if (!signature) {
    refuse(*ctx, std::move(signature.error()));
    return 0;
  }
  if (signature->size() > sigsize) {
    refuse(*ctx,
           Error{"token key: the signer returned " + std::to_string(signature->size()) +
                     " signature bytes, more than the " + std::to_string(sigsize) + " expected",
                 std::nullopt});
    return 0;
  }
  std::memcpy(sig, signature->data(), signature->size());
  *siglen = signature->size();
  return 1;
}

int sigDigestSign(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize,
                  const unsigned char* tbs, size_t tbslen) noexcept {
  return callbackBarrier(slotOfContext(vctx), 0, [&] {
    return sigDigestSignUnguarded(vctx, sig, siglen, sigsize, tbs, tbslen);
  });
}

// ---- provider ----

template <class F>
OSSL_DISPATCH entry(int id, F* function) {
  // OpenSSL's dispatch tables are typeless: every function travels as void (*)(void).
  return {id, reinterpret_cast<void (*)(void)>(function)};
}

const OSSL_DISPATCH kKeyManagement[] = {
    entry(OSSL_FUNC_KEYMGMT_NEW, keyNew),
    entry(OSSL_FUNC_KEYMGMT_FREE, keyFree),
    entry(OSSL_FUNC_KEYMGMT_HAS, keyHas),
    entry(OSSL_FUNC_KEYMGMT_GET_PARAMS, keyGetParams),
    entry(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, keyGettableParams),
    entry(OSSL_FUNC_KEYMGMT_IMPORT, keyImport),
    entry(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, keyImportTypes),
    entry(OSSL_FUNC_KEYMGMT_EXPORT, keyExport),
    entry(OSSL_FUNC_KEYMGMT_EXPORT_TYPES, keyExportTypes),
    entry(OSSL_FUNC_KEYMGMT_MATCH, keyMatch),
    {0, nullptr},
};

const OSSL_DISPATCH kSignature[] = {
    entry(OSSL_FUNC_SIGNATURE_NEWCTX, sigNewCtx),
    entry(OSSL_FUNC_SIGNATURE_FREECTX, sigFreeCtx),
    entry(OSSL_FUNC_SIGNATURE_DUPCTX, sigDupCtx),
    entry(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, sigDigestSignInit),
    entry(OSSL_FUNC_SIGNATURE_DIGEST_SIGN, sigDigestSign),
    entry(OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, sigSetCtxParams),
    entry(OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, sigSettableCtxParams),
    {0, nullptr},
};

const OSSL_ALGORITHM kKeyManagementAlgorithms[] = {
    {kAlgorithmNames, kAlgorithmProperties, kKeyManagement, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM kSignatureAlgorithms[] = {
    {kAlgorithmNames, kAlgorithmProperties, kSignature, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* queryOperation(void*, int operation, int* no_cache) noexcept {
  *no_cache = 0;
  switch (operation) {
    case OSSL_OP_KEYMGMT: return kKeyManagementAlgorithms;
    case OSSL_OP_SIGNATURE: return kSignatureAlgorithms;
    default: return nullptr;
  }
}

const OSSL_DISPATCH kProvider[] = {
    entry(OSSL_FUNC_PROVIDER_QUERY_OPERATION, queryOperation),
    {0, nullptr},
};

int providerInit(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                 void** provctx) noexcept {
  *out = kProvider;
  // No state of its own; OpenSSL only wants a non-null context back.
  *provctx = const_cast<OSSL_CORE_HANDLE*>(handle);
  return 1;
}

using ProviderPtr = CPtr<OSSL_PROVIDER, OSSL_PROVIDER_unload>;

// Our references to the loaded providers. They are given back at exit, before OpenSSL's own
// clean-up (registered earlier, so it runs later), which would otherwise leave both behind.
struct LoadedProviders {
  ProviderPtr defaults;
  ProviderPtr token;
  Result<void> outcome;
};

LoadedProviders loadOnce() {
  LoadedProviders loaded;
  // 3.0.0 does not fall back to the key's own provider when a key cannot be exported, so it would
  // never reach our signature.
  if (OpenSSL_version_num() < 0x30000010L) {
    loaded.outcome = fail("token key: OpenSSL 3.0.1 or later is needed, found " +
                          std::string(OpenSSL_version(OPENSSL_VERSION)));
    return loaded;
  }
  if (OSSL_PROVIDER_add_builtin(nullptr, kProviderName, providerInit) != 1) {
    loaded.outcome = fail(openSslFailure("cannot register the token key provider"));
    return loaded;
  }
  // Loading any provider by hand turns off the implicit loading of "default", without which no
  // certificate could even be parsed.
  loaded.defaults.reset(OSSL_PROVIDER_load(nullptr, "default"));
  if (!loaded.defaults) {
    loaded.outcome = fail(openSslFailure("cannot load OpenSSL's default provider"));
    return loaded;
  }
  loaded.token.reset(OSSL_PROVIDER_load(nullptr, kProviderName));
  if (!loaded.token) {
    loaded.outcome = fail(openSslFailure("cannot load the token key provider"));
    return loaded;
  }
  // A preference, not a requirement: fetches that name no provider (server chain verification)
  // must get the default RSA, not ours; a mandatory "provider=default" would also keep libssl
  // from falling back to our key's own provider, and the client would send no certificate.
  if (EVP_set_default_properties(nullptr, "?provider=default") != 1) {
    loaded.outcome = fail(openSslFailure("cannot prefer OpenSSL's default provider"));
  }
  return loaded;
}

}  // namespace

Result<void> loadTokenKeyProvider() {
  static const LoadedProviders loaded = loadOnce();
  return loaded.outcome;
}

namespace {

Result<EvpPkeyPtr> makeKey(const Signer& signer, CallbackSlot* slot) {
  if (auto loaded = loadTokenKeyProvider(); !loaded) return fail(loaded.error());
  EVP_PKEY* public_key = signer.Public();
  if (!public_key || !EVP_PKEY_is_a(public_key, "RSA")) {
    return fail("token key: the signer's public key is not RSA");
  }
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  const bool got_n = EVP_PKEY_get_bn_param(public_key, OSSL_PKEY_PARAM_RSA_N, &n) == 1;
  BignumPtr modulus(n);
  const bool got_e = EVP_PKEY_get_bn_param(public_key, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  BignumPtr exponent(e);
  if (!got_n || !got_e) return fail(openSslFailure("cannot read the RSA public key"));

  const Signer* pointer = &signer;
  ParamBuildPtr build(OSSL_PARAM_BLD_new());
  if (!build || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) ||
      !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) ||
      !OSSL_PARAM_BLD_push_octet_string(build.get(), kSignerParam, &pointer, sizeof pointer) ||
      (slot && !OSSL_PARAM_BLD_push_octet_string(build.get(), kSlotParam, &slot, sizeof slot))) {
    return fail(openSslFailure("cannot describe the token key"));
  }
  ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", kAlgorithmProperties));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return fail(openSslFailure("cannot make the token key"));
  }
  return EvpPkeyPtr(key);
}

}  // namespace

Result<EvpPkeyPtr> makeSignerKey(const Signer& signer) { return makeKey(signer, nullptr); }

Result<EvpPkeyPtr> connectionKey(EVP_PKEY* key, CallbackSlot* slot) {
  const OSSL_PROVIDER* provider = EVP_PKEY_get0_provider(key);
  const Signer* signer = nullptr;
  std::size_t length = 0;
  if (!slot || !provider || std::string_view(OSSL_PROVIDER_get0_name(provider)) != kProviderName ||
      EVP_PKEY_get_octet_string_param(key, kSignerParam, reinterpret_cast<unsigned char*>(&signer),
                                      sizeof signer, &length) != 1 ||
      length != sizeof signer || !signer) {
    // Not a key of ours (nothing of it runs in our callbacks), or no connection to bind it to.
    if (EVP_PKEY_up_ref(key) != 1) return fail(openSslFailure("cannot share the client key"));
    return EvpPkeyPtr(key);
  }
  return makeKey(*signer, slot);
}

}  // namespace varlow
