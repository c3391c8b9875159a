// The response reader against a second, deliberately plain reader written from RFC 9112 alone
// (tests/support/reference_http_reader.hpp): many generated responses, valid ones, broken ones
// and randomly damaged ones, each handed to the real reader in random pieces. Both must agree on
// whether the response is accepted and, if it is, on its status, headers and body.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "support/memory_stream.hpp"
#include "support/reference_http_reader.hpp"
#include "transport/http_response.hpp"

namespace varlow {
namespace {

// Every random choice comes from one engine started here, so an added or removed draw shifts the
// responses after it.
constexpr std::uint32_t kSeed = 20261214;
constexpr int kResponses = 4000;

using Rng = std::mt19937;

// Plain modulo rather than a distribution, whose output differs between standard libraries:
// the same seed must give the same responses everywhere.
std::size_t pick(Rng& rng, std::size_t n) { return rng() % n; }
bool chance(Rng& rng, int percent) { return static_cast<int>(pick(rng, 100)) < percent; }

// Entries are about equally likely, so a table repeats one to weight it: the empty string stands
// twice among the six blanks and comes up about one time in three.
template <typename T, std::size_t N>
const T& anyOf(Rng& rng, const T (&items)[N]) {
  return items[pick(rng, N)];
}
// Returned by value because the list's array ends with the caller's full expression. The list must
// not be empty, as pick would then take a remainder by zero.
template <typename T>
T oneOf(Rng& rng, std::initializer_list<T> items) {
  return items.begin()[pick(rng, items.size())];
}

std::string randomBytes(Rng& rng, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(pick(rng, 256));
  return s;
}

std::string hex(std::size_t n, bool upper) {
  constexpr char kLower[] = "0123456789abcdef", kUpper[] = "0123456789ABCDEF";
  std::string s;
  // Testing after the step gives zero its one digit. Digits come lowest first and go in at the
  // front: 30 yields e, then 1, so "1e".
  do {
    s.insert(s.begin(), (upper ? kUpper : kLower)[n % 16]);
    n /= 16;
  } while (n > 0);
  return s;
}

struct Generator {
  Rng& rng;
  std::string eol() { return chance(rng, 90) ? "\r\n" : "\n"; }

  std::string oddCase(std::string s) {
    for (char& c : s) {
      // The flip swaps the case of a letter; on other bytes it would make a different character,
      // such as a carriage return (0x0d) out of a hyphen (0x2d).
      if (chance(rng, 30) && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c ^= 0x20;
    }
    return s;
  }

  std::string blanks() {
    static const char* const kBlanks[] = {"", "", " ", "  ", "\t", " \t "};
    return anyOf(rng, kBlanks);
  }

  std::string header(std::string_view key, std::string_view value) {
    std::string s =
        oddCase(std::string(key)) + ":" + blanks() + std::string(value) + blanks() + eol();
    // A line that starts with a blank continues the value before it, so a folded Content-Length is
    // no longer a number.
    if (chance(rng, 8))
      s += oneOf(rng, {" ", "\t", "   "}) + std::string("folded part") + blanks() + eol();
    return s;
  }

  std::string someHeaders() {
    static const char* const kKeys[] = {"Set-Cookie", "content-type", "X-Request-ID", "vary",
                                        "X-A"};
    static const char* const kValues[] = {"a=1", "text/xml; charset=utf-8", "", "two  words",
                                          "\xc3\xa7"};
    std::string s;
    for (std::size_t i = pick(rng, 5); i > 0; --i)
      s += header(anyOf(rng, kKeys), anyOf(rng, kValues));
    return s;
  }

  std::string statusLine(int status) {
    std::string s = chance(rng, 85) ? "HTTP/1.1 " : "HTTP/1.0 ";
    s += std::to_string(status);
    static const char* const kReasons[] = {" OK", " Some Reason", " ", ""};
    return s + anyOf(rng, kReasons) + eol();
  }

  std::string chunkedBody() {
    std::string s;
    for (std::size_t i = pick(rng, 4); i > 0; --i) {
      // At least 1, because a chunk of size zero would end the body.
      const std::size_t n = 1 + pick(rng, 30);
      s += std::string(pick(rng, 3), '0') + hex(n, chance(rng, 50));
      static const char* const kExtensions[] = {"", "", ";a", ";a=b", " ; q=\"s t\"", ";x=1;y"};
      s += anyOf(rng, kExtensions) + eol() + randomBytes(rng, n) + eol();
    }
    switch (pick(rng, 10)) {
      case 0: return s;  // no last chunk
      case 1:            // a bad size line, followed by what would be a good ending
        // Where the line holds a 5 it matches the length of "hello", so a reader that let the line
        // pass would find a well-formed rest and accept the body.
        s += oneOf(rng, {"g", "-1", " 5", "5 ", "0x5", "", ";a", "5;", "5;a=", "5;a=\"b"});
        return s + eol() + "hello" + eol() + "0" + eol() + eol();
      case 2: return s + "3" + eol() + "abcd" + eol() + "0" + eol() + eol();  // data too long
      default: break;
    }
    s += std::string(pick(rng, 3), '0') + "0" + eol();
    if (chance(rng, 30)) s += header("X-Trailer", "t");
    if (chance(rng, 90)) s += eol();
    return s;
  }

  // One response; `head` says whether it answers a HEAD request.
  std::string response(bool& head) {
    head = chance(rng, 20);
    std::string s;
    for (std::size_t i = pick(rng, 4) == 0 ? 1 + pick(rng, 2) : 0; i > 0; --i) {
      s += statusLine(oneOf(rng, {100, 102, 103})) + someHeaders() + eol();
    }
    s += statusLine(oneOf(rng, {200, 200, 201, 204, 304, 404, 500, 101, 302}));
    s += someHeaders();
    // Made whatever the method or status, so HEAD, 101, 204 and 304 responses can be followed by
    // bytes that must not be taken for a body.
    std::string body = randomBytes(rng, pick(rng, 40));
    switch (pick(rng, 3)) {
      case 0: {  // Content-Length
        const std::string n = std::to_string(body.size());
        // Cases 5 to 7 take the default, a single correct length. For a body of 12 bytes the
        // conflicting pair is 12 and 121, and the zero-padded form is 0012.
        switch (pick(rng, 8)) {
          case 0: s += header("Content-Length", n) + header("Content-Length", n); break;
          case 1: s += header("Content-Length", n) + header("Content-Length", n + "1"); break;
          case 2:
            s += header("Content-Length", oneOf(rng, {"1a", "", "-1", "+5", "5, 5", "0x5", "1 2"}));
            break;
          case 3:
            // One to five bytes more than the body has. The bytes added past the body below can
            // fill the gap, so this is not refused every time.
            s += header("Content-Length", std::to_string(body.size() + 1 + pick(rng, 5)));
            break;
          case 4: s += header("Content-Length", "00" + n); break;
          default: s += header("Content-Length", n); break;
        }
        s += someHeaders() + eol() + body;
        if (chance(rng, 30)) s += randomBytes(rng, pick(rng, 10));  // past the body
        break;
      }
      case 1:  // chunked
        s += header("Transfer-Encoding",
                    oneOf(rng, {"chunked", "chunked", "gzip", "chunked, gzip"}));
        // Chunked framing takes precedence over this length, which is unrelated to the body.
        if (chance(rng, 20)) s += header("Content-Length", "3");
        s += someHeaders() + eol() + chunkedBody();
        break;
      default:  // until the connection closes
        s += eol() + body;
        break;
    }
    return s;
  }

  // A byte changed, inserted or dropped, with a bias to the bytes that matter to the syntax.
  void damage(std::string& s) {
    static const char kTelling[] = {' ', '\t', '\r', '\n', ':', ';',
                                    '0', 'a',  'F',  '\0', '"', '\x7f'};
    const char c = chance(rng, 60) ? anyOf(rng, kTelling) : static_cast<char>(pick(rng, 256));
    // The position after the last byte is a valid place to insert, but there is nothing to change
    // or drop there, so damage can leave the wire as it was.
    const std::size_t at = pick(rng, s.size() + 1);
    switch (pick(rng, 3)) {
      case 0:
        if (at < s.size()) s[at] = c;
        break;
      case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c); break;
      default:
        if (at < s.size()) s.erase(at, 1);
        break;
    }
  }
};

// Takes the reader through its three stages: head, framing, then body reads until one returns 0.
// An error at any stage returns an empty response and discards body bytes already read, so a
// refusal carries no detail to compare.
test::ReferenceResponse readWithProduct(const std::string& wire, bool head, Rng& rng) {
  auto peer = std::make_shared<test::MemoryPeer>();
  peer->answer = wire;
  // About half the sizes lie between 1 and 4 bytes, which can split a line end or a chunk size
  // across reads; the others go up to 64.
  for (int i = 0; i < 8; ++i) peer->pieces.push_back(1 + pick(rng, chance(rng, 50) ? 4 : 64));
  BufferedStream in(test::MemoryPeer::stream(peer));
  auto response = readResponseHead(in, Deadline::none());
  if (!response) return {};
  auto body = bodyFraming(in, head ? "HEAD" : "GET", *response);
  if (!body) return {};
  test::ReferenceResponse out{true, response->status, {}, {}};
  for (const HttpHeader& h : response->headers.entries()) out.headers.emplace_back(h.key, h.value);
  // Never empty, since a read of 0 bytes means the end of the body. This draw is reached only
  // after the framing succeeds, so a changed verdict in the reader also shifts the responses
  // generated later.
  std::vector<std::uint8_t> buffer(1 + pick(rng, 40));
  for (;;) {
    auto n = (*body)->read(buffer, Deadline::none());
    if (!n) return {};
    if (*n == 0) return out;
    out.body.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

std::string escaped(std::string_view s) {
  std::string out;
  // Unsigned, so that the shift below gives an index from 0 to 15 for high bytes too. Doubling the
  // backslash keeps a literal one apart from an escape.
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string describe(const test::ReferenceResponse& r) {
  if (!r.ok) return "refused";
  std::string s = "status " + std::to_string(r.status) + ", headers ";
  for (const auto& [k, v] : r.headers) s += k + ": " + escaped(v) + "|";
  return s + " body \"" + escaped(r.body) + "\"";
}

TEST(ResponseReaderDifferential, AgreesWithAReferenceReader) {
  Rng rng(kSeed);
  Generator gen{rng};
  int accepted = 0, disagreements = 0;
  for (int i = 0; i < kResponses; ++i) {
    bool head = false;
    std::string wire = gen.response(head);
    if (chance(rng, 35)) {
      for (std::size_t n = 1 + pick(rng, 2); n > 0; --n) gen.damage(wire);
    }
    const test::ReferenceResponse want = test::ReferenceReader(wire).read(head);
    const test::ReferenceResponse got = readWithProduct(wire, head, rng);
    accepted += want.ok ? 1 : 0;
    // Status, headers and body count only when the reference accepts; if both refuse, the reasons
    // are not compared.
    const bool same =
        got.ok == want.ok && (!want.ok || (got.status == want.status &&
                                           got.headers == want.headers && got.body == want.body));
    // The counter rises only on a disagreement and goes on past the ten that are printed, so the
    // check after the loop reports the total.
    if (!same && ++disagreements <= 10) {
      ADD_FAILURE() << "seed " << kSeed << ", response " << i << (head ? " to HEAD" : " to GET")
                    << "\nwire:      \"" << escaped(wire) << "\"\nreader:    " << describe(got)
                    << "\nreference: " << describe(want);
    }
  }
  EXPECT_EQ(disagreements, 0);
  // The mix must keep both outcomes well represented, or the comparison proves little.
  EXPECT_GT(accepted, kResponses / 4);
  // With 4000 responses the reference must accept between 1001 and 2999 of them.
  EXPECT_LT(accepted, kResponses * 3 / 4);
}

}  // namespace
}  // namespace varlow
