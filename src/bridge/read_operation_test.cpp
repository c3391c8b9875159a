#include "bridge/read_operation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "bridge/json_writer.hpp"

namespace varlow {
namespace {

// Copies the JSON into a fresh SecretBuffer, because checkOperation wipes the buffer it is given.
// The parsed destination is dropped; only the Operation or the failure Response goes back.
Outcome<Operation> check(std::string_view json) {
  SecretBuffer input = SecretBuffer::copyOf(json);
  auto checked = checkOperation(input);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // An Operation cannot be copied, so it is moved out of the checked result.
  return std::move(checked->op);
}

// "accepted" is not JSON, so it can never be mistaken for an encoded Response.
std::string lineOf(const Outcome<Operation>& r) {
  return r ? std::string("accepted") : encodeResponseToString(r.error());
}

// A valid test-mode Operation with one member replaced or added.
std::string testOp(std::string_view extra) {
  // `extra` is either empty or starts with a comma. A key that is already present appears twice in
  // the input, and the later one counts: with ,"pin":"123" added, the PIN is "123" and not "1234".
  return std::string(R"({"mode":"test","url":"https://nfe.example.gov.br/ws","pin":"1234")") +
         std::string(extra) + "}";
}
// Sets no content_type, so the XML check runs only when a test declares XML through `extra`.
std::string fiscalOp(std::string_view extra) {
  return std::string(
             R"({"mode":"fiscal","method":"POST","url":"https://nfe.example.gov.br/ws","pin":"1234")") +
         std::string(extra) + "}";
}

// The expected lines are written out in full and not built from the message constants, so that a
// changed text fails here. The caller's application matches on these words.
constexpr std::string_view kUtf8Line =
    R"({"ok":false,"stage":"input_utf8","error":"JSON recebido fora de UTF-8. Atualize a ponte Varlow A3 0.4.2; nenhum XML enviado."})";
constexpr std::string_view kJsonLine = R"({"ok":false,"stage":"input","error":"JSON invalido"})";
constexpr std::string_view kModeLine =
    R"({"ok":false,"stage":"input","error":"Operacao invalida"})";
constexpr std::string_view kMethodLine =
    R"({"ok":false,"stage":"input","error":"Metodo HTTP nao permitido"})";
constexpr std::string_view kBodyLine =
    R"({"ok":false,"stage":"xml_encoding","error":"Caracter de codificacao invalida no XML fiscal. Nada transmitido."})";
constexpr std::string_view kXmlLine =
    R"({"ok":false,"stage":"xml_encoding","error":"XML fiscal nao e bem-formado em UTF-8; nada transmitido."})";
constexpr std::string_view kPinLine =
    R"({"ok":false,"stage":"pin","error":"PIN invalido; nao foi enviada tentativa ao token"})";

TEST(CheckOperation, FailureLinesInTheirOrder) {
  struct Case {
    std::string name;
    std::string input;
    std::string_view line;  // "accepted" when the Operation passes
  };
  const Case kCases[] = {
      {"empty input", "", kJsonLine},
      {"C0 outside strings", std::string("{\"mode\":\"test\"}\xC0"), kUtf8Line},
      {"encoded surrogate", testOp(",\"x\":\"\xED\xA0\x80\""), kUtf8Line},
      {"bad UTF-8 wins over bad JSON", std::string("[\xFF"), kUtf8Line},
      {"array", "[]", kJsonLine},
      {"null", "null", kModeLine},
      {"mode Test", testOp(",\"mode\":\"Test\""), kModeLine},
      {"mode with a blank", testOp(",\"mode\":\" test\""), kModeLine},
      {"lower-case post", fiscalOp(",\"method\":\"post\""), kMethodLine},
      {"DELETE in test mode", testOp(",\"method\":\"DELETE\""), "accepted"},
      {"U+FFFD in a test body", testOp(",\"body\":\"\xEF\xBF\xBD\""), "accepted"},
      {"U+FFFD in a fiscal GET body", fiscalOp(",\"method\":\"GET\",\"body\":\"a\xEF\xBF\xBD\""),
       kBodyLine},
      {"broken surrogate escape in a fiscal body", fiscalOp(R"(,"body":"<a>\ud800</a>")"),
       kBodyLine},
      {"method checked before the body", fiscalOp(",\"method\":\"PUT\",\"body\":\"\\ud800\""),
       kMethodLine},
      {"JSON body is not given the XML check",
       fiscalOp(R"(,"content_type":"application/json","body":"<a>")"), "accepted"},
      {"Text/XML gets the XML check", fiscalOp(R"(,"content_type":"Text/XML","body":"<a>")"),
       kXmlLine},
      {"soap+xml with parameters",
       fiscalOp(R"(,"content_type":"application/soap+xml; charset=utf-8","body":"<a></b>")"),
       kXmlLine},
      {"Content-Type among the headers counts",
       fiscalOp(R"(,"headers":{"Content-Type":"text/xml"},"body":"<a>")"), kXmlLine},
      {"one element then anything", fiscalOp(R"(,"content_type":"text/xml","body":"<a/></b><")"),
       "accepted"},
      {"ISO-8859-1 declared",
       fiscalOp(
           R"(,"content_type":"text/xml","body":"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>")"),
       kXmlLine},
      {"nbsp entity", fiscalOp(R"(,"content_type":"text/xml","body":"<a>&nbsp;</a>")"), kXmlLine},
      {"empty fiscal XML body passes", fiscalOp(R"(,"content_type":"text/xml","body":"")"),
       "accepted"},
      {"XML checked before the PIN", fiscalOp(R"(,"content_type":"xml","body":"<a>","pin":"1")"),
       kXmlLine},
      {"PIN of 3 bytes", testOp(R"(,"pin":"123")"), kPinLine},
      {"PIN of 33 bytes", testOp(",\"pin\":\"" + std::string(33, '9') + "\""), kPinLine},
      {"PIN of 32 bytes", testOp(",\"pin\":\"" + std::string(32, '9') + "\""), "accepted"},
      {"PIN of two three-byte characters", testOp(",\"pin\":\"\xE2\x82\xAC\xE2\x82\xAC\""),
       "accepted"},
      {"PIN checked before the URL", testOp(R"(,"pin":"","url":"http://x")"), kPinLine},
      {"URL refusal is the last check", testOp(R"(,"url":"https://localhost/")"),
       R"({"ok":false,"stage":"url","error":"Destino local nao permitido"})"},
      {"port before local", testOp(R"(,"url":"https://[::1]:444/")"),
       R"({"ok":false,"stage":"url","error":"Porta HTTPS nao permitida"})"},
      {"http", testOp(R"(,"url":"http://nfe.example.gov.br/")"),
       R"({"ok":false,"stage":"url","error":"Destinos fiscais devem usar HTTPS"})"},
      {"control character", testOp(R"(,"url":"https://a.example/\u0001")"),
       R"({"ok":false,"stage":"url","error":"URL HTTPS invalida"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lineOf(check(c.input)), c.line);
  }
}

// The body is judged by every content type that could go out with it: ContentType and each
// extra Content-Type header that would be sent, in any letter case.
TEST(CheckOperation, XmlDeclaredByAnExtraHeader) {
  struct Case {
    std::string name;
    std::string extra;
    std::string_view line;
  };
  const std::string kLongValue = "text/xml" + std::string(8192, ' ');
  // The body in each row is "<a>", which is not well-formed, so kXmlLine shows that the XML check
  // ran and "accepted" that it did not. Header keys differing only in letter case are separate map
  // entries, so both variants are kept and one XML value is enough. A header that validHeader
  // turns down is not counted. A later "headers":null empties the map, so the text/xml before it
  // no longer counts.
  const Case kCases[] = {
      {"lower case", R"(,"headers":{"content-type":"application/soap+xml"})", kXmlLine},
      {"capitals", R"(,"headers":{"CONTENT-TYPE":"Text/XML; charset=utf-8"})", kXmlLine},
      {"mixed case", R"(,"headers":{"cOnTeNt-TyPe":"APPLICATION/XML"})", kXmlLine},
      {"escaped key", R"(,"headers":{"Content-Type":"text/xml"})", kXmlLine},
      {"among other headers", R"(,"headers":{"Accept":"*/*","Content-Type":"text/xml","X-A":"1"})",
       kXmlLine},
      {"non-XML header with an XML ContentType",
       R"(,"content_type":"text/xml","headers":{"Content-Type":"application/json"})", kXmlLine},
      {"XML header with a JSON ContentType",
       R"(,"content_type":"application/json","headers":{"Content-Type":"text/xml"})", kXmlLine},
      {"two case variants, one of them XML",
       R"(,"headers":{"content-type":"application/json","Content-Type":"text/xml"})", kXmlLine},
      {"header with a tab and a NUL still goes out",
       R"(,"headers":{"Content-Type":"text/xml\t\u0000"})", kXmlLine},
      {"line feed in the value: the header is skipped",
       R"(,"headers":{"Content-Type":"text/xml\n"})", "accepted"},
      {"carriage return in the value: the header is skipped",
       R"(,"headers":{"Content-Type":"text/xml\r"})", "accepted"},
      {"8193-byte value: the header is skipped",
       R"(,"headers":{"Content-Type":")" + kLongValue + R"("})", "accepted"},
      {"underscore in the key: the header is skipped", R"(,"headers":{"Content_Type":"text/xml"})",
       "accepted"},
      {"blank after the key: the header is skipped", R"(,"headers":{"Content-Type ":"text/xml"})",
       "accepted"},
      {"another key", R"(,"headers":{"Accept":"text/xml","X-Content-Type":"text/xml"})",
       "accepted"},
      {"non-XML header, no ContentType", R"(,"headers":{"Content-Type":"text/plain"})", "accepted"},
      {"headers discarded by a null", R"(,"headers":{"Content-Type":"text/xml"},"headers":null)",
       "accepted"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The body is appended last, after the headers, and is the same for every row.
    EXPECT_EQ(lineOf(check(fiscalOp(c.extra + R"(,"body":"<a>")"))), c.line);
  }

  // The rest of the rule stands: a well-formed or empty body passes, and a test-mode body is
  // dropped before it could be judged.
  const std::string header = R"(,"headers":{"content-type":"text/xml"})";
  EXPECT_EQ(lineOf(check(fiscalOp(header + R"(,"body":"<a/>")"))), "accepted");
  EXPECT_EQ(lineOf(check(fiscalOp(header + R"(,"body":"")"))), "accepted");
  EXPECT_EQ(lineOf(check(testOp(header + R"(,"body":"<a>")"))), "accepted");
}

TEST(CheckOperation, NormalisesTestModeAndTimeout) {
  struct Case {
    std::string extra;
    std::int64_t timeout;
  };
  // A value below 10 becomes 60, not 10, while one above 150 is cut to 150: 9 gives 60, 10 stays
  // 10 and 151 gives 150. A missing timeout is 0 and so becomes 60 too. The last two rows concern
  // the key: letter case is ignored, but without the underscore it is another key, and its 30 is
  // not used.
  const Case kCases[] = {
      {"", 60},
      {R"(,"timeout_seconds":0)", 60},
      {R"(,"timeout_seconds":9)", 60},
      {R"(,"timeout_seconds":10)", 10},
      {R"(,"timeout_seconds":150)", 150},
      {R"(,"timeout_seconds":151)", 150},
      {R"(,"timeout_seconds":-5)", 60},
      {R"(,"timeout_seconds":-9223372036854775808)", 60},
      {R"(,"timeout_seconds":9223372036854775807)", 150},
      {R"(,"timeoutSeconds":30)", 60},
      {R"(,"Timeout_Seconds":30)", 30},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.extra);
    // Sends a method and a body that test mode must override, so the checks below cannot pass on
    // defaults alone.
    auto r = check(testOp(R"(,"method":"DELETE","body":"<x>")" + c.extra));
    // Stops the test here on a refusal, since the lines below read the value.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->TimeoutSeconds, c.timeout);
    EXPECT_EQ(r->Method, "GET");
    EXPECT_EQ(r->Body, "");
  }

  // Fiscal fields the checks do not own pass through as sent.
  auto r = check(fiscalOp(
      R"(,"certificate_thumbprint":"ab:cd","soap_action":"urn:x","content_type":"text/plain","headers":{"X-A":"1"},"body":"b")"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Method, "POST");
  EXPECT_EQ(r->Body, "b");
  EXPECT_EQ(r->CertificateThumbprint, "ab:cd");
  EXPECT_EQ(r->SOAPAction, "urn:x");
  EXPECT_EQ(r->Headers.at("X-A"), "1");
  // The PIN has been moved from the decoded Operation through the checked result to here and must
  // still be whole.
  EXPECT_EQ(r->PIN.view(), "1234");
}

// What the run decides on: the mode and method as checked, GET whatever a "test" operation names.
TEST(CheckOperation, CarriesTheModeAndMethodItChecked) {
  struct Case {
    std::string input;
    OperationMode mode;
    HttpMethod method;
  };
  const Case kCases[] = {
      {testOp(""), OperationMode::kTest, HttpMethod::kGet},
      {testOp(R"(,"method":"POST","body":"<x/>")"), OperationMode::kTest, HttpMethod::kGet},
      {testOp(R"(,"method":"DELETE")"), OperationMode::kTest, HttpMethod::kGet},
      {fiscalOp(""), OperationMode::kFiscal, HttpMethod::kPost},
      {fiscalOp(R"(,"method":"GET")"), OperationMode::kFiscal, HttpMethod::kGet},
      {fiscalOp(R"(,"method":"HEAD")"), OperationMode::kFiscal, HttpMethod::kHead},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    SecretBuffer input = SecretBuffer::copyOf(c.input);
    auto checked = checkOperation(input);
    ASSERT_TRUE(checked.has_value()) << encodeResponseToString(checked.error());
    EXPECT_EQ(checked->mode, c.mode);
    EXPECT_EQ(checked->method, c.method);
    // The record's text agrees with what was checked.
    EXPECT_EQ(checked->op.Method, methodName(c.method));
  }
}

TEST(CheckOperation, ZeroesTheInputOnceDecoded) {
  const std::string json = testOp(R"(,"pin":"98765")");
  // Both inputs decode. The second has a PIN of one byte and is refused only after decoding, so
  // the buffer must already be zero on that failure path as well.
  for (bool valid : {true, false}) {
    SCOPED_TRACE(valid);
    SecretBuffer input = SecretBuffer::copyOf(valid ? json : testOp(R"(,"pin":"1")"));
    // Calls checkOperation directly, because check would hide the buffer that has to be inspected.
    auto r = checkOperation(input);
    EXPECT_EQ(r.has_value(), valid);
    EXPECT_TRUE(std::all_of(input.bytes().begin(), input.bytes().end(),
                            [](std::uint8_t b) { return b == 0; }));
  }
}

}  // namespace
}  // namespace varlow
