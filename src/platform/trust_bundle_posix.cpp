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
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// Where the subject name of a DER certificate lies, found from the start of its encoding by
// walking the first fields of tbsCertificate: [0] version, serialNumber, signature, issuer,
// validity, subject. Only the headers of the fields before it are read, so the walk tells how
// much of the encoding it needs when `der` is only its start.
struct SubjectWalk {
  std::optional<Bytes> subject;  // the subject with its SEQUENCE header
  std::size_t need = 0;          // when not found: the bytes the walk needs, 0 for never
};

SubjectWalk walkToSubject(Bytes der) {
  std::size_t at = 0;
  std::uint8_t tag = 0;
  std::size_t length = 0;
  std::size_t header = 0;
  std::size_t need = 0;
  // The header at `at`, as takeHeader reads one; false with `need` set when `der` ends inside
  // it, false with `need` 0 when it is no header that DER allows there.
  const auto readHeader = [&] {
    if (der.size() < at + 2) return need = at + 2, false;
    tag = der[at];
    if ((tag & 0x1f) == 0x1f) return false;
    length = der[at + 1];
    header = 2;
    if (length & 0x80) {
      const std::size_t count = length & 0x7f;
      if (count == 0 || count > 4) return false;
      if (der.size() < at + 2 + count) return need = at + 2 + count, false;
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | der[at + 2 + i];
      header += count;
    }
    return true;
  };
  for (int level = 0; level < 2; ++level) {  // Certificate, then tbsCertificate
    if (!readHeader()) return {std::nullopt, need};
    if (tag != kSequence) return {};
    at += header;
  }
  for (int field = 0; field < 5; ++field) {
    if (!readHeader()) return {std::nullopt, need};
    if (field == 0 && tag != 0xa0) ++field;  // no version: the serial number comes first
    at += header + length;
  }
  if (!readHeader()) return {std::nullopt, need};
  if (tag != kSequence) return {};
  const std::size_t end = at + header + length;
  if (der.size() < end) return {std::nullopt, end};
  return {der.subspan(at, end - at), 0};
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

// FNV-1a over 64 bits, fed a byte or a code point at a time.
class NameHash {
 public:
  void add(std::uint8_t byte) { addUnit(byte); }
  void addUnit(std::uint32_t unit) { value_ = (value_ ^ unit) * 0x100000001b3ULL; }
  void add(Bytes bytes) {
    for (const std::uint8_t b : bytes) add(b);
  }
  void addWord(std::uint64_t word) {
    for (int shift = 56; shift >= 0; shift -= 8) add(static_cast<std::uint8_t>(word >> shift));
  }
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_ = 0xcbf29ce484222325ULL;
};

// Spreads one attribute's hash over all 64 bits (splitmix64's finaliser), so that the sum of a
// relative name's attributes keeps them apart.
std::uint64_t mixed(std::uint64_t h) {
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
  return h ^ (h >> 31);
}

// The hash of one attribute: its type, and its value with every ASCII blank left out and ASCII
// letters in lower case when the value is text, else its tag and bytes. OpenSSL holds two
// values equal when their texts match after trimming, folding runs of blanks into one and
// lowering ASCII letters, so values it holds equal always hash alike here. The hash may join
// values OpenSSL tells apart; a match is always confirmed by OpenSSL's own comparison.
std::optional<std::uint64_t> attributeHash(Bytes attribute) {
  auto type = takeElement(attribute);
  auto value = takeElement(attribute);
  if (!type || type->tag != kObjectIdentifier || !value) return std::nullopt;
  NameHash hash;
  hash.add(type->contents);
  hash.add('=');
  const std::size_t width = textWidth(value->tag);
  if (width == 0 || value->contents.size() % width != 0) {
    hash.add(value->tag);
    hash.add(value->contents);
    return hash.value();
  }
  hash.add('t');
  for (std::size_t i = 0; i < value->contents.size(); i += width) {
    std::uint32_t c = 0;
    for (std::size_t b = 0; b < width; ++b) c = (c << 8) | value->contents[i + b];
    if (isAsciiSpace(c)) continue;
    c = asciiLower(c);
    hash.addUnit(c);
  }
  return hash.value();
}

// The index hash of a DER name: its relative names in order, each the sum of its attributes'
// hashes, as OpenSSL's comparison ignores their order within one relative name.
std::optional<std::uint64_t> nameHash(Bytes name) {
  auto sequence = takeElement(name);
  if (!sequence || sequence->tag != kSequence || !name.empty()) return std::nullopt;
  NameHash hash;
  Bytes relatives = sequence->contents;
  while (!relatives.empty()) {
    auto relative = takeElement(relatives);
    if (!relative || relative->tag != kSet) return std::nullopt;
    std::uint64_t sum = 0;
    Bytes in = relative->contents;
    while (!in.empty()) {
      auto attribute = takeElement(in);
      if (!attribute || attribute->tag != kSequence) return std::nullopt;
      auto attribute_hash = attributeHash(attribute->contents);
      if (!attribute_hash) return std::nullopt;
      sum += mixed(*attribute_hash);
    }
    hash.addWord(sum);
    hash.add('/');
  }
  return hash.value();
}

// The Base64 alphabet's values; kBlank for the blanks that PEM text may hold, kPadding for the
// padding character, which ends the text, and kInvalid for the rest.
constexpr int kBlank = -2;
constexpr int kPadding = -3;
constexpr int kInvalid = -1;
constexpr auto kBase64Values = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(kInvalid);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  for (char blank : {' ', '\t', '\r', '\n'}) values[static_cast<unsigned char>(blank)] = kBlank;
  values['='] = kPadding;
  return values;
}();

// Decodes the Base64 text of a PEM block, line breaks and blanks skipped, a piece at a time:
// as far as its reader asks, so that finding a subject costs only the bytes before its end.
class Base64Decoder {
 public:
  void start(std::string_view text) {
    text_ = text;
    at_ = 0;
    bits_ = 0;
    count_ = 0;
    size_ = 0;
    ended_ = false;
    failed_ = false;
  }

  // Decodes on until `size` bytes are out; false when the text ends first, or holds anything
  // but Base64 and blanks before that.
  bool extendTo(std::size_t size) {
    if (size_ >= size) return true;
    if (ended_ || failed_) return false;
    // No more than the text can give, whatever a length in it claims; room for that and for
    // the group that crosses its end, kept from block to block.
    const std::size_t room = std::min(size, text_.size() / 4 * 3 + 3);
    if (buffer_.size() < room + 2) buffer_.resize(room + 2);
    std::uint8_t* out = buffer_.data();
    const char* in = text_.data() + at_;
    const char* const end = text_.data() + text_.size();
    std::size_t done = size_;
    std::uint32_t bits = bits_;
    int count = count_;
    while (done < room) {
      // Whole groups of four characters, as long as no blank or padding interrupts them.
      while (count == 0 && end - in >= 4 && done < room) {
        const int a = kBase64Values[static_cast<unsigned char>(in[0])];
        const int b = kBase64Values[static_cast<unsigned char>(in[1])];
        const int c = kBase64Values[static_cast<unsigned char>(in[2])];
        const int d = kBase64Values[static_cast<unsigned char>(in[3])];
        if ((a | b | c | d) < 0) break;
        const auto group = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        out[done] = static_cast<std::uint8_t>(group >> 16);
        out[done + 1] = static_cast<std::uint8_t>(group >> 8);
        out[done + 2] = static_cast<std::uint8_t>(group);
        done += 3;
        in += 4;
      }
      if (done >= room) break;
      const int value = in == end ? kPadding : kBase64Values[static_cast<unsigned char>(*in++)];
      if (value == kBlank) continue;
      if (value == kPadding) {
        // What padding leaves: two characters give one byte, three give two.
        ended_ = true;
        if (count == 1) failed_ = true;
        if (count >= 2) out[done++] = static_cast<std::uint8_t>(bits >> (count == 2 ? 4 : 10));
        if (count == 3) out[done++] = static_cast<std::uint8_t>(bits >> 2);
        count = 0;
        break;
      }
      if (value < 0) {
        failed_ = true;
        break;
      }
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
      if (++count == 4) {
        out[done] = static_cast<std::uint8_t>(bits >> 16);
        out[done + 1] = static_cast<std::uint8_t>(bits >> 8);
        out[done + 2] = static_cast<std::uint8_t>(bits);
        done += 3;
        bits = 0;
        count = 0;
      }
    }
    const std::size_t at = static_cast<std::size_t>(in - text_.data());
    at_ = at;
    size_ = done;
    bits_ = bits;
    count_ = count;
    return size_ >= size;
  }

  // Decodes the rest; false when the text holds anything but Base64 and blanks.
  bool finish() {
    // Three bytes for every four characters is as many as the text can give.
    extendTo(text_.size() / 4 * 3 + 3);
    return ended_ && !failed_;
  }

  Bytes bytes() const { return {buffer_.data(), size_}; }
  bool failed() const { return failed_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::uint32_t bits_ = 0;
  int count_ = 0;
  std::size_t size_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  std::vector<std::uint8_t> buffer_;
};

// One certificate of the bundle: the hash of its subject, where its Base64 body lies in the
// file's text, and whether it carries OpenSSL's trust settings ("TRUSTED CERTIFICATE").
struct Entry {
  std::uint64_t subject;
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

  // Decodes every certificate of the bundle whose subject OpenSSL holds equal to `name`, in the
  // bundle's order.
  std::vector<X509Ptr> find(const X509_NAME* name) {
    std::call_once(built_, [this] { build(); });
    std::vector<X509Ptr> found;
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(name, &der);
    const OpenSslBuffer<> owner(der);
    if (length <= 0) return found;
    const auto hash = nameHash({der, static_cast<std::size_t>(length)});
    if (!hash) return found;
    for (const Entry& entry : entries_) {
      if (entry.subject != *hash) continue;
      if (X509Ptr certificate = decode(entry);
          certificate && X509_NAME_cmp(X509_get_subject_name(certificate.get()), name) == 0) {
        found.push_back(std::move(certificate));
      }
    }
    return found;
  }

 private:
  void build() {
    if (!readFile()) return;
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kEnd = "-----END ";
    constexpr std::string_view kDashes = "-----";
    const std::string_view text = this->text();
    Base64Decoder decoder;
    std::size_t at = 0;
    while ((at = text.find(kBegin, at)) != std::string_view::npos) {
      const std::size_t label_start = at + kBegin.size();
      const std::size_t label_end = text.find(kDashes, label_start);
      if (label_end == std::string_view::npos) break;
      const std::string_view label = text.substr(label_start, label_end - label_start);
      const std::size_t body = label_end + kDashes.size();
      // The block ends at the first "-----END <label>-----" after its start.
      std::size_t body_end = body;
      while ((body_end = text.find(kEnd, body_end)) != std::string_view::npos) {
        const std::string_view after = text.substr(body_end + kEnd.size());
        if (after.starts_with(label) && after.substr(label.size()).starts_with(kDashes)) break;
        ++body_end;
      }
      if (body_end == std::string_view::npos) break;
      at = body_end + kEnd.size() + label.size() + kDashes.size();
      const auto auxiliary = certificateLabel(label);
      if (!auxiliary) continue;
      // Only as much of the block is decoded as the walk to the subject's end needs: a few
      // hundred bytes of a certificate that may be two thousand.
      decoder.start(text.substr(body, body_end - body));
      std::optional<Bytes> subject;
      for (std::size_t want = kFirstPiece;;) {
        const bool reached = decoder.extendTo(want);
        const SubjectWalk walk = walkToSubject(decoder.bytes());
        subject = walk.subject;
        if (subject || walk.need == 0 || !reached) break;
        want = walk.need + kFurtherPiece;
      }
      // A block that is not Base64 throughout cannot be decoded when asked for either.
      if (!subject || decoder.failed()) continue;
      if (auto hash = nameHash(*subject)) {
        entries_.push_back({*hash, body, body_end, *auxiliary});
      }
    }
  }

  // The whole file in one read; false when it cannot be read.
  bool readFile() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    bool read_all = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (read_all) {
      // Not a std::string: resizing one would first clear every byte that the read then fills.
      const auto size = static_cast<std::size_t>(status.st_size);
      text_.reset(new char[size]);
      while (text_size_ < size) {
        const ssize_t got = ::read(fd, text_.get() + text_size_, size - text_size_);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // a file that shrank while it was read is taken as far as it went
        text_size_ += static_cast<std::size_t>(got);
      }
    }
    ::close(fd);
    return read_all;
  }

  std::string_view text() const { return {text_.get(), text_size_}; }

  X509Ptr decode(const Entry& entry) const {
    const OpenSslErrorMark quiet;  // a certificate that does not parse is skipped, not a fault
    Base64Decoder decoder;
    decoder.start(text().substr(entry.begin, entry.end - entry.begin));
    if (!decoder.finish()) return nullptr;
    const unsigned char* in = decoder.bytes().data();
    const long size = static_cast<long>(decoder.bytes().size());
    return X509Ptr(entry.auxiliary ? d2i_X509_AUX(nullptr, &in, size)
                                   : d2i_X509(nullptr, &in, size));
  }

  // The first piece of a block decoded to find its subject, and how far beyond what the walk
  // asks for each further piece reaches: half the system's roots have their subject within the
  // first 260 bytes, and nearly all within 490.
  static constexpr std::size_t kFirstPiece = 288;
  static constexpr std::size_t kFurtherPiece = 64;

  const std::string path_;
  std::once_flag built_;
  std::unique_ptr<char[]> text_;
  std::size_t text_size_ = 0;
  std::vector<Entry> entries_;  // in the bundle's order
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
