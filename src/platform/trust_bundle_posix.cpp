#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/c_callback.hpp"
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

// Takes the header of the next element off the front of `in`, which then starts at its
// contents, and gives its tag and the length of its contents (which `in` may hold only in part).
// Only single-byte tags and definite lengths, which is all DER allows in a certificate's first
// fields; anything else is nullopt.
std::optional<std::pair<std::uint8_t, std::size_t>> takeHeader(Bytes& in) {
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
  in = in.subspan(header);
  return std::pair(tag, length);
}

// Takes the next element, whole, off the front of `in`.
std::optional<Element> takeElement(Bytes& in) {
  Bytes rest = in;
  const auto header = takeHeader(rest);
  if (!header || rest.size() < header->second) return std::nullopt;
  in = rest.subspan(header->second);
  return Element{header->first, rest.first(header->second)};
}

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kSet = 0x31;
constexpr std::uint8_t kObjectIdentifier = 0x06;

// The subject name of a DER certificate, with its SEQUENCE header, found by walking the first
// fields of tbsCertificate: [0] version, serialNumber, signature, issuer, validity, subject.
// `certificate` may be only the start of the encoding, as long as it reaches past the subject.
std::optional<Bytes> subjectOf(Bytes certificate) {
  for (int level = 0; level < 2; ++level) {  // Certificate, then tbsCertificate
    const auto header = takeHeader(certificate);
    if (!header || header->first != kSequence) return std::nullopt;
  }
  Bytes in = certificate;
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
    default: return 0;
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
    c = asciiLower(c);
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

// Decodes the Base64 text of a PEM block, line breaks and blanks skipped, until `limit` bytes
// are out or the text ends; nullopt when it holds anything else.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text,
                                                      std::size_t limit = SIZE_MAX) {
  static constexpr auto kValues = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
      values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    for (char blank : {' ', '\t', '\r', '\n'}) values[static_cast<unsigned char>(blank)] = -2;
    return values;
  }();
  std::vector<std::uint8_t> out;
  out.reserve(std::min(limit, text.size() / 4 * 3 + 3));
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const int value = kValues[static_cast<unsigned char>(c)];
    if (value == -2) continue;
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      count = 0;
      if (out.size() >= limit) return out;
    }
  }
  // What padding leaves: two characters give one byte, three give two.
  if (count == 1) return std::nullopt;
  if (count >= 2) out.push_back(static_cast<std::uint8_t>(bits >> (count == 2 ? 4 : 10)));
  if (count == 3) out.push_back(static_cast<std::uint8_t>(bits >> 2));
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

  // What the lookup threw while a verification asked it, for that verification to take.
  CallbackSlot faults;

  // Decodes every certificate of the bundle whose subject OpenSSL holds equal to `name`.
  std::vector<X509Ptr> find(const X509_NAME* name) {
    std::call_once(built_, [this] { build(); });
    std::vector<X509Ptr> found;
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(name, &der);
    const OpenSslBuffer<> owner(der);
    if (length <= 0) return found;
    const auto key = nameKey({der, static_cast<std::size_t>(length)});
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
  static constexpr std::size_t kSubjectWithin = 1024;

  void build() {
    if (!readFile()) return;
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
      // The subject lies in the first few hundred bytes: decode those, and the rest only for a
      // certificate whose names are that long.
      const std::string_view base64 = std::string_view(text_).substr(body, body_end - body);
      auto der = decodeBase64(base64, kSubjectWithin);
      std::optional<Bytes> subject = der ? subjectOf(*der) : std::nullopt;
      if (!subject && der && der->size() >= kSubjectWithin) {
        der = decodeBase64(base64);
        subject = der ? subjectOf(*der) : std::nullopt;
      }
      if (!subject) continue;
      if (auto key = nameKey(*subject)) entries_[std::move(*key)].push_back(entry);
    }
  }

  // The whole file in one read; false when it cannot be read.
  bool readFile() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    bool read_all = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (read_all) {
      text_.resize(static_cast<std::size_t>(status.st_size));
      std::size_t done = 0;
      while (done < text_.size()) {
        const ssize_t got = ::read(fd, text_.data() + done, text_.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
      }
      text_.resize(done);  // a file that shrank while it was read is taken as far as it went
    }
    ::close(fd);
    return read_all;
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

// The store's bundle index, for the verification to take the lookup's fault from: OpenSSL hands
// a lookup only itself and the name, never the verification or the connection it serves.
int indexSlot() {
  static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void freeIndex(X509_LOOKUP* lookup) noexcept {
  callbackBarrier(nullptr, [&] {
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    if (store && indexSlot() >= 0 &&
        X509_STORE_get_ex_data(store, indexSlot()) == indexOf(lookup)) {
      X509_STORE_set_ex_data(store, indexSlot(), nullptr);
    }
    delete indexOf(lookup);
  });
}

// Adds the bundle's certificates named `name` to the lookup's store, as a hashed directory's
// lookup adds the files of one hash, so that the verifier can choose among all of them.
int bySubjectUnguarded(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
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

// A fault is kept in the index (the only thing of ours the lookup reaches) and the lookup finds
// nothing; takeBundleFault hands it to the verification that asked.
int bySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
              X509_OBJECT* result) noexcept {
  BundleIndex* index = indexOf(lookup);
  return callbackBarrier(index ? &index->faults : nullptr, 0,
                         [&] { return bySubjectUnguarded(lookup, type, name, result); });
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
  if (indexSlot() < 0 || X509_STORE_set_ex_data(store, indexSlot(), indexOf(lookup)) != 1) {
    return fail(openSslFailure("cannot add the certificate bundle lookup"));
  }
  return {};
}

std::exception_ptr takeBundleFault(X509_STORE* store) {
  if (!store || indexSlot() < 0) return nullptr;
  auto* index = static_cast<BundleIndex*>(X509_STORE_get_ex_data(store, indexSlot()));
  return index ? index->faults.takeFault() : nullptr;
}

}  // namespace varlow::platform
