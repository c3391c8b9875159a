/*
 * Feeds hand-written responses to the response reader over an in-memory connection and compares
 * the outcome with fixed expectations. readAll carries a wire through head, framing and body,
 * stops at the first error and flattens what it has into a Read. The table tests pair each wire
 * with its expected result, down to the exact error text. The last test calls the stages itself,
 * because it checks what each single body read returns.
 */
#include "transport/http_response.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/memory_stream.hpp"

namespace varlow {
namespace {

using test::MemoryPeer;

// An empty error means the whole response was read. After an error the other fields keep what the
// earlier stages gave, so a failed body still comes with its status and headers.
struct Read {
  std::string error;  // of the head, the framing or the body
  int status = 0;
  std::string headers;  // "Key: value|" for each header, in order
  std::string body;
};

// Reads a whole response from `wire`, handed out `piece` bytes at a time.
Read readAll(std::string wire, std::string_view method, std::size_t piece) {
  auto peer = std::make_shared<MemoryPeer>();
  peer->answer = std::move(wire);
  peer->piece = piece;
  // The body source reads from this object, so it is declared before the source and is destroyed
  // after it.
  BufferedStream in(MemoryPeer::stream(peer));
  Read out;
  auto head = readResponseHead(in, Deadline::none());
  if (!head) return {head.error().text, 0, "", ""};
  out.status = head->status;
  // The bar closes each header, so counting bars counts headers as long as no key or value
  // contains one.
  for (const HttpHeader& h : head->headers.entries()) out.headers += h.key + ": " + h.value + "|";
  auto body = bodyFraming(in, method, *head);
  if (!body) return {body.error().text, out.status, out.headers, ""};
  // Smaller than several of the bodies, so that one takes more than one read: the 12 bytes of
  // "hello, world" cannot fit in a single call.
  std::uint8_t buffer[7];
  for (;;) {
    auto n = (*body)->read(buffer, Deadline::none());
    if (!n) {
      // Leaves the loop instead of returning a fresh Read, which keeps the body bytes that came
      // before the error.
      out.error = n.error().text;
      break;
    }
    if (*n == 0) break;
    out.body.append(reinterpret_cast<const char*>(buffer), *n);
  }
  return out;
}

TEST(ResponseReader, Framings) {
  struct Case {
    std::string name, method, wire;
    Read want;
  };
  // Expected keys are in canonical form and values are trimmed. In the chunked case, size 5 covers
  // "hello" and size 7 covers ", world"; the length of 999 is kept as a header but does not frame
  // the body. A fold is joined with one space, giving "one two", while a fold after an empty value
  // adds none, giving "first". The 204 and 101 cases have bytes after the head that must not
  // appear as a body.
  const Case cases[] = {
      {"Content-Length, extra bytes after it ignored",
       "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-TYPE: text/xml\r\n\r\nhelloEXTRA",
       {"", 200, "Content-Length: 5|Content-Type: text/xml|", "hello"}},
      {"until the connection closes, bare line feeds",
       "GET",
       "HTTP/1.0 500 Internal\nX-A:  spaced \t\n\nbody\r\nmore",
       {"", 500, "X-A: spaced|", "body\r\nmore"}},
      {"chunked with extensions and trailers",
       "POST",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 999\r\n\r\n"
       "5;name=value\r\nhello\r\n7 ; x\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n",
       {"", 200, "Transfer-Encoding: Chunked|Content-Length: 999|", "hello, world"}},
      {"interim responses skipped",
       "POST",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       {"", 201, "Content-Length: 2|", "ok"}},
      {"repeated keys kept in order, folded line joined",
       "GET",
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Long: one\r\n  two\r\nset-cookie: b=2\r\n"
       "X-Empty:\r\n\t first\r\nContent-Length: 0\r\n\r\n",
       {"", 200,
        "Set-Cookie: a=1|X-Long: one two|Set-Cookie: b=2|X-Empty: first|Content-Length: 0|", ""}},
      {"HEAD has no body",
       "HEAD",
       "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n",
       {"", 200, "Content-Length: 50|", ""}},
      {"204 has no body", "GET", "HTTP/1.1 204 No Content\r\n\r\nignored", {"", 204, "", ""}},
      {"304 has no body",
       "GET",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n",
       {"", 304, "Content-Length: 9|", ""}},
      {"101 is final, without a body",
       "GET",
       "HTTP/1.1 101 Switching\r\n\r\nraw",
       {"", 101, "", ""}},
      {"equal Content-Length values",
       "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length:  3\r\n\r\nabc",
       {"", 200, "Content-Length: 3|Content-Length: 3|", "abc"}},
      {"status without reason", "GET", "HTTP/1.1 404\r\n\r\n", {"", 404, "", ""}},
  };
  for (const Case& c : cases) {
    // Single bytes put every line end and chunk boundary between two deliveries, while 1 MiB is
    // longer than any wire in the table. Both must give the same result, so the outcome cannot
    // depend on how the bytes arrive.
    for (std::size_t piece : {std::size_t{1}, std::size_t{1} << 20}) {
      SCOPED_TRACE(c.name + " / piece " + std::to_string(piece));
      const Read got = readAll(c.wire, c.method, piece);
      EXPECT_EQ(got.error, c.want.error);
      EXPECT_EQ(got.status, c.want.status);
      EXPECT_EQ(got.headers, c.want.headers);
      EXPECT_EQ(got.body, c.want.body);
    }
  }
}

TEST(ResponseReader, MalformedIsAnErrorNeverAGuess) {
  struct Case {
    std::string name, wire, error;
  };
  // The NUL case passes its length, 27, because a string built from the literal alone would stop
  // at the NUL: 17 bytes of status line, 6 of field and 4 of line ends. The twenty nines and the
  // seventeen f digits both exceed 64 bits, so they test overflow and not just bad digits. In the
  // chunk that is longer than its size, two bytes are taken and "c" stands where the line end must
  // be.
  const Case cases[] = {
      {"nothing at all", "", "server closed the connection before sending a response"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP response \"SSH-2.0-OpenSSH\""},
      {"HTTP/2 status line", "HTTP/2 200\r\n\r\n", "malformed HTTP version \"HTTP/2\""},
      {"short status", "HTTP/1.1 20 OK\r\n\r\n", "malformed HTTP status code \"20\""},
      {"status below 100", "HTTP/1.1 099 Odd\r\n\r\n", "malformed HTTP status code \"099\""},
      {"letters in status", "HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code \"2x0\""},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Len", "unexpected EOF"},
      {"head without its empty line", "HTTP/1.1 200 OK\r\nA: b\r\n", "unexpected EOF"},
      {"header without colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", "malformed MIME header line"},
      {"blank before colon", "HTTP/1.1 200 OK\r\nKey : v\r\n\r\n", "malformed MIME header line"},
      {"NUL in a value", std::string("HTTP/1.1 200 OK\r\nK: a\0b\r\n\r\n", 27),
       "malformed MIME header line"},
      {"fold before any header", "HTTP/1.1 200 OK\r\n  x\r\n\r\n", "malformed MIME header line"},
      {"headers past the limit", "HTTP/1.1 200 OK\r\nX: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       "server response headers exceeded 1048576 bytes"},
      {"endless interim responses",
       [] {
         std::string s;
         // Six interim responses are too many, though the two in the framing test are skipped. A
         // good final response follows them, so the error comes from their number and not from the
         // stream ending.
         for (int i = 0; i < 6; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
         return s + "HTTP/1.1 200 OK\r\n\r\n";
       }(),
       "too many 1xx informational responses"},
      {"conflicting lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "message cannot contain multiple Content-Length headers"},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 3x\r\n\r\nabc",
       "bad Content-Length \"3x\""},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "bad Content-Length \"-1\""},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", "bad Content-Length \"\""},
      {"length past any body", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
       "bad Content-Length \"99999999999999999999\""},
      {"gzip transfer encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
       "unsupported transfer encoding \"gzip\""},
      {"two transfer encodings",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "too many transfer encodings"},
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
       "unexpected EOF"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "malformed chunked encoding: invalid chunk size"},
      {"signed chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+5\r\nhello\r\n",
       "malformed chunked encoding: invalid chunk size"},
      {"empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n",
       "malformed chunked encoding: invalid chunk size"},
      {"blank before the chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n",
       "malformed chunked encoding: invalid chunk size"},
      {"chunk extension without a name",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;=b\r\nhello\r\n0\r\n\r\n",
       "malformed chunked encoding: invalid chunk extension"},
      {"chunk extension with text after its quoted value",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;q=\"s t\"a\r\nhello\r\n0\r\n\r\n",
       "malformed chunked encoding: invalid chunk extension"},
      {"control byte in a chunk extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;a=\"\x7f\"\r\nhello\r\n0\r\n\r\n",
       "malformed chunked encoding: invalid chunk extension"},
      {"huge chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n",
       "malformed chunked encoding: invalid chunk size"},
      {"chunk longer than its size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       "malformed chunked encoding"},
      {"chunked body ends before the last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "unexpected EOF"},
      {"chunked body ends in its trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n", "unexpected EOF"},
      {"trailer that is not a field line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T\r\nAILER: t\r\n\r\n",
       "malformed MIME header line"},
      {"trailer name that is not a token",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T;r: t\r\n\r\n",
       "malformed MIME header line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GET lets the framing expect a body, so a single call can reach an error in any of the three
    // stages. Only the error is compared; what was read before it is not checked here.
    EXPECT_EQ(readAll(c.wire, "GET", 3).error, c.error);
  }
}

// The header limit counts what holding the fields costs, not only their bytes: each field line
// held is charged 256 more, so 1 MiB of four-byte lines cannot take tens of MiB. Trailers are
// dropped as they are read and count their bytes only. With the 17-byte status line and the
// 2-byte end of the section, 4032 lines "X:" fit and 4033 do not; one field line fits a value of
// 1048576 - 17 - 2 - 5 - 256 bytes.
TEST(ResponseReader, TheHeaderLimitCountsWhatHoldingTheFieldsCosts) {
  const auto lines = [](std::size_t n, std::string_view line) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.append(line);
    return out;
  };
  const std::string status = "HTTP/1.1 200 OK\r\n";
  // Ends after the last chunk's size line, so each case adds its trailers and the closing empty
  // line. Its head holds one header, which is why both trailer cases expect a count of 1.
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n";
  struct Case {
    std::string name, wire;
    std::size_t headers;  // how many were read when it succeeds
    std::string error;
  };
  // Each "X:" line costs 4 + 256 = 260, so 4032 of them with the 19 fixed bytes make 1048339, and
  // one more makes 1048599, past 1048576. Trailers cost 4 bytes each: 262143 lines and the 2-byte
  // end make 1048574, and one more line makes 1048578.
  const Case cases[] = {
      {"tiny lines up to the budget", status + lines(4032, "X:\r\n") + "\r\n", 4032, ""},
      {"one tiny line more", status + lines(4033, "X:\r\n") + "\r\n", 0,
       "server response headers exceeded 1048576 bytes"},
      {"one long line up to the budget", status + "X: " + std::string(1048296, 'a') + "\r\n\r\n", 1,
       ""},
      {"one long line a byte longer", status + "X: " + std::string(1048297, 'a') + "\r\n\r\n", 0,
       "server response headers exceeded 1048576 bytes"},
      {"tiny trailer lines up to 1 MiB", chunked + lines(262143, "X:\r\n") + "\r\n", 1, ""},
      {"trailers past 1 MiB", chunked + lines(262144, "X:\r\n") + "\r\n", 1,
       "malformed chunked encoding: trailers too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read got = readAll(c.wire, "GET", std::size_t{1} << 16);
    EXPECT_EQ(got.error, c.error);
    // An error in the head leaves the headers empty and the count 0, while one in the trailers
    // comes after the head was read and leaves 1.
    EXPECT_EQ(static_cast<std::size_t>(std::count(got.headers.begin(), got.headers.end(), '|')),
              c.headers);
  }
}

TEST(ResponseReader, TheConnectionsErrorEndsTheRead) {
  auto peer = std::make_shared<MemoryPeer>();
  peer->answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
  // The connection fails after 3 of the 10 promised bytes. Its own text must come through, and not
  // the "unexpected EOF" that a plain end of the stream would give.
  peer->endError = "tls: read from 127.0.0.2:443: connection reset";
  BufferedStream in(MemoryPeer::stream(peer));
  auto head = readResponseHead(in, Deadline::none());
  // Asserted and not just expected, because the next step dereferences the result.
  ASSERT_TRUE(head);
  auto body = bodyFraming(in, "GET", *head);
  ASSERT_TRUE(body);
  std::uint8_t buffer[16];
  // The bytes that did arrive are handed over first; the error waits for the following read.
  EXPECT_EQ((*body)->read(buffer, Deadline::none()).value(), 3u);
  EXPECT_EQ((*body)->read(buffer, Deadline::none()).error().text,
            "tls: read from 127.0.0.2:443: connection reset");
}

}  // namespace
}  // namespace varlow
