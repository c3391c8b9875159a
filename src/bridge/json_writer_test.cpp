#include "bridge/json_writer.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace varlow {
namespace {

// Sets nothing but OK and Body, so the encoded line is {"ok":true,"body":"..."} and a test can put
// its expected text straight between the quotes.
Response withBody(std::string_view body) {
  Response r = successResponse();
  r.Body = body;
  return r;
}

TEST(JsonWriter, MembersInOrderAndEmptyOnesLeftOut) {
  Response full = successResponse();
  full.Stage = "s";
  full.Error = "e";
  full.Code = "c";
  full.RequestSent = "none";
  full.StatusCode = 200;
  full.ContentType = "text/xml";
  full.Body = "<a/>";
  full.ElapsedMS = 1;
  full.Headers = {{"X-B", "2"}, {"Content-Type", "text/xml"}};
  full.TLSVersion = "0x303";
  full.ClientCertificate = "sent";
  full.MatchedPrivateKey = true;

  Response negative;
  negative.StatusCode = -9223372036854775807 - 1;
  negative.ElapsedMS = -1;

  struct Case {
    std::string_view name;
    Response response;
    std::string_view line;
  };
  const Case cases[] = {
      {"fixed failure", failureResponse(stage::kPin, message::kPinInvalid),
       R"({"ok":false,"stage":"pin","error":"PIN invalido; nao foi enviada tentativa ao token"})"},
      {"initializing", initializingResponse(), R"({"ok":false,"stage":"initializing"})"},
      {"success", successResponse(), R"({"ok":true})"},
      {"every member", full,
       R"({"ok":true,"stage":"s","error":"e","code":"c","request_sent":"none","status_code":200,)"
       R"("content_type":"text/xml",)"
       R"("body":"\u003ca/\u003e","elapsed_ms":1,"headers":{"Content-Type":"text/xml","X-B":"2"},)"
       R"("tls_version":"0x303","client_certificate":"sent","matched_private_key":true})"},
      {"negative integers", negative,
       R"({"ok":false,"status_code":-9223372036854775808,"elapsed_ms":-1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeResponseToString(c.response), c.line);
  }
}

// body_base64 comes right after body, encoded from the body's own bytes, and only when asked
// for; a body that is valid UTF-8 has none and writes the line it always did. The Base64 text is
// written in chunks, so bodies around the chunk size check that no group is cut or lost.
TEST(JsonWriter, BodyBase64FollowsTheBody) {
  struct Case {
    std::string_view name;
    std::string body;
    bool base64;
    std::string line;
  };
  const Case cases[] = {
      {"valid UTF-8", "S\xC3\xA3o Paulo", false,
       "{\"ok\":true,\"status_code\":200,\"body\":\"S\xC3\xA3o Paulo\",\"elapsed_ms\":5}"},
      {"ISO-8859-1", "S\xE3o Paulo", true,
       "{\"ok\":true,\"status_code\":200,\"body\":\"S\xEF\xBF\xBDo Paulo\","
       "\"body_base64\":\"U+NvIFBhdWxv\",\"elapsed_ms\":5}"},
      {"two padding characters", "\xE9", true,
       "{\"ok\":true,\"status_code\":200,\"body\":\"\xEF\xBF\xBD\",\"body_base64\":\"6Q==\","
       "\"elapsed_ms\":5}"},
      {"one padding character", "\xE9t", true,
       "{\"ok\":true,\"status_code\":200,\"body\":\"\xEF\xBF\xBDt\",\"body_base64\":\"6XQ=\","
       "\"elapsed_ms\":5}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = successResponse();
    r.StatusCode = 200;
    r.Body = c.body;
    r.BodyBase64 = c.base64;
    r.ElapsedMS = 5;
    EXPECT_EQ(encodeResponseToString(r), c.line);
  }
}

// Large bodies cross the writer's 64 KiB chunks at every offset of a Base64 group; the member
// must be the body's Base64 exactly, as OpenSSL encodes it in one piece.
TEST(JsonWriter, BodyBase64AcrossChunks) {
  for (const std::size_t size : {std::size_t{49151}, std::size_t{49152}, std::size_t{49153},
                                 std::size_t{200000}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + 7) % 251);
    std::string expected(4 * ((size + 2) / 3) + 1, '\0');
    expected.resize(static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(expected.data()),
        reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(size))));
    Response r = successResponse();
    r.Body = body;
    r.BodyBase64 = true;
    const std::string line = encodeResponseToString(r);
    const std::string_view prefix = R"(,"body_base64":")";
    const std::size_t at = line.find(prefix);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(line.substr(at + prefix.size()), expected + "\"}");
  }
}

TEST(JsonWriter, StringEscapesAndInvalidBytes) {
  struct Case {
    std::string_view text, encoded;  // encoded without its quotes
  };
  // The row with \0 passes its length, 4, because a view built from the pointer alone would end at
  // the NUL and be empty. "\xE2\x82" and "a" are separate literals because 'a' is a hex digit and
  // would be read as part of the escape. C0 80 is an overlong form, ED A0 80 a surrogate and F4 90
  // 80 80 lies above U+10FFFF, so each of their bytes is replaced: two, three and four U+FFFD.
  static constexpr Case kCases[] = {
      {"a<b&c", R"(a\u003cb\u0026c)"},
      {"<>&", R"(\u003c\u003e\u0026)"},
      {"\"\\", R"(\"\\)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {std::string_view("\0\x01\x1b\x1f", 4), R"(\u0000\u0001\u001b\u001f)"},
      {"/\x7f '", "/\x7f '"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA", "\\u2028\\u2029\xE2\x80\xAA"},
      // Each byte that begins no valid sequence is one U+FFFD; the next byte is looked at anew.
      {"\xC3(", "\xEF\xBF\xBD("},
      {"\xE2\x82"
       "a",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "a"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xFF\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9"},
      {"\xE2\x80<", "\xEF\xBF\xBD\xEF\xBF\xBD\\u003c"},
  };
  for (const Case& c : kCases) {
    // The trace prints the text in escaped form, since many rows hold control characters or broken
    // UTF-8.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(encodeResponseToString(withBody(c.text)),
              R"({"ok":true,"body":")" + std::string(c.encoded) + R"("})");
    // Keys go through the same escaping.
    Response r = successResponse();
    r.Headers[std::string(c.text)] = "v";
    EXPECT_EQ(encodeResponseToString(r),
              R"({"ok":true,"headers":{")" + std::string(c.encoded) + R"(":"v"}})");
  }
}

// Every special byte at every alignment of the word-at-a-time scan.
TEST(JsonWriter, SpecialBytesAtEveryAlignment) {
  struct Case {
    std::string_view text, encoded;
  };
  static constexpr Case kCases[] = {
      {"<", R"(\u003c)"},       {"\"", R"(\")"},          {"\n", R"(\n)"},
      {"\x01", R"(\u0001)"},    {"\xC3\xA9", "\xC3\xA9"}, {"\xE2\x80\xA8", R"(\u2028)"},
      {"\xFF", "\xEF\xBF\xBD"},
  };
  for (const Case& c : kCases) {
    // Twenty offsets put the special byte at each position of an eight-byte word at least twice,
    // with plain letters before it from the second offset on.
    for (std::size_t at = 0; at < 20; ++at) {
      SCOPED_TRACE(testing::Message()
                   << testing::PrintToString(std::string(c.text)) << " at " << at);
      const std::string before(at, 'a');
      // The tail has 25 to 29 bytes, so plain text also follows the special byte: at offset 7 it
      // is 29 - 2 = 27 bytes long. A scan that lost its place after an escape would drop or repeat
      // some of these letters.
      const std::string after(29 - at % 5, 'z');
      EXPECT_EQ(encodeResponseToString(withBody(before + std::string(c.text) + after)),
                R"({"ok":true,"body":")" + before + std::string(c.encoded) + after + R"("})");
    }
  }
}

// Keeps the boundaries between writes, which one joined string would lose. Each piece is copied,
// so the checks after encoding do not depend on how long the passed view stays valid.
class RecordingSink final : public ByteSink {
 public:
  void write(std::string_view bytes) override { writes.emplace_back(bytes); }
  std::vector<std::string> writes;
};

// A body far larger than the buffer, made of a unit whose length is prime to the chunk size so
// that escapes and multi-byte sequences fall across every chunk edge.
TEST(JsonWriter, LargeBodyStreamsInChunks) {
  // The unit mixes plain letters, one-byte escapes, valid sequences of two, three and four bytes,
  // and a stray C3 that turns into U+FFFD while the "(" after it stays. Its 22 bytes encode to 44.
  const std::string unit = "ab<c&\xC3\xA9\xE2\x80\xA8\xC3(\"\n\xF0\x9F\x98\x80xyz>";
  const std::string encoded_unit =
      "ab\\u003cc\\u0026\xC3\xA9\\u2028\xEF\xBF\xBD(\\\"\\n\xF0\x9F\x98\x80xyz\\u003e";
  Response r = successResponse();
  std::string expected = R"({"ok":true,"body":")";
  for (int i = 0; i < 40000; ++i) {
    r.Body += unit;
    expected += encoded_unit;
  }
  expected += R"("})";

  RecordingSink sink;
  encodeResponse(r, sink);
  std::string joined;
  for (const std::string& w : sink.writes) {
    // No write may exceed 64 KiB or be empty, the last one included.
    EXPECT_LE(w.size(), 64u * 1024u);
    EXPECT_FALSE(w.empty());
    joined += w;
  }
  // 40000 units encode to 1,760,000 bytes, which at 65,536 bytes a write take at least 27 writes.
  // An encoder that gathered the whole line first and wrote it once would fail here.
  EXPECT_GT(sink.writes.size(), 10u);
  EXPECT_EQ(joined, expected);
  // The body itself is not valid UTF-8, but the line must be: invalid bytes are replaced before
  // they reach the sink.
  EXPECT_TRUE(isValidUtf8(joined));
}

}  // namespace
}  // namespace varlow
