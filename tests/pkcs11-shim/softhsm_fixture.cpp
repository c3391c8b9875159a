/*
 * Builds a throwaway SoftHSM2 token store in a temporary directory, fills it with keys,
 * certificates and data, and writes and reads back the shim's configuration and call log. The
 * constructor writes the configuration and sets the environment before SoftHSM2 first starts,
 * because that is how the module finds the new store. Each import gathers attributes in a Template
 * and passes it to createObject, which loads SoftHSM2 through a short-lived SoftHsm, logs in as
 * the user and stores one object. The import label, shared by the imports, decides which token
 * receives it.
 */
#include "pkcs11-shim/softhsm_fixture.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "base/openssl_error.hpp"
#include "support/test_os.hpp"
#include "support/test_pki.hpp"
#include "tokenclient/pkcs11.hpp"
#include "tokenclient/return_values.hpp"

namespace varlow::test {
namespace {

// The call is qualified because, inside this namespace, the bare name would find this very
// function, which returns nothing.
[[noreturn]] void openSslFailure(std::string_view what) {
  throw std::runtime_error(varlow::openSslFailure("OpenSSL: " + std::string(what)));
}

void check(CK_RV rv, std::string_view what) {
  if (rv != CKR_OK) throw std::runtime_error("SoftHSM2 " + std::string(what) + ": " + rvName(rv));
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// SoftHSM2 loaded and initialised for one piece of work, finalised afterwards so that the
// module under test starts from a clean module.
class SoftHsm {
 public:
  // When this constructor throws, the destructor does not run, so C_Finalize is reached only after
  // C_Initialize has succeeded.
  SoftHsm() {
    if (!library_) throw std::runtime_error(std::string("cannot load ") + kSoftHsmModule);
    auto get = reinterpret_cast<CK_C_GetFunctionList>(library_.symbol("C_GetFunctionList"));
    if (get == nullptr || get(&f_) != CKR_OK) {
      throw std::runtime_error("SoftHSM2 gives no function list");
    }
    CK_RV rv = f_->C_Initialize(nullptr);
    if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
      // Left so by a client that was answered CKR_CRYPTOKI_ALREADY_INITIALIZED and, rightly,
      // never finalised: this is a new token, so SoftHSM2 must read its configuration again.
      f_->C_Finalize(nullptr);
      rv = f_->C_Initialize(nullptr);
    }
    check(rv, "C_Initialize");
  }
  // The body runs before library_ is destroyed, so the function table still points into a loaded
  // module here.
  ~SoftHsm() { f_->C_Finalize(nullptr); }
  SoftHsm(const SoftHsm&) = delete;
  SoftHsm& operator=(const SoftHsm&) = delete;

  CK_FUNCTION_LIST* operator->() const { return f_; }

  // The first call, with a null list, only asks for the number of slots; the second fills the list
  // and sets n to the number written, to which the vector is then cut. CK_FALSE asks for slots
  // without a token as well.
  std::vector<CK_SLOT_ID> slots() const {
    CK_ULONG n = 0;
    check(f_->C_GetSlotList(CK_FALSE, nullptr, &n), "C_GetSlotList");
    std::vector<CK_SLOT_ID> slots(n);
    check(f_->C_GetSlotList(CK_FALSE, slots.data(), &n), "C_GetSlotList");
    slots.resize(n);
    return slots;
  }

  // The slot of the initialised token labelled `label`.
  CK_SLOT_ID slotOf(std::string_view label) const {
    for (CK_SLOT_ID slot : slots()) {
      CK_TOKEN_INFO info{};
      if (f_->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
      if (!(info.flags & CKF_TOKEN_INITIALIZED)) continue;
      // The label field is 32 bytes padded with blanks and has no terminating zero, so its length
      // is given explicitly and the padding stripped: "signing" followed by 25 blanks compares
      // equal to "signing".
      std::string_view have(reinterpret_cast<const char*>(info.label), sizeof info.label);
      while (!have.empty() && have.back() == ' ') have.remove_suffix(1);
      if (have == label) return slot;
    }
    throw std::runtime_error("SoftHSM2 has no token labelled " + std::string(label));
  }

 private:
  TestLibrary library_{kSoftHsmModule};
  CK_FUNCTION_LIST* f_ = nullptr;
};

// A C_CreateObject template that owns its values and cleanses them (key material) afterwards.
class Template {
 public:
  ~Template() {
    for (auto& [type, value] : values_) OPENSSL_cleanse(value.data(), value.size());
  }
  Template& add(CK_ATTRIBUTE_TYPE type, Bytes value) {
    // The buffer is moved in, and growing the vector moves the buffers too, so this step leaves no
    // second copy of key bytes that the destructor would miss.
    values_.emplace_back(type, std::move(value));
    return *this;
  }
  Template& add(CK_ATTRIBUTE_TYPE type, std::span<const std::uint8_t> value) {
    return add(type, Bytes(value.begin(), value.end()));
  }
  // PKCS#11 takes numeric attributes as a CK_ULONG in the machine's own layout, so the object's
  // bytes are copied as they lie: 8 of them where CK_ULONG has 64 bits, 4 where it has 32.
  Template& addUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    return add(type, Bytes(p, p + sizeof value));
  }
  Template& addBool(CK_ATTRIBUTE_TYPE type, bool value) {
    // The braces make a vector holding this one byte; parentheses would take the value as a
    // length.
    return add(type, Bytes{value ? CK_TRUE : CK_FALSE});
  }
  // The returned entries point into values_ without owning anything, so they can be used only
  // while this Template lives.
  std::vector<CK_ATTRIBUTE> attributes() {
    std::vector<CK_ATTRIBUTE> out;
    for (auto& [type, value] : values_) {
      out.push_back(CK_ATTRIBUTE{type, value.data(), static_cast<CK_ULONG>(value.size())});
    }
    return out;
  }

 private:
  std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> values_;
};

// Returns the number as big-endian bytes, with leading zeros up to pad_to. The larger of the two
// sizes is used, so a number longer than pad_to is not cut, and the default of 0 gives the
// shortest form. With pad_to 32, a 31-byte number comes back as 32 bytes starting with 0x00.
Bytes bnParam(EVP_PKEY* key, const char* name, int pad_to = 0) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &bn)) openSslFailure(std::string("read key ") + name);
  int size = std::max(pad_to, BN_num_bytes(bn));
  Bytes out(static_cast<std::size_t>(size));
  BN_bn2binpad(bn, out.data(), size);
  // Wipes the number before freeing it, since it may be a private component.
  BN_clear_free(bn);
  return out;
}

template <class T, int (*I2d)(const T*, unsigned char**)>
Bytes der(const T* object) {
  // With a null output the encoder only reports the size needed.
  int size = I2d(object, nullptr);
  if (size <= 0) openSslFailure("DER encoding");
  Bytes out(static_cast<std::size_t>(size));
  // The encoder advances the pointer it is given past what it wrote, so it gets this copy.
  unsigned char* p = out.data();
  I2d(object, &p);
  return out;
}

}  // namespace

const char* shimPath() { return VARLOW_SHIM_PATH; }
const char* shimV2Path() { return VARLOW_SHIM_V2_PATH; }

std::vector<std::string> ShimFiles::lines() const {
  std::vector<std::string> out;
  // A log that does not exist yet fails to open, the loop ends at once and the result is empty.
  // The file is read anew on each call, so later shim calls show up.
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::size_t ShimFiles::count(std::string_view function) const {
  std::size_t n = 0;
  for (const std::string& line : lines()) {
    // The size test comes first so that the index after the name stays within the line; a line
    // made of the name alone is not counted.
    if (line.size() > function.size() && line.starts_with(function) &&
        line[function.size()] == ' ') {
      ++n;
    }
  }
  return n;
}

std::string ShimFiles::text() const {
  std::ifstream in(log);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

SoftHsmToken::SoftHsmToken() : SoftHsmToken(Options{}) {}

// import_label_ is copied from options_ and not from the parameter, which has been moved from by
// then. This relies on options_ being declared before import_label_.
SoftHsmToken::SoftHsmToken(Options options)
    : options_(std::move(options)), import_label_(options_.label) {
  dir_ = makeTempDir("varlow-softhsm");
  conf_ = dir_ / "softhsm2.conf";
  std::filesystem::create_directory(dir_ / "tokens");
  {
    // The inner block closes the stream, so the file is complete on disk before initToken makes
    // SoftHSM2 read it.
    std::ofstream out(conf_);
    out << "directories.tokendir = " << (dir_ / "tokens").string() << "\n"
        << "objectstore.backend = file\n"
        << "log.level = ERROR\n"
        << "slots.removable = false\n";
    if (!out) throw std::runtime_error("cannot write " + conf_.string());
  }
  // Both values are saved before anything here changes them; writeShimConfig may later set the
  // second one several times.
  saved_softhsm_conf_ = getEnv("SOFTHSM2_CONF");
  saved_shim_config_ = getEnv("VARLOW_SHIM_CONFIG");
  setEnv("SOFTHSM2_CONF", conf_.string());

  initToken(options_.label);
}

void SoftHsmToken::addToken(std::string label) {
  // The import label changes only after the token exists, so a failure leaves imports going to the
  // previous one.
  initToken(label);
  import_label_ = std::move(label);
}

void SoftHsmToken::initToken(const std::string& token_label) {
  // The token is set up as softhsm2-util --init-token --free would, without a child process.
  SoftHsm softhsm;
  std::optional<CK_SLOT_ID> free_slot;
  for (CK_SLOT_ID slot : softhsm.slots()) {
    CK_TOKEN_INFO info{};
    if (softhsm->C_GetTokenInfo(slot, &info) == CKR_OK && !(info.flags & CKF_TOKEN_INITIALIZED)) {
      free_slot = slot;
      break;
    }
  }
  if (!free_slot) throw std::runtime_error("SoftHSM2 shows no uninitialised token");
  CK_UTF8CHAR label[32];
  // C_InitToken expects exactly 32 bytes, blank-padded and without a terminator. A longer label is
  // cut to 32, while slotOf compares the whole text, so labels need to fit in 32 bytes.
  std::fill(std::begin(label), std::end(label), ' ');
  std::copy_n(token_label.begin(), std::min(token_label.size(), sizeof label), label);
  Bytes so_pin = bytesOf(options_.so_pin);
  Bytes pin = bytesOf(options_.pin);
  // The order matters: C_InitToken sets the SO PIN, the SO login uses it, and C_InitPIN, which
  // needs a read-write session with the SO logged in, sets the user PIN that createObject logs in
  // with.
  check(softhsm->C_InitToken(*free_slot, so_pin.data(), so_pin.size(), label), "C_InitToken");
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  check(softhsm->C_OpenSession(*free_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                               &session),
        "C_OpenSession");
  check(softhsm->C_Login(session, CKU_SO, so_pin.data(), so_pin.size()), "C_Login (SO)");
  check(softhsm->C_InitPIN(session, pin.data(), pin.size()), "C_InitPIN");
  softhsm->C_CloseSession(session);
}

SoftHsmToken::~SoftHsmToken() {
  restoreEnv("SOFTHSM2_CONF", saved_softhsm_conf_);
  restoreEnv("VARLOW_SHIM_CONFIG", saved_shim_config_);
  std::error_code ignored;
  // The variable's mere presence keeps the directory, whatever its value. The error_code overload
  // keeps a failed removal from throwing out of the destructor.
  if (!std::getenv("VARLOW_KEEP_TOKEN")) std::filesystem::remove_all(dir_, ignored);
}

namespace {

void createObject(const SoftHsmToken& token, Template& t) {
  SoftHsm softhsm;
  CK_SLOT_ID slot = softhsm.slotOf(token.importLabel());
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  check(
      softhsm->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
      "C_OpenSession");
  Bytes pin = bytesOf(token.pin());
  // The result is held in rv and checked only after the session is closed. A failed login skips
  // the creation, so the shared message covers either step and the code in it tells what went
  // wrong.
  CK_RV rv = softhsm->C_Login(session, CKU_USER, pin.data(), pin.size());
  if (rv == CKR_OK) {
    std::vector<CK_ATTRIBUTE> attributes = t.attributes();
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    rv = softhsm->C_CreateObject(session, attributes.data(), attributes.size(), &object);
  }
  softhsm->C_CloseSession(session);
  check(rv, "C_Login / C_CreateObject");
}

}  // namespace

void SoftHsmToken::importPrivateKey(EVP_PKEY* key, std::span<const std::uint8_t> id,
                                    std::string_view label, bool alwaysAuthenticate) {
  Template t;
  t.addUlong(CKA_CLASS, CKO_PRIVATE_KEY)
      .addBool(CKA_TOKEN, true)
      .addBool(CKA_PRIVATE, true)
      .addBool(CKA_SENSITIVE, true)
      .addBool(CKA_SIGN, true)
      .add(CKA_ID, id)
      .add(CKA_LABEL, bytesOf(label));
  if (alwaysAuthenticate) t.addBool(CKA_ALWAYS_AUTHENTICATE, true);
  // The key must carry its private parts: a public-only key, or an RSA key without its primes and
  // CRT values, makes bnParam throw before anything is written to the token.
  if (EVP_PKEY_is_a(key, "RSA")) {
    t.addUlong(CKA_KEY_TYPE, CKK_RSA)
        .add(CKA_MODULUS, bnParam(key, OSSL_PKEY_PARAM_RSA_N))
        .add(CKA_PUBLIC_EXPONENT, bnParam(key, OSSL_PKEY_PARAM_RSA_E))
        .add(CKA_PRIVATE_EXPONENT, bnParam(key, OSSL_PKEY_PARAM_RSA_D))
        .add(CKA_PRIME_1, bnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1))
        .add(CKA_PRIME_2, bnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2))
        .add(CKA_EXPONENT_1, bnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1))
        .add(CKA_EXPONENT_2, bnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2))
        .add(CKA_COEFFICIENT, bnParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
  } else if (EVP_PKEY_is_a(key, "EC")) {
    char group[64];
    std::size_t group_len = 0;
    if (!EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                        &group_len)) {
      openSslFailure("read EC group");
    }
    // CKA_EC_PARAMS names the curve by its DER-encoded object identifier, so the group name is
    // turned into an OpenSSL object first.
    const ASN1_OBJECT* curve = OBJ_nid2obj(OBJ_txt2nid(group));
    if (curve == nullptr) openSslFailure(std::string("curve ") + group);
    t.addUlong(CKA_KEY_TYPE, CKK_EC)
        .add(CKA_EC_PARAMS, der<ASN1_OBJECT, i2d_ASN1_OBJECT>(curve))
        .add(CKA_VALUE, bnParam(key, OSSL_PKEY_PARAM_PRIV_KEY, (EVP_PKEY_get_bits(key) + 7) / 8));
  } else {
    throw std::runtime_error("importPrivateKey takes RSA and EC keys only");
  }
  createObject(*this, t);
}

void SoftHsmToken::importCertificate(std::span<const std::uint8_t> der_encoding,
                                     std::optional<std::span<const std::uint8_t>> id,
                                     std::string_view label) {
  // The subject, issuer and serial number read below belong to this parsed certificate, which has
  // to outlive their encoding.
  X509Ptr parsed = testpki::parse(der_encoding);
  const X509* cert = parsed.get();
  Template t;
  t.addUlong(CKA_CLASS, CKO_CERTIFICATE)
      .addUlong(CKA_CERTIFICATE_TYPE, CKC_X_509)
      .addBool(CKA_TOKEN, true)
      .addBool(CKA_PRIVATE, false)
      .add(CKA_LABEL, bytesOf(label))
      .add(CKA_SUBJECT, der<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(cert)))
      .add(CKA_ISSUER, der<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(cert)))
      .add(CKA_SERIAL_NUMBER, der<ASN1_INTEGER, i2d_ASN1_INTEGER>(X509_get0_serialNumber(cert)))
      .add(CKA_VALUE, der_encoding);
  // An absent id leaves the attribute out altogether, whereas an empty span would still add CKA_ID
  // with zero length.
  if (id) t.add(CKA_ID, *id);
  createObject(*this, t);
}

// The value is never parsed, so there is no issuer or serial number to add, and malformed bytes
// can be stored.
void SoftHsmToken::importCertificateValue(std::span<const std::uint8_t> value,
                                          std::optional<std::span<const std::uint8_t>> id,
                                          std::string_view label) {
  Template t;
  t.addUlong(CKA_CLASS, CKO_CERTIFICATE)
      .addUlong(CKA_CERTIFICATE_TYPE, CKC_X_509)
      .addBool(CKA_TOKEN, true)
      .addBool(CKA_PRIVATE, false)
      .add(CKA_LABEL, bytesOf(label))
      .add(CKA_SUBJECT, Bytes{0x30, 0x00})  // an empty Name: the module asks for a subject
      .add(CKA_VALUE, value);
  if (id) t.add(CKA_ID, *id);
  createObject(*this, t);
}

void SoftHsmToken::importData(std::span<const std::uint8_t> value, std::string_view label) {
  Template t;
  t.addUlong(CKA_CLASS, CKO_DATA)
      .addBool(CKA_TOKEN, true)
      .addBool(CKA_PRIVATE, false)
      .add(CKA_LABEL, bytesOf(label))
      .add(CKA_APPLICATION, bytesOf("varlow-test"))
      .add(CKA_VALUE, value);
  createObject(*this, t);
}

SoftHsmToken::Credential SoftHsmToken::addCredential(EVP_PKEY* key, Bytes id, std::string label) {
  Bytes cert = testpki::makeCertificate({.subject = {{"CN", label}}, .key = key});
  // id and label are moved only in the return statement, after both imports have used them. If the
  // certificate import throws, the key is already on the token.
  importPrivateKey(key, id, label);
  importCertificate(cert, std::span<const std::uint8_t>(id), label);
  return Credential{key, std::move(cert), std::move(id), std::move(label)};
}

ShimFiles SoftHsmToken::writeShimConfig(std::string_view directives, std::string_view name) const {
  // The default name gives shim.conf and shim.log. Using a name again overwrites its configuration
  // but does not touch its log here, so earlier lines can still be counted.
  ShimFiles files{dir_ / (std::string(name) + ".conf"), dir_ / (std::string(name) + ".log")};
  std::ofstream out(files.config);
  out << "target " << kSoftHsmModule << "\n"
      << "log " << files.log.string() << "\n"
      << directives << "\n";
  if (!out) throw std::runtime_error("cannot write " + files.config.string());
  // The latest configuration written is the one this process points to, until the destructor
  // restores the saved value.
  setEnv("VARLOW_SHIM_CONFIG", files.config.string());
  return files;
}

}  // namespace varlow::test
