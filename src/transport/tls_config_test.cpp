/*
 * Checks what the client context and connection put on the wire by reading the ClientHello itself,
 * with no server or network. captureClientHello starts a handshake over memory BIOs, stops when
 * the client waits for a reply, and parses the bytes with Reader. The tests compare the offered
 * lists, in order, and the server name with literal values, so a change to the configured lists
 * must be repeated here. The last test expects newConnection to fail before there is a hello.
 */
#include "transport/tls_config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varlow {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The parts of a ClientHello the server sees, parsed from the client's first
// flight.
struct ClientHello {
  std::uint16_t version = 0;
  std::vector<std::uint16_t> suites;
  std::vector<std::uint16_t> extensionOrder;
  std::map<std::uint16_t, Bytes> extensions;
};

// A bounds-checked cursor over part of a byte vector. It keeps a reference, so the vector must
// outlive it.
class Reader {
 public:
  explicit Reader(const Bytes& b, std::size_t at = 0, std::size_t end = SIZE_MAX)
      : b_(b), at_(at), end_(std::min(end, b.size())) {}
  // Big-endian: bytes 0xC0 0x2B read as 0xC02B. At most four bytes fit the result.
  std::uint32_t u(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (at_ >= end_) throw std::runtime_error("ClientHello cut short");
      v = v << 8 | b_[at_++];
    }
    return v;
  }
  Bytes bytes(std::size_t n) {
    if (end_ - at_ < n) throw std::runtime_error("ClientHello cut short");
    Bytes out(b_.begin() + static_cast<long>(at_), b_.begin() + static_cast<long>(at_ + n));
    at_ += n;
    return out;
  }
  bool done() const { return at_ == end_; }

 private:
  const Bytes& b_;
  std::size_t at_;
  std::size_t end_;
};

// Runs the client until it waits for the server and parses what it wrote.
ClientHello captureClientHello(SSL_CTX* ctx, std::string_view host) {
  auto ssl = newConnection(ctx, host);
  if (!ssl) throw std::runtime_error(ssl.error().text);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // The SSL takes ownership of both BIOs, so `out` can be read only while `ssl` lives.
  SSL_set_bio(ssl->get(), in, out);
  // Nothing is ever put in `in`; an empty memory BIO asks for a retry, which stops the handshake
  // once the hello is written.
  EXPECT_EQ(SSL_connect(ssl->get()), -1);
  EXPECT_EQ(SSL_get_error(ssl->get(), -1), SSL_ERROR_WANT_READ);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  const Bytes flight(data, data + size);

  Reader record(flight);
  EXPECT_EQ(record.u(1), 22u);  // handshake
  record.u(2);
  const std::size_t length = record.u(2);
  // The record header takes 5 bytes, so the hello starts at offset 5 and the reader ends with the
  // record.
  Reader r(flight, 5, 5 + length);
  EXPECT_EQ(r.u(1), 1u);  // client_hello
  r.u(3);
  ClientHello hello;
  hello.version = static_cast<std::uint16_t>(r.u(2));
  r.bytes(32);
  r.bytes(r.u(1));
  // The length counts bytes, so 22 means 11 suites.
  for (std::size_t n = r.u(2) / 2; n > 0; --n)
    hello.suites.push_back(static_cast<std::uint16_t>(r.u(2)));
  r.bytes(r.u(1));
  const std::size_t extensions_length = r.u(2);
  (void)extensions_length;
  // Extensions run to the record's end, which ends the loop; a length that oversteps it throws.
  while (!r.done()) {
    const auto type = static_cast<std::uint16_t>(r.u(2));
    hello.extensionOrder.push_back(type);
    hello.extensions[type] = r.bytes(r.u(2));
  }
  return hello;
}

// Skips the two-byte length ahead of the list: 00 04 00 1D 00 17 gives {0x001D, 0x0017}.
std::vector<std::uint16_t> u16List(const Bytes& body) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 2; i + 1 < body.size(); i += 2) {
    out.push_back(static_cast<std::uint16_t>(body[i] << 8 | body[i + 1]));
  }
  return out;
}

constexpr std::uint16_t kServerName = 0, kGroups = 10, kSignatureAlgorithms = 13, kAlpn = 16,
                        kSessionTicket = 35, kSupportedVersions = 43, kSignatureAlgorithmsCert = 50,
                        kPadding = 21;

TEST(ClientContext, ClientHelloOffersExactlyTheConfiguredLists) {
  struct Case {
    bool aes;
    std::vector<std::uint16_t> suites;
  };
  // Only the place of the two CHACHA20-POLY1305 suites, 0xCCA9 and 0xCCA8, changes with the flag.
  const Case cases[] = {
      {true,
       {0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC009, 0xC013, 0xC00A, 0xC014, 0x00FF}},
      {false,
       {0xCCA9, 0xCCA8, 0xC02B, 0xC02F, 0xC02C, 0xC030, 0xC009, 0xC013, 0xC00A, 0xC014, 0x00FF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aes ? "AES in hardware" : "no AES instructions");
    auto ctx = makeClientContext(c.aes);
    ASSERT_TRUE(ctx) << ctx.error().text;
    const ClientHello hello = captureClientHello(ctx->get(), "nfe.example.gov.br");
    EXPECT_EQ(hello.version, 0x0303);
    // The suites in order; OpenSSL adds the renegotiation-info signalling value
    // last.
    EXPECT_EQ(hello.suites, c.suites);
    EXPECT_EQ(u16List(hello.extensions.at(kGroups)),
              (std::vector<std::uint16_t>{0x001d, 0x0017, 0x0018, 0x0019}));
    const std::vector<std::uint16_t> schemes = {0x0804, 0x0403, 0x0807, 0x0805, 0x0806,
                                                0x0401, 0x0501, 0x0601, 0x0503, 0x0603};
    EXPECT_EQ(u16List(hello.extensions.at(kSignatureAlgorithms)), schemes);
    std::vector<std::uint16_t> cert_schemes = schemes;
    // The SHA-1 schemes for RSA and ECDSA are offered for certificate signatures only, not for the
    // handshake's own.
    cert_schemes.insert(cert_schemes.end(), {0x0201, 0x0203});
    EXPECT_EQ(u16List(hello.extensions.at(kSignatureAlgorithmsCert)), cert_schemes);
    for (std::uint16_t absent : {kAlpn, kSessionTicket, kSupportedVersions, kPadding}) {
      EXPECT_EQ(hello.extensions.count(absent), 0u) << "extension " << absent;
    }
  }
}

TEST(ClientContext, ServerNameOnlyForDnsNamesInTheirAsciiForm) {
  auto ctx = makeClientContext(true);
  ASSERT_TRUE(ctx) << ctx.error().text;
  struct Case {
    std::string_view host;
    std::optional<std::string> sni;  // nullopt: no server_name extension
  };
  // The "cher" literal is split because a hex escape would swallow the "c" after \xBC. The
  // full-width name ends in an ideographic full stop, which becomes a dot only in the conversion,
  // so newConnection has to strip a dot again afterwards.
  const Case cases[] = {
      {"nfe.example.gov.br", "nfe.example.gov.br"},
      {"nfe.example.gov.br.", "nfe.example.gov.br"},
      {"NFE.Example.gov.br", "NFE.Example.gov.br"},
      {"b\xC3\xBC"
       "cher.example",
       "xn--bcher-kva.example"},
      {"\xEF\xBD\x8E\xEF\xBD\x86\xEF\xBD\x85.example\xE3\x80\x82", "nfe.example"},
      {"127.0.0.2", std::nullopt},
      {"::1", std::nullopt},
      {"2001:db8::7", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host));
    const ClientHello hello = captureClientHello(ctx->get(), c.host);
    auto it = hello.extensions.find(kServerName);
    if (!c.sni) {
      EXPECT_EQ(it, hello.extensions.end());
      continue;
    }
    ASSERT_NE(it, hello.extensions.end());
    // server_name_list length (2), name type 0 (1), name length (2), name.
    const Bytes& body = it->second;
    ASSERT_GE(body.size(), 5u);
    EXPECT_EQ(body[2], 0);
    EXPECT_EQ(std::string(body.begin() + 5, body.end()), *c.sni);
  }
}

TEST(ClientContext, AHostWithoutAsciiFormIsRefused) {
  auto ctx = makeClientContext(true);
  ASSERT_TRUE(ctx) << ctx.error().text;
  // The byte 0xFF cannot occur in UTF-8, so the name has no ASCII form.
  auto ssl = newConnection(ctx->get(), "bad\xFFhost.example");
  ASSERT_FALSE(ssl);
  // Only the prefix is compared, since the rest is the converter's own text.
  EXPECT_EQ(ssl.error().text.rfind("tls: server name: ", 0), 0u) << ssl.error().text;
}

}  // namespace
}  // namespace varlow
