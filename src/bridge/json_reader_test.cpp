/*
 * Pins how decodeOperation reads JSON text: which members reach a field, what is refused, and how
 * strings, numbers and nesting are handled. The table tests pass JSON and expected text through
 * runCases, which decodes each entry and compares the flat text that describe makes of the Result.
 * The long-string, nesting, error-text and corpus tests call decodeOperation directly, because
 * they build or load their input or look at one part of the result. A refusal is compared as a
 * fixed marker, so the tables say that an input fails but not why; the error-text test pins two
 * messages. The corpus test also needs the JSONTestSuite folder on disk.
 */
#include "bridge/json_reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace varlow {
namespace {

// Cannot be mistaken for a decoded Operation, whose description is either empty or starts with a
// field name and an equals sign.
constexpr std::string_view kRefused = "<refused>";

// The text in double quotes; quotes, backslashes and control bytes escaped, other bytes raw.
std::string quote(std::string_view text) {
  // Upper-case digits, so expected texts in the tables must be written the same way: a line feed
  // appears as \x0A, not \x0a.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  // The byte is taken as unsigned because bytes from 0x80 up would be negative in a signed char,
  // pass the test for control bytes and index kHex out of range.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      // High four bits first, then the low four: 0x1F gives '1' and then 'F'.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The decoded fields that are set, in record order, so a table can pin a whole Operation.
std::string describe(const Result<Operation>& r) {
  // Checked first, since the Operation may only be read from a Result that holds one.
  if (!r) return std::string(kRefused);
  const Operation& op = *r;
  std::ostringstream out;
  auto text = [&out](std::string_view name, std::string_view value) {
    // Empty values are left out, so an absent text field and one set to the empty string describe
    // alike. A table row can therefore show that "" replaced an earlier value, but not that "" was
    // seen at all.
    if (!value.empty()) out << name << "=" << quote(value) << " ";
  };
  text("mode", op.Mode);
  text("url", op.URL);
  text("method", op.Method);
  text("body", op.Body);
  text("thumbprint", op.CertificateThumbprint);
  text("pin", op.PIN.view());
  text("content_type", op.ContentType);
  text("soap_action", op.SOAPAction);
  // An empty header value gets a visible word, because the helper would otherwise drop the entry
  // and hide that its key exists. Entries come out in the iteration order of Headers, which the
  // expected texts depend on.
  for (const auto& [key, value] : op.Headers)
    text("header:" + key, value.empty() ? "<empty>" : value);
  // Zero is not printed, so an explicit 0, -0 and a missing timeout look the same in a table.
  if (op.TimeoutSeconds != 0) out << "timeout=" << op.TimeoutSeconds << " ";
  std::string s = out.str();
  // Each piece ends in a space and the last one is cut off. An Operation with nothing set leaves
  // an empty string, on which pop_back would be undefined.
  if (!s.empty()) s.pop_back();
  return s;
}

// Both members are views made from literals, and a view made from a plain literal ends at its
// first NUL. A row with a raw NUL byte must give its length, as the one with length 3 in the
// top-level test does.
struct Case {
  std::string_view json;
  std::string_view decoded;  // describe() of the result
};

// EXPECT_EQ lets the rest of the table run after a mismatch, and the trace names the JSON that
// failed, since the reported source line is the same for each row.
void runCases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.json)));
    EXPECT_EQ(describe(decodeOperation(c.json)), c.decoded);
  }
}

// null and {} both succeed with nothing set, which differs from the refusal of empty or blank
// text. The last row ends in a NUL byte that is part of the input and counts as trailing data.
TEST(JsonReader, TopLevelValueAndWhitespace) {
  runCases({
      {"null", ""},
      {"{}", ""},
      {" \t\r\n{\"mode\":\"test\"} \t\r\n", R"(mode="test")"},
      {"{\"mode\":\"test\"}\n", R"(mode="test")"},
      {"", kRefused},
      {" \n", kRefused},
      {"[]", kRefused},
      {"\"x\"", kRefused},
      {"1", kRefused},
      {"true", kRefused},
      {"nul", kRefused},
      {"nullx", kRefused},
      {"\xEF\xBB\xBF{}", kRefused},  // a byte-order mark is not white space
      {"{}\f", kRefused},            // nor is a form feed
      {"{} {}", kRefused},
      {"{}x", kRefused},
      {"{", kRefused},
      {"{\"mode\":\"test\"", kRefused},
      {"{\"mode\":\"test\",}", kRefused},
      {"{\"mode\" \"test\"}", kRefused},
      {"{mode:\"test\"}", kRefused},
      {"{'mode':'test'}", kRefused},
      {std::string_view("{}\0", 3), kRefused},
  });
}

TEST(JsonReader, MemberNamesSelectFieldsByKeyOrCaseFolding) {
  runCases({
      {R"({"mode":"a","url":"b","method":"c","body":"d","certificate_thumbprint":"e","pin":"f",)"
       R"("content_type":"g","soap_action":"h","headers":{"i":"j"},"timeout_seconds":7})",
       R"(mode="a" url="b" method="c" body="d" thumbprint="e" pin="f" content_type="g" )"
       R"(soap_action="h" header:i="j" timeout=7)"},
      {R"({"MODE":"test","Url":"u","Timeout_Seconds":30})", R"(mode="test" url="u" timeout=30)"},
      {R"({"timeoutSeconds":30,"soap-action":"x","SoapAction":"y","contenttype":"z"})", ""},
      {R"({"\u006dode":"test"})", R"(mode="test")"},          // escaped name
      {R"({"\u017foap_action":"x"})", R"(soap_action="x")"},  // LONG S folds to 's'
      {R"({"HEADER\u017F":{"a":"b"}})", R"(header:a="b")"},
      {R"({"p\u0130n":"1234","p\u0131n":"1234"})", ""},  // dotted and dotless I do not fold to i
      {"{\"\xEF\xBD\x8Dode\":\"test\"}", ""},            // FULLWIDTH m is another letter
      {R"({"\u212aode":"x","mod\u212a":"y"})", ""},      // KELVIN SIGN is a 'k', not an 'm'
      {R"({"mode ":"x"," mode":"y","mode\u0000":"z"})", ""},
  });
}

// Null means different things by place: on a text or integer field it keeps the earlier value, on
// "headers" it removes the entries gathered so far, and on a single header it stores an empty
// value. Repeated "headers" objects merge by key: A=1, B=2 followed by A=3 leaves A=3, B=2.
TEST(JsonReader, RepeatedFieldsAndNull) {
  runCases({
      {R"({"mode":"fiscal","mode":"test"})", R"(mode="test")"},
      {R"({"mode":"test","mode":null})", R"(mode="test")"},
      {R"({"mode":"fiscal","MODE":"test"})", R"(mode="test")"},
      {R"({"mode":null})", ""},
      {R"({"body":"a","body":""})", ""},
      {R"({"timeout_seconds":5,"timeout_seconds":null})", "timeout=5"},
      {R"({"timeout_seconds":5,"Timeout_Seconds":6})", "timeout=6"},
      {R"({"headers":{"A":"1","B":"2"},"headers":{"A":"3"}})", R"(header:A="3" header:B="2")"},
      {R"({"headers":{"A":"1"},"headers":null,"headers":{"B":"2"}})", R"(header:B="2")"},
      {R"({"headers":{"A":"1"},"HEADERS":null})", ""},
      {R"({"headers":{"A":null,"B":"x","B":null}})", R"(header:A="<empty>" header:B="<empty>")"},
      {R"({"headers":{"a":"1","A":"2"}})", R"(header:A="2" header:a="1")"},  // entry keys as sent
      {R"({"headers":{}})", ""},
  });
}

// The integer field takes the full signed 64-bit range and refuses the next value on either side,
// rather than wrapping or clamping. Fractions and exponents are refused by their form, even where
// the value is whole, as in 30.0 or 1e2.
TEST(JsonReader, FieldTypes) {
  runCases({
      {R"({"timeout_seconds":0})", ""},
      {R"({"timeout_seconds":-0})", ""},
      {R"({"timeout_seconds":-5})", "timeout=-5"},
      {R"({"timeout_seconds":9223372036854775807})", "timeout=9223372036854775807"},
      {R"({"timeout_seconds":-9223372036854775808})", "timeout=-9223372036854775808"},
      {R"({"timeout_seconds":9223372036854775808})", kRefused},
      {R"({"timeout_seconds":-9223372036854775809})", kRefused},
      {R"({"timeout_seconds":18446744073709551616})", kRefused},
      {R"({"timeout_seconds":"30"})", kRefused},
      {R"({"timeout_seconds":30.5})", kRefused},
      {R"({"timeout_seconds":30.0})", kRefused},
      {R"({"timeout_seconds":1e2})", kRefused},
      {R"({"timeout_seconds":3E1})", kRefused},
      {R"({"timeout_seconds":030})", kRefused},
      {R"({"timeout_seconds":+30})", kRefused},
      {R"({"timeout_seconds":true})", kRefused},
      {R"({"timeout_seconds":[30]})", kRefused},
      {R"({"mode":1})", kRefused},
      {R"({"mode":true})", kRefused},
      {R"({"url":["x"]})", kRefused},
      {R"({"pin":{}})", kRefused},
      {R"({"headers":"x"})", kRefused},
      {R"({"headers":[]})", kRefused},
      {R"({"headers":{"A":1}})", kRefused},
      {R"({"headers":{"A":{}}})", kRefused},
      {R"({"headers":{"A":["x"]}})", kRefused},
      {R"({"headers":{"A":"1",}})", kRefused},
  });
}

TEST(JsonReader, StringEscapesAndBrokenSurrogates) {
  runCases({
      {R"({"body":"\"\\\/\b\f\n\r\t"})", R"(body="\"\\/\x08\x0C\x0A\x0D\x09")"},
      {R"({"body":"\u00e9\u00C9\u20ac"})", "body=\"\xC3\xA9\xC3\x89\xE2\x82\xAC\""},
      {R"({"body":"a\u0000b"})", R"(body="a\x00b")"},
      {R"({"body":"\ud83d\ude00"})", "body=\"\xF0\x9F\x98\x80\""},
      {R"({"body":"\ud800"})", "body=\"\xEF\xBF\xBD\""},
      {R"({"body":"\udc00x"})", "body=\"\xEF\xBF\xBDx\""},
      {R"({"body":"\ud800\u0041"})",
       "body=\"\xEF\xBF\xBD"
       "A\""},
      {R"({"body":"\ud800\ud800\udc00"})", "body=\"\xEF\xBF\xBD\xF0\x90\x80\x80\""},
      {R"({"body":"\udc00\ud800"})", "body=\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {R"({"body":"\ud800\n"})", "body=\"\xEF\xBF\xBD\\x0A\""},
      {R"({"body":"\ud800\u12"})", kRefused},
      {R"({"body":"\x"})", kRefused},
      {R"({"body":"\u12G4"})", kRefused},
      {R"({"body":"\U0041"})", kRefused},
      {R"({"body":"\)", kRefused},
      {"{\"body\":\"a\tb\"}", kRefused},  // raw control characters must be escaped
      {"{\"body\":\"a\nb\"}", kRefused},
      {"{\"body\":\"a\x7f\"}", "body=\"a\\x7F\""},
      // Bytes that do not decode: each becomes one U+FFFD, so the text is valid UTF-8.
      {"{\"body\":\"a\xC3(b\"}", "body=\"a\xEF\xBF\xBD(b\""},
      {"{\"body\":\"\xE2\x82"
       "a\"}",
       "body=\"\xEF\xBF\xBD\xEF\xBF\xBD"
       "a\""},
      {"{\"body\":\"\xED\xA0\x80\"}", "body=\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"{\"body\":\"\xC3\"}", "body=\"\xEF\xBF\xBD\""},
      {"{\"mode\":\"x\"}\xC3", kRefused},
      {"{\"mode\":\xC3\xA9}", kRefused},
  });
}

// The PIN has a decoder of its own, straight into its secret buffer; it must read exactly as the
// other text fields do, and a repeated PIN must replace the earlier one whole.
TEST(JsonReader, PinDecodesAsText) {
  // The second row puts a shorter PIN after a longer one: if only the first four characters were
  // overwritten, 1234 over 98765 would read 12345. Null keeps the earlier PIN, while an empty
  // string clears it. The long row has 33 characters and must come back uncut.
  runCases({
      {R"({"pin":"1234","pin":"98765"})", R"(pin="98765")"},
      {R"({"pin":"98765","PIN":"1234"})", R"(pin="1234")"},
      {R"({"pin":"1234","pin":null})", R"(pin="1234")"},
      {R"({"pin":null})", ""},
      {R"({"pin":"1234","pin":""})", ""},
      {R"({"pin":"\\\"\u00e9\ud83d\ude00"})", "pin=\"\\\\\\\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {R"({"pin":"\ud800\u0031"})",
       "pin=\"\xEF\xBF\xBD"
       "1\""},
      {"{\"pin\":\"a\xC3(b\"}", "pin=\"a\xEF\xBF\xBD(b\""},
      {R"({"pin":"0123456789abcdef0123456789abcdef!"})",
       R"(pin="0123456789abcdef0123456789abcdef!")"},
      {R"({"pin":1234})", kRefused},
      {R"({"pin":"1234)", kRefused},
      {R"({"pin":"1\x"})", kRefused},
  });
}

// The bulk scan looks at eight bytes at a time: every kind of byte it must stop at is placed at
// every offset of a string that spans several words.
TEST(JsonReader, LongStringsDecodeAtEveryAlignment) {
  // The bytes as they stand inside the JSON string, and the bytes they must decode to; the lengths
  // may differ, as for 0xFF, one byte that becomes the three of U+FFFD.
  struct Special {
    std::string_view raw, decoded;
  };
  static constexpr Special kSpecials[] = {
      {R"(\")", "\""},
      {R"(\\)", "\\"},
      {R"(\u00e9)", "\xC3\xA9"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\x7f", "\x7f"},
  };
  for (const Special& s : kSpecials) {
    // Offsets 0 to 23 put the special bytes at each position within three successive eight-byte
    // words.
    for (std::size_t at = 0; at < 24; ++at) {
      SCOPED_TRACE(testing::Message()
                   << testing::PrintToString(std::string(s.raw)) << " at " << at);
      const std::string before(at, 'a');
      // The tail runs from 37 characters down to 31, so plain text longer than three words still
      // follows and scanning must resume properly after the special bytes. Together, both runs
      // have 37 characters for offsets 0 to 6, 44 for 7 to 13, and so on.
      const std::string after(37 - at % 7, 'b');
      auto r = decodeOperation("{\"body\":\"" + before + std::string(s.raw) + after + "\"}");
      // Stops the test here on a refusal, because the next line reads the Operation through r.
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->Body, before + std::string(s.decoded) + after);
    }
  }
  for (std::size_t at = 0; at < 24; ++at) {
    SCOPED_TRACE(at);
    std::string body(40, 'a');
    // 0x1F is the highest control character that JSON forbids unescaped, so a scan whose limit is
    // one too low would let it through.
    body[at] = '\x1f';
    EXPECT_FALSE(decodeOperation("{\"body\":\"" + body + "\"}").has_value());
    // The same string under a name that selects no field, since skipped strings must be checked as
    // strictly as stored ones.
    EXPECT_FALSE(decodeOperation("{\"x\":\"" + body + "\"}").has_value());
    // Cut off before the control character and without a closing quote, so the input ends inside
    // the string; at offset 0 it ends right after the opening quote.
    EXPECT_FALSE(decodeOperation("{\"body\":\"" + body.substr(0, at)).has_value());
  }
}

// Skipped numbers need only match the grammar, so 30 digits or 1E400 pass although no integer
// field could hold them. A known member placed after a skipped value shows that reading resumes at
// the right spot.
TEST(JsonReader, UnknownMembersAreCheckedAndSkipped) {
  runCases({
      {R"({"x":{"a":[1,-2.5e+3,0,true,false,null,"s",{}],"b":{"c":[]}},"mode":"test"})",
       R"(mode="test")"},
      {R"({"x":123456789012345678901234567890,"y":-0.0e-0,"z":1E400})", ""},
      {R"({"x":"\ud800","y":"\u0000"})", ""},
      {"{\"x\":\"\xFF\xC3\",\"mode\":\"test\"}", R"(mode="test")"},
      {R"({"x":[1,]})", kRefused},
      {R"({"x":[,1]})", kRefused},
      {R"({"x":{"a"}})", kRefused},
      {R"({"x":{"a":}})", kRefused},
      {R"({"x":{"a":1,}})", kRefused},
      {R"({"x":{1:1}})", kRefused},
      {R"({"x":[}})", kRefused},
      {R"({"x":[1}})", kRefused},
      {R"({"x":{]})", kRefused},
      {R"({"x":tru})", kRefused},
      {R"({"x":nulll})", kRefused},
      {R"({"x":01})", kRefused},
      {R"({"x":-})", kRefused},
      {R"({"x":1.})", kRefused},
      {R"({"x":.5})", kRefused},
      {R"({"x":1e})", kRefused},
      {R"({"x":NaN})", kRefused},
      {R"({"x":"\q"})", kRefused},
      {"{\"x\":\"a\x01\"}", kRefused},
      {R"({"x":[1] 2})", kRefused},
  });
}

// The limit counts arrays and objects together with the top-level object: 10000 levels decode and
// 10001 do not. Both bracket kinds are tried, so that neither escapes the count.
TEST(JsonReader, NestingUpToTenThousandLevels) {
  auto nested = [](std::size_t levels, char open, char close) {
    // `levels` counts the top-level object too.
    std::string open_part = "{\"x\":";
    // Starts with the brace of the top-level object, which the return statements take off again
    // with substr(1) to put the closers in the right order. Three levels of '[' give {"x":[[]]}.
    std::string close_part = "}";
    for (std::size_t i = 1; i < levels; ++i) {
      if (open == '{') {
        // The innermost object stays empty, because a member name there would need a value. Three
        // levels of '{' give {"x":{"x":{}}}.
        open_part += (i + 1 == levels) ? "{" : "{\"x\":";
      } else {
        open_part += open;
      }
      close_part += close;
    }
    // With one level the loop adds nothing, and the member still needs some value to be valid
    // JSON.
    if (levels == 1) return std::string("{\"x\":0}");
    if (open == '{') return open_part + "}" + close_part.substr(1);
    return open_part + close_part.substr(1) + "}";
  };
  EXPECT_TRUE(decodeOperation(nested(10000, '[', ']')).has_value());
  EXPECT_FALSE(decodeOperation(nested(10001, '[', ']')).has_value());
  EXPECT_TRUE(decodeOperation(nested(10000, '{', '}')).has_value());
  EXPECT_FALSE(decodeOperation(nested(10001, '{', '}')).has_value());
  // Far deeper than any stack would allow, closed or not.
  EXPECT_FALSE(decodeOperation(nested(1000000, '[', ']')).has_value());
  // Unclosed, this text is invalid at any depth; what counts is that the call returns an error
  // instead of exhausting the stack.
  EXPECT_FALSE(decodeOperation("{\"x\":" + std::string(1000000, '[')).has_value());
}

// Offsets count bytes from 0. In the first text the object fills 0 to 14, a space is at 15 and the
// stray x at 16. In the second the number fills 19 to 21 and the reported 22 is the position just
// after it, so the fault is located at the end of the number and not at its point.
TEST(JsonReader, ErrorTextLocatesTheFault) {
  auto r = decodeOperation(R"({"mode":"test"} x)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "json: data follows the top-level value at offset 16");
  r = decodeOperation(R"({"timeout_seconds":1.5})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text,
            "json: the integer member holds a fraction or an exponent at offset 22");
}

// JSONTestSuite's parsing cases, each placed as the value of a member that selects no field:
// every y_ case must decode and every n_ case must fail. The i_ cases leave the choice to the
// parser; ours is pinned below.
TEST(JsonReader, JsonTestSuite) {
  // Maps a file name to whether its content must decode. A change in the reader's choices shows up
  // here, and a new i_ file needs an entry before the test passes.
  static const std::map<std::string, bool> kImplementationDefined = {
      // Numbers only need to match the grammar when no field reads them.
      {"i_number_double_huge_neg_exp.json", true},
      {"i_number_huge_exp.json", true},
      {"i_number_neg_int_huge_exp.json", true},
      {"i_number_pos_double_huge_exp.json", true},
      {"i_number_real_neg_overflow.json", true},
      {"i_number_real_pos_overflow.json", true},
      {"i_number_real_underflow.json", true},
      {"i_number_too_big_neg_int.json", true},
      {"i_number_too_big_pos_int.json", true},
      {"i_number_very_big_negative_int.json", true},
      // Broken \u surrogates decode to U+FFFD.
      {"i_object_key_lone_2nd_surrogate.json", true},
      {"i_string_1st_surrogate_but_2nd_missing.json", true},
      {"i_string_1st_valid_surrogate_2nd_invalid.json", true},
      {"i_string_incomplete_surrogate_and_escape_valid.json", true},
      {"i_string_incomplete_surrogate_pair.json", true},
      {"i_string_incomplete_surrogates_escape_valid.json", true},
      {"i_string_invalid_lonely_surrogate.json", true},
      {"i_string_invalid_surrogate.json", true},
      {"i_string_inverted_surrogates_U+1D11E.json", true},
      {"i_string_lone_second_surrogate.json", true},
      // Undecodable bytes inside a string become U+FFFD (the whole-input UTF-8 check refuses
      // them before decoding in the bridge).
      {"i_string_UTF-8_invalid_sequence.json", true},
      {"i_string_UTF8_surrogate_U+D800.json", true},
      {"i_string_invalid_utf-8.json", true},
      {"i_string_iso_latin_1.json", true},
      {"i_string_lone_utf8_continuation_byte.json", true},
      {"i_string_not_in_unicode_range.json", true},
      {"i_string_overlong_sequence_2_bytes.json", true},
      {"i_string_overlong_sequence_6_bytes.json", true},
      {"i_string_overlong_sequence_6_bytes_null.json", true},
      {"i_string_truncated-utf-8.json", true},
      // UTF-16 text: NUL bytes and a byte-order mark are not JSON white space.
      {"i_string_UTF-16LE_with_BOM.json", false},
      {"i_string_utf16BE_no_BOM.json", false},
      {"i_string_utf16LE_no_BOM.json", false},
      // Well within the nesting limit.
      {"i_structure_500_nested_arrays.json", true},
      // A byte-order mark is not white space.
      {"i_structure_UTF-8_BOM_empty_object.json", false},
  };
  // The macro must expand to a string literal, as it is joined to the rest of the path at compile
  // time.
  const std::filesystem::path dir = VARLOW_TESTDATA_DIR "/JSONTestSuite/test_parsing";
  // Stops with the path in the message; directory_iterator would throw on a missing folder.
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::set<std::string> seen_implementation_defined;
  int cases = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Binary mode keeps the bytes as stored; text mode may translate line endings on some
    // platforms, and some cases depend on exact bytes.
    std::ifstream file(entry.path(), std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string content((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
    // The content is a std::string with its own length, so NUL bytes in the UTF-16 cases reach the
    // decoder instead of ending the text.
    const bool decoded = decodeOperation("{\"x\":" + content + "}").has_value();
    SCOPED_TRACE(name);
    ++cases;
    switch (name[0]) {
      case 'y': EXPECT_TRUE(decoded); break;
      case 'n': EXPECT_FALSE(decoded); break;
      default: {
        // Names that start with neither y nor n must be listed above. The assertion also protects
        // the next line, which reads through the iterator.
        auto it = kImplementationDefined.find(name);
        ASSERT_NE(it, kImplementationDefined.end()) << "undecided case";
        EXPECT_EQ(decoded, it->second);
        seen_implementation_defined.insert(name);
      }
    }
  }
  // Without a lower bound, an empty or half-copied folder would pass because nothing was compared.
  EXPECT_GT(cases, 300);
  // Names enter the set only after being found in the map, so equal sizes mean that each listed
  // file was met; an entry whose file was renamed or removed fails here.
  EXPECT_EQ(seen_implementation_defined.size(), kImplementationDefined.size());
}

}  // namespace
}  // namespace varlow
