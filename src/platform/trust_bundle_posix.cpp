#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/openssl_error.hpp"
#include "base/openssl_ptr.hpp"
#include "platform/trust_bundle.hpp"

namespace varlow::platform {
namespace {

using Bytes = std::span<const std::uint8_t>;

// One DER element: its tag and its contents.
struct Element {
  std::uint8_t tag;
  Bytes contents;
};

// Takes the next element off the front of `in`. Only single-byte tags and definite lengths,
// which is all DER allows in a certificate's first fields; anything else is nullopt.
std::optional<Element> takeElement(Bytes& in) {
  if (in.size() < 2) return std::nullopt;
  const std::uint8_t tag = in[0];
  if ((tag & 0x1f) == 0x1f) return std::nullopt;
  std::size_t length = in[1];
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 4 || in.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | in[2 + i];
    header += count;
  }
  if (in.size() - header < length) return std::nullopt;
  Element element{tag, in.subspan(header, length)};
  in = in.subspan(header + length);
  return element;
}

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kSet = 0x31;
constexpr std::uint8_t kObjectIdentifier = 0x06;

// The subject name of a DER certificate, with its SEQUENCE header, found by walking the first
// fields of tbsCertificate: [0] version, serialNumber, signature, issuer, validity, subject.
std::optional<Bytes> subjectOf(Bytes certificate) {
  auto outer = takeElement(certificate);
  if (!outer || outer->tag != kSequence) return std::nullopt;
  Bytes fields = outer->contents;
  auto tbs = takeElement(fields);
  if (!tbs || tbs->tag != kSequence) return std::nullopt;
  Bytes in = tbs->contents;
  if (!in.empty() && in[0] == 0xa0 && !takeElement(in)) return std::nullopt;
  for (int skipped = 0; skipped < 4; ++skipped) {
    if (!takeElement(in)) return std::nullopt;
  }
  const Bytes start = in;
  auto subject = takeElement(in);
  if (!subject || subject->tag != kSequence) return std::nullopt;
  return start.first(start.size() - in.size());
}

bool isAsciiSpace(std::uint32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The string types OpenSSL compares by their text rather than their bytes, with the width of
// one character; 0 for the others.
std::size_t textWidth(std::uint8_t tag) {
  switch (tag) {
    case 0x0c:  // UTF8String: compared as UTF-8 bytes, which folding byte by byte preserves
    case 0x13:  // PrintableString
    case 0x14:  // T61String, which OpenSSL reads as Latin-1
    case 0x16:  // IA5String
    case 0x1a:  // VisibleString
      return 1;
    case 0x1e:  // BMPString
      return 2;
    case 0x1c:  // UniversalString
      return 4;
    default:
      return 0;
  }
}

void appendCodePoint(std::string& out, std::uint32_t c) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(c >> shift));
}

// The key of one attribute: its type, and its value with every ASCII blank left out and ASCII
// letters in lower case when the value is text, else its tag and bytes. OpenSSL holds two
// values equal when their texts match after trimming, folding runs of blanks into one and
// lowering ASCII letters, so values it holds equal always get the same key here. The key may
// join values OpenSSL tells apart; a match is always confirmed by OpenSSL's own comparison.
std::optional<std::string> attributeKey(Bytes attribute) {
  auto type = takeElement(attribute);
  auto value = takeElement(attribute);
  if (!type || type->tag != kObjectIdentifier || !value) return std::nullopt;
  std::string key(type->contents.begin(), type->contents.end());
  key.push_back('=');
  const std::size_t width = textWidth(value->tag);
  if (width == 0 || value->contents.size() % width != 0) {
    key.push_back(static_cast<char>(value->tag));
    key.append(value->contents.begin(), value->contents.end());
    return key;
  }
  key.push_back('t');
  for (std::size_t i = 0; i < value->contents.size(); i += width) {
    std::uint32_t c = 0;
    for (std::size_t b = 0; b < width; ++b) c = (c << 8) | value->contents[i + b];
    if (isAsciiSpace(c)) continue;
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    appendCodePoint(key, c);
  }
  return key;
}

// The index key of a DER name: its relative names in order, the attributes of each sorted, as
// OpenSSL's comparison ignores their order within one relative name.
std::optional<std::string> nameKey(Bytes name) {
  auto sequence = takeElement(name);
  if (!sequence || sequence->tag != kSequence || !name.empty()) return std::nullopt;
  std::string key;
  Bytes relatives = sequence->contents;
  while (!relatives.empty()) {
    auto relative = takeElement(relatives);
    if (!relative || relative->tag != kSet) return std::nullopt;
    std::vector<std::string> attributes;
    Bytes in = relative->contents;
    while (!in.empty()) {
      auto attribute = takeElement(in);
      if (!attribute || attribute->tag != kSequence) return std::nullopt;
      auto attribute_key = attributeKey(attribute->contents);
      if (!attribute_key) return std::nullopt;
      attributes.push_back(std::move(*attribute_key));
    }
    std::sort(attributes.begin(), attributes.end());
    for (const std::string& a : attributes) {
      appendCodePoint(key, static_cast<std::uint32_t>(a.size()));
      key += a;
    }
    key.push_back('/');
  }
  return key;
}

// The Base64 body of a PEM block, decoded; nullopt when it is not Base64.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view body) {
  std::vector<std::uint8_t> out(body.size() / 4 * 3 + 3);
  using EncodeCtxPtr = CPtr<EVP_ENCODE_CTX, EVP_ENCODE_CTX_free>;
  EncodeCtxPtr ctx(EVP_ENCODE_CTX_new());
  if (!ctx || body.size() > INT32_MAX) return std::nullopt;
  EVP_DecodeInit(ctx.get());
  int written = 0;
  int last = 0;
  if (EVP_DecodeUpdate(ctx.get(), out.data(), &written,
                       reinterpret_cast<const unsigned char*>(body.data()),
                       static_cast<int>(body.size())) < 0 ||
      EVP_DecodeFinal(ctx.get(), out.data() + written, &last) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

// One certificate of the bundle: where its Base64 body lies in the file's text, and whether it
// carries OpenSSL's trust settings ("TRUSTED CERTIFICATE").
struct Entry {
  std::size_t begin;
  std::size_t end;
  bool auxiliary;
};

// The labels under which OpenSSL reads a certificate from a PEM file.
std::optional<bool> certificateLabel(std::string_view label) {
  if (label == "CERTIFICATE" || label == "X509 CERTIFICATE") return false;
  if (label == "TRUSTED CERTIFICATE") return true;
  return std::nullopt;
}

class BundleIndex {
 public:
  explicit BundleIndex(std::string path) : path_(std::move(path)) {}

  // Decodes every certificate of the bundle whose subject OpenSSL holds equal to `name`.
  std::vector<X509Ptr> find(const X509_NAME* name) {
    std::call_once(built_, [this] { build(); });
    std::vector<X509Ptr> found;
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(name, &der);
    if (length <= 0) return found;
    const auto key = nameKey({der, static_cast<std::size_t>(length)});
    OPENSSL_free(der);
    if (!key) return found;
    const auto bucket = entries_.find(*key);
    if (bucket == entries_.end()) return found;
    for (const Entry& entry : bucket->second) {
      if (X509Ptr certificate = decode(entry);
          certificate && X509_NAME_cmp(X509_get_subject_name(certificate.get()), name) == 0) {
        found.push_back(std::move(certificate));
      }
    }
    return found;
  }

 private:
  void build() {
    std::ifstream file(path_, std::ios::binary);
    if (!file) return;
    text_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kDashes = "-----";
    std::size_t at = 0;
    while ((at = text_.find(kBegin, at)) != std::string::npos) {
      const std::size_t label_start = at + kBegin.size();
      const std::size_t label_end = text_.find(kDashes, label_start);
      if (label_end == std::string::npos) break;
      const std::string_view label(text_.data() + label_start, label_end - label_start);
      const std::string end_line = "-----END " + std::string(label) + kDashes.data();
      const std::size_t body = label_end + kDashes.size();
      const std::size_t body_end = text_.find(end_line, body);
      if (body_end == std::string::npos) break;
      at = body_end + end_line.size();
      const auto auxiliary = certificateLabel(label);
      if (!auxiliary) continue;
      const Entry entry{body, body_end, *auxiliary};
      const auto der = decodeBase64(std::string_view(text_).substr(body, body_end - body));
      if (!der) continue;
      const auto subject = subjectOf(*der);
      if (!subject) continue;
      if (auto key = nameKey(*subject)) entries_[std::move(*key)].push_back(entry);
    }
  }

  X509Ptr decode(const Entry& entry) const {
    const OpenSslErrorMark quiet;  // a certificate that does not parse is skipped, not a fault
    const auto der =
        decodeBase64(std::string_view(text_).substr(entry.begin, entry.end - entry.begin));
    if (!der) return nullptr;
    const unsigned char* in = der->data();
    const long size = static_cast<long>(der->size());
    return X509Ptr(entry.auxiliary ? d2i_X509_AUX(nullptr, &in, size)
                                   : d2i_X509(nullptr, &in, size));
  }

  const std::string path_;
  std::once_flag built_;
  std::string text_;
  std::unordered_map<std::string, std::vector<Entry>> entries_;
};

BundleIndex* indexOf(X509_LOOKUP* lookup) {
  return static_cast<BundleIndex*>(X509_LOOKUP_get_method_data(lookup));
}

void freeIndex(X509_LOOKUP* lookup) { delete indexOf(lookup); }

// Adds the bundle's certificates named `name` to the lookup's store, as a hashed directory's
// lookup adds the files of one hash, so that the verifier can choose among all of them.
int bySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
              X509_OBJECT* result) {
  BundleIndex* index = indexOf(lookup);
  if (type != X509_LU_X509 || !index) return 0;
  std::vector<X509Ptr> found = index->find(name);
  if (found.empty()) return 0;
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  for (const X509Ptr& certificate : found) {
    // The same certificate twice in the bundle is not a failure.
    const OpenSslErrorMark quiet;
    X509_STORE_add_cert(store, certificate.get());
  }
  // The caller takes its own reference from `result` and never releases the one put there, as
  // OpenSSL's own lookups hand out the store's object without one: so `result` borrows the
  // store's certificate, and the reference that set1 takes is given back at once.
  if (X509_STORE_lock(store) != 1) return 0;
  const X509_OBJECT* kept =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* chosen = kept ? X509_OBJECT_get0_X509(kept) : nullptr;
  const bool set = chosen && X509_OBJECT_set1_X509(result, chosen) == 1;
  if (set) X509_free(chosen);
  X509_STORE_unlock(store);
  return set ? 1 : 0;
}

X509_LOOKUP_METHOD* bundleMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("varlow certificate bundle");
    if (!m) return m;
    X509_LOOKUP_meth_set_free(m, freeIndex);
    X509_LOOKUP_meth_set_get_by_subject(m, bySubject);
    return m;
  }();
  return method;
}

}  // namespace

Result<void> addBundleLookup(X509_STORE* store, const std::string& path) {
  ERR_clear_error();
  X509_LOOKUP_METHOD* method = bundleMethod();
  X509_LOOKUP* lookup = method ? X509_STORE_add_lookup(store, method) : nullptr;  // owned by store
  if (!lookup) return fail(openSslFailure("cannot add the certificate bundle lookup"));
  if (!indexOf(lookup)) {
    auto* index = new BundleIndex(path);
    if (X509_LOOKUP_set_method_data(lookup, index) != 1) {
      delete index;
      return fail(openSslFailure("cannot add the certificate bundle lookup"));
    }
  }
  return {};
}

}  // namespace varlow::platform
