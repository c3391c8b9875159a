/*
 * Tests the checker through tables of bodies with expected refusal texts, through bodies built to
 * hit particular offsets and sizes, and by comparison with libexpat. The tables and built bodies
 * go through verdict, which runs both public functions and reduces the outcome to a string, empty
 * for acceptance. For the comparison, DocumentGenerator writes pseudo-random single-element
 * documents, some with deliberate faults, and expat decides what is correct, not the generator. A
 * last table pins the bodies on which the two are meant to disagree, so the generator has to keep
 * clear of those constructs.
 */
#include "bridge/xml_check.hpp"

#include <expat.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace varlow {
namespace {

using namespace std::string_view_literals;

// "" when accepted, otherwise what follows "XML not well formed at byte ".
std::string verdict(std::string_view body) {
  // Each body goes through both entry points, so a case also fails when the boolean form and the
  // form with a reason disagree.
  auto r = checkXmlWellFormed(body);
  EXPECT_EQ(xmlWellFormed(body), r.has_value());
  if (r) return "";
  constexpr std::string_view kPrefix = "XML not well formed at byte ";
  const std::string& text = r.error().text;
  EXPECT_EQ(text.substr(0, kPrefix.size()), kPrefix);
  // What remains starts with the offset: the prefix is 28 characters long, so "XML not well formed
  // at byte 3: end tag not closed" becomes "3: end tag not closed".
  return text.substr(kPrefix.size());
}

// Bodies shown in failure messages with their control and non-ASCII bytes escaped.
std::string printable(std::string_view s) {
  std::string out;
  // The loop variable must be unsigned. With a signed char, byte 0xC3 would be negative, fail the
  // range test for the wrong reason and print as FFFFFFC3.
  for (unsigned char c : s) {
    // The backslash is escaped as well, as \x5C, so an escape in the output can't be confused with
    // the same four characters standing in the body.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// Both views point at string literals, which outlive the table. A body with a NUL byte needs the
// sv suffix, because conversion from a plain literal stops at the first NUL and would silently
// test a shorter body.
struct Case {
  std::string_view body;
  std::string_view want;  // "" = accepted, else "<byte>: <reason>"
};

// The trace names the body in any failure message, and EXPECT rather than ASSERT lets the
// remaining cases run after one fails.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.body));
    EXPECT_EQ(verdict(c.body), c.want);
  }
}

TEST(XmlCheck, StopsAfterTheFirstElement) {
  // The offsets follow two patterns. A body that simply runs out reports its own length:
  // "<a><b></b>" is 10 bytes long, so 10. A tag cut off in the middle reports where that tag
  // began: in "<a></a" the end tag starts at 3.
  runCases({
      {"<a/>", ""},
      {"<a></a>", ""},
      {"<soap:Envelope xmlns:soap='http://www.w3.org/2003/05/soap-envelope'><soap:Body>"
       "<x:nfe xmlns:x='urn:x' versao=\"4.00\">R$ 10,00 &amp; &#233;&#xE9; &lt;ok&gt;</x:nfe>"
       "</soap:Body></soap:Envelope>",
       ""},
      // Nothing after the first element's end is read.
      {"<a/>trailing <b> </c> & ]]> <!-- \x01", ""},
      {"<a><b/></a></a><<<", ""},
      {"<a/><?xml version='9'?>", ""},
      // The body ends before the first element is closed, or has no element.
      {"<a><b></b>", "10: the body ends before its first element is closed"},
      {"<a>", "3: the body ends before its first element is closed"},
      {"", "0: the body has no element"},
      {"just text", "9: the body has no element"},
      {"<?xml version='1.0'?>", "21: the body has no element"},
      {"<!-- only a comment -->", "23: the body has no element"},
      {"<a", "0: start tag not closed"},
      {"<a b='1'", "0: start tag not closed"},
      {"<a></a", "3: end tag not closed"},
      {"<", "0: markup is not closed"},
  });
}

TEST(XmlCheck, BeforeTheFirstElement) {
  // A refused value in the XML declaration is reported at its first character inside the quotes.
  // In "<?xml version='1.0' encoding=''?>" the opening quote is byte 29, so the offset is 30 even
  // though the value is empty. An unquoted value is reported where the quote was expected, and an
  // unclosed construct at its opening. The DOCTYPE cases hide "]>" in literals, a comment and a
  // processing instruction, where it must not end the declaration.
  runCases({
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a/>", ""},
      {"<?xml version='1.0' encoding='utf-8' standalone='yes' ?><a/>", ""},
      {"<?xml version = '1.0' encoding = 'Utf-8'?><a/>", ""},
      {"<?xml encoding='UTF-8'?><a/>", ""},
      {"\xEF\xBB\xBF<?xml version='1.0'?><a/>", ""},
      // Text, references, comments, PIs, CDATA and a DOCTYPE before the element are read.
      {"some text &amp; &#65; <!-- c --> <?pi x?> <![CDATA[ <not markup> ]]> <a/>", ""},
      {"text <?xml version='1.0'?><a/>", ""},
      {"<!DOCTYPE a><a/>", ""},
      {"<!DOCTYPE a SYSTEM \"a.dtd\"><a/>", ""},
      {"<!DOCTYPE a PUBLIC '-//x//y' 'a]>.dtd' [\n <!ELEMENT a (#PCDATA)>\n"
       " <!ENTITY e \"]>\"> <!-- ]> --> <?pi ]>?> %pe;\n]>\n<a/>",
       ""},
      // Each thing before the element must be well formed in itself.
      {"<?xml version='1.1'?><a/>", "15: XML version other than 1.0"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", "30: encoding other than UTF-8"},
      {"<?xml version='1.0' encoding='UTF8'?><a/>", "30: encoding other than UTF-8"},
      {"<?xml version='1.0' encoding=''?><a/>", "30: encoding other than UTF-8"},
      {"<?xml version='1.0' standalone='maybe'?><a/>", "32: standalone is neither yes nor no"},
      {"<?xml encoding='UTF-8' version='1.0'?><a/>",
       "23: unknown, repeated or misplaced item in the XML declaration"},
      {"<?xml version='1.0' version='1.0'?><a/>",
       "20: unknown, repeated or misplaced item in the XML declaration"},
      {"<?xml version='1.0' foo='1'?><a/>",
       "20: unknown, repeated or misplaced item in the XML declaration"},
      {"<?xml version=1.0?><a/>", "14: XML declaration value not quoted"},
      {"<?xml version='1.0'encoding='UTF-8'?><a/>",
       "19: expected white space in the XML declaration"},
      {"<?xml version='1.0'", "0: XML declaration not closed"},
      {"<?XML version='1.0'?><a/>", "2: processing instruction target reserved for XML"},
      {"</a><a/>", "0: end tag before any element"},
      {"text ]]> <a/>", "5: ']]>' in character data"},
      {"&nbsp;<a/>", "0: reference to an entity other than lt, gt, amp, apos or quot"},
      {"<!-- unclosed <a/>", "0: comment not closed"},
      {"<![CDATA[ unclosed <a/>", "0: CDATA section not closed"},
      {"<!ELEMENT a ANY><a/>",
       "0: '<!' begins neither a comment, a CDATA section nor a document type declaration"},
      {"<!doctype a><a/>",
       "0: '<!' begins neither a comment, a CDATA section nor a document type declaration"},
      {"<!DOCTYPE a [ <!ELEMENT a ANY> <a/>", "0: document type declaration not closed"},
      {"<!DOCTYPE a [ <!ENTITY e \"unclosed> ]> <a/>", "25: literal not closed"},
      {"<!DOCTYPE a [ <!-- -- --> ]><a/>", "19: '--' inside a comment"},
      {"<!DOCTYPE a <b>><a/>", "12: '<' in a document type declaration"},
      {"<!DOCTYPE><a/>", "9: expected white space after DOCTYPE"},
      {"\x01<a/>", "0: character not allowed in XML"},
  });
}

TEST(XmlCheck, InsideTheFirstElement) {
  runCases({
      // Any name; colons are not looked at.
      {"<a:b:c/>", ""},
      {"<:a/>", ""},
      {"<_\xC3\xA9-1.x\xC2\xB7/>", ""},
      {"<\xE4\xB8\xAD\xE6\x96\x87></\xE4\xB8\xAD\xE6\x96\x87>", ""},
      {"<a\n\tb = \"1\"\r\nc='2\"' d=\"'&quot;>\" />", ""},
      {"<a b='1'/>", ""},
      {"<a></a >", ""},
      {"<a><!----><!-- - --><?pi?><?pi  data ? > ?><![CDATA[ <&]] ]> ]]></a>", ""},
      {"<a>&lt;&gt;&amp;&apos;&quot;&#9;&#x10FFFF;&#0000065;&#x0041;&#xe9;</a>", ""},
      {"<a>]]&gt; ] ]] >]></a>", ""},
      {"<a b='x]]>y'/>", ""},
      {"<a><b><a></a></b></a>", ""},
      {"<a\xC2\xB7/>", ""},
      {"<a>\x7F\xC2\x80\xEF\xBF\xBD\xF0\x9D\x84\x9E\xF4\x8F\xBF\xBF</a>", ""},
      {"<a><?xml version='1.0'?></a>", ""},
      {"<a><?xml version='1.0' encoding='latin1'?></a>", "33: encoding other than UTF-8"},
      // Names.
      {"<1a/>", "1: expected a name"},
      {"<-a/>", "1: expected a name"},
      {"< a/>", "1: expected a name"},
      {"<a b c='1'/>", "5: expected '=' after an attribute name"},
      {"<a 1='1'/>", "3: expected a name"},
      {"<a></ a>", "5: expected a name"},
      {"<\xC2\xB7"
       "a/>",
       "1: expected a name"},
      {"<a\xE2\x80\x8B/>", "2: expected white space before an attribute"},
      // Tags.
      {"<a></b>", "3: end tag does not match the open element"},
      {"<ab></a>", "4: end tag does not match the open element"},
      {"<a></ab>", "3: end tag does not match the open element"},
      {"<a><b></a></b>", "6: end tag does not match the open element"},
      {"<a/ >", "2: expected '>' after '/'"},
      {"<a></a x>", "7: expected '>' in an end tag"},
      // Attributes.
      {"<a b=1/>", "5: attribute value not quoted"},
      {"<a b/>", "4: expected '=' after an attribute name"},
      {"<a b='1'c='2'/>", "8: expected white space before an attribute"},
      {"<a b='<'/>", "6: '<' in an attribute value"},
      {"<a b='1' b=\"2\"/>", "9: duplicate attribute"},
      {"<a p:b='1' p:b='2'/>", "11: duplicate attribute"},
      {"<a b='&x;'/>", "6: reference to an entity other than lt, gt, amp, apos or quot"},
      {"<a b='1/>", "5: attribute value not closed"},
      {"<a b='\x01'/>", "6: character not allowed in XML"},
      // References.
      {"<a>&nbsp;</a>", "3: reference to an entity other than lt, gt, amp, apos or quot"},
      {"<a>&amp</a>", "7: reference not ended by ';'"},
      {"<a>&;</a>", "4: expected a name"},
      {"<a>& </a>", "4: expected a name"},
      {"<a>&#;</a>", "5: character reference without digits"},
      {"<a>&#x;</a>", "6: character reference without digits"},
      {"<a>&#X41;</a>", "5: character reference without digits"},
      {"<a>&#65</a>", "7: reference not ended by ';'"},
      {"<a>&#x1G;</a>", "7: reference not ended by ';'"},
      {"<a>&#0;</a>", "3: character reference to a character not allowed in XML"},
      {"<a>&#xD800;</a>", "3: character reference to a character not allowed in XML"},
      {"<a>&#xFFFE;</a>", "3: character reference to a character not allowed in XML"},
      {"<a>&#x110000;</a>", "3: character reference to a character not allowed in XML"},
      {"<a>&#4294967361;</a>", "3: character reference to a character not allowed in XML"},
      {"<a>&#x100000000000041;</a>", "3: character reference to a character not allowed in XML"},
      // Character data, comments, CDATA, processing instructions.
      {"<a>x]]>y</a>", "4: ']]>' in character data"},
      {"<a>x]]]>y</a>", "5: ']]>' in character data"},
      {"<a>1 < 2</a>", "6: expected a name"},
      {"<a><!-- a -- b --></a>", "10: '--' inside a comment"},
      {"<a><!-- a ---></a>", "10: '--' inside a comment"},
      {"<a><!-- a </a>", "3: comment not closed"},
      {"<a><!- a --></a>",
       "3: '<!' begins neither a comment, a CDATA section nor a document type declaration"},
      {"<a><![CDATA[ x </a>", "3: CDATA section not closed"},
      {"<a><![cdata[ x ]]></a>",
       "3: '<!' begins neither a comment, a CDATA section nor a document type declaration"},
      {"<a><!DOCTYPE a></a>",
       "3: '<!' begins neither a comment, a CDATA section nor a document type declaration"},
      {"<a><?pi x</a>", "3: processing instruction not closed"},
      {"<a><?"
       "?></a>",
       "5: expected a name"},
      {"<a><?pi&?></a>", "7: expected white space after the processing instruction target"},
      {"<a><?Xml x?></a>", "5: processing instruction target reserved for XML"},
      // Characters: only those XML 1.0 allows, and only valid UTF-8.
      {"<a>\x01</a>", "3: character not allowed in XML"},
      {"<a>\x00</a>"sv, "3: character not allowed in XML"},
      {"<a>\x1F</a>", "3: character not allowed in XML"},
      {"<a>\xEF\xBF\xBE</a>", "3: character not allowed in XML"},
      {"<a>\xEF\xBF\xBF</a>", "3: character not allowed in XML"},
      {"<a>\xC0\x80</a>", "3: invalid UTF-8"},
      {"<a>\xED\xA0\x80</a>", "3: invalid UTF-8"},
      {"<a>\xF4\x90\x80\x80</a>", "3: invalid UTF-8"},
      {"<a>\x80</a>", "3: invalid UTF-8"},
      {"<a>\xE2\x82</a>", "3: invalid UTF-8"},
      {"<a>\xE2\x82", "3: invalid UTF-8"},
      {"<a\xE2\x82", "2: invalid UTF-8"},
      {"<\xF0", "1: invalid UTF-8"},
      {"<a><!--\xFF--></a>", "7: invalid UTF-8"},
      {"<a><![CDATA[\x02]]></a>", "12: character not allowed in XML"},
      {"<a><?pi \x02?></a>", "8: character not allowed in XML"},
  });
}

// The eight-byte fast path must stop at every byte that matters, wherever it falls in a word.
TEST(XmlCheck, BulkScanStopsAtEveryPosition) {
  // Forty lengths put the byte under test at each position within an eight-byte word five times
  // over, including after several whole words of plain text.
  for (std::size_t i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const std::string before(i, 'x');
    // The long tail keeps whole words available after the byte under test, so the scan doesn't
    // reach its end-of-input handling first.
    const std::string after(40, 'y');
    // The constant added to i in these checks is the length of the opening text: 3 for "<a>", 6
    // for "<a b='", 7 for "<a><!--" and 12 for "<a><![CDATA[". With i = 5 the control byte here is
    // expected at 8.
    EXPECT_EQ(verdict("<a>" + before + "\x01" + after + "</a>"),
              std::to_string(3 + i) + ": character not allowed in XML");
    EXPECT_EQ(verdict("<a>" + before + "]]>" + after + "</a>"),
              std::to_string(3 + i) + ": ']]>' in character data");
    EXPECT_EQ(verdict("<a>" + before + "</a>" + after), "");
    // The opposite risk: a two-byte character, a tab and a newline are legal, so a scan that stops
    // at them has to carry on and not refuse.
    EXPECT_EQ(verdict("<a>" + before + "\xC3\xA9\t\n" + after + "</a>"), "");
    EXPECT_EQ(verdict("<a b='" + before + "<" + after + "'/>"),
              std::to_string(6 + i) + ": '<' in an attribute value");
    EXPECT_EQ(verdict("<a><!--" + before + "--" + after + "--></a>"),
              std::to_string(7 + i) + ": '--' inside a comment");
    EXPECT_EQ(verdict("<a><![CDATA[" + before + "\x02" + after + "]]></a>"),
              std::to_string(12 + i) + ": character not allowed in XML");
  }
}

TEST(XmlCheck, ManyAttributesAreCheckedForDuplicates) {
  std::string tag = "<a";
  // The list holds n3, n30 and n300 side by side, so accepting it also shows that names are
  // compared whole and not by prefix.
  for (int i = 0; i < 1000; ++i) tag += " n" + std::to_string(i) + "='v'";
  EXPECT_EQ(verdict(tag + "/>"), "");
  // The offset is that of the repeated name itself, one past the space that the next two lines put
  // before it.
  const std::size_t at = tag.size() + 1;
  // One repeat comes from the middle of the list and the next from near its start, so a check that
  // looked only at recent attributes would fail.
  EXPECT_EQ(verdict(tag + " n500='w'/>"), std::to_string(at) + ": duplicate attribute");
  EXPECT_EQ(verdict(tag + " n3='w'/>"), std::to_string(at) + ": duplicate attribute");
}

std::string repeat(std::string_view unit, std::size_t times) {
  // Builds the result by doubling, which takes few appends even for millions of copies. times must
  // be at least 1, since the string starts out holding one unit.
  std::string out(unit);
  out.reserve(unit.size() * times);
  while (out.size() * 2 <= unit.size() * times) out += out;
  // Fills up the rest from the front, which fits because the length so far is a whole number of
  // units. For "<ab>" five times, the string grows 4, 8, 16 and then takes its first 4 bytes to
  // reach 20.
  out.append(out, 0, unit.size() * times - out.size());
  return out;
}

// A body at the input limit that nests as deep as it can must neither recurse nor copy names.
TEST(XmlCheck, DeepNestingAtTheSizeLimit) {
  // 25 MiB, the most the bridge reads: 25 * 1024 * 1024.
  constexpr std::size_t kLimit = 26214400;
  // Each level costs 9 bytes, so the depth is 2912711 and the body 26214399 bytes, one under the
  // limit. A checker that recursed per level would be likely to exhaust the stack here.
  const std::size_t depth = kLimit / 9;  // "<ab>" and "</ab>"
  std::string body = repeat("<ab>", depth) + repeat("</ab>", depth);
  ASSERT_LE(body.size(), kLimit);
  EXPECT_EQ(verdict(body), "");
  // Cuts off exactly the last "</ab>", so only the outermost element stays open and the error must
  // be at the new end of the body.
  body.resize(body.size() - 5);
  EXPECT_EQ(verdict(body),
            std::to_string(body.size()) + ": the body ends before its first element is closed");
}

// --- Differential test against libexpat ------------------------------------------------------

bool expatAccepts(std::string_view body, bool namespaces = false) {
  // Naming the encoding here overrides the one a body declares. The separator character only
  // affects names passed to handlers, and none are set, so the namespace parser differs here only
  // in its extra checks.
  XML_Parser parser = namespaces ? XML_ParserCreateNS("UTF-8", ' ') : XML_ParserCreate("UTF-8");
  // The whole body is passed as one final chunk, which makes expat treat an unfinished document as
  // an error instead of waiting for more.
  const bool ok =
      XML_Parse(parser, body.data(), static_cast<int>(body.size()), /*isFinal=*/1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

// Deterministic across standard libraries: only the engine's output is used, never a
// distribution.
class DocumentGenerator {
 public:
  // The engine is seeded once and runs on from document to document. Adding or removing a single
  // draw anywhere therefore changes the documents that follow it, and a failing index is
  // meaningful only for the same generator code.
  explicit DocumentGenerator(std::uint64_t seed) : rng_(seed) {}

  // One element with no text before or after it; two documents in three may carry faults.
  std::string document() {
    out_.clear();
    // One document in three gets rate 0; the others get 2 to 7 percent, applied at each decision.
    // The rate is low because a document makes many such decisions, and a high one would leave
    // hardly any faulty document acceptable.
    fault_percent_ = pick(3) == 0 ? 0 : 2 + pick(6);
    element(0);
    return out_;
  }

 private:
  // n must not be 0. The slight bias of the remainder doesn't matter for choosing test data.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  // At rate 0 the comparison can't succeed, so a fault-free document takes none of the fault
  // branches, though a number is still drawn.
  bool fault() { return pick(100) < fault_percent_; }
  // Start tags offer many places for a fault; fewer of them keeps faults in content common.
  bool attributeFault() { return fault() && pick(3) == 0; }
  // Taking the array by reference gives the pool size from its type, and also lets callers pass a
  // braced list. The returned view stays valid after such a temporary list is gone because it
  // points at a string literal.
  template <std::size_t N>
  std::string_view oneOf(const std::string_view (&pool)[N]) {
    return pool[pick(N)];
  }

  // Names must be ones on which both parsers agree. A name such as U+2070, which this checker
  // accepts and expat refuses, belongs in the table of intended differences instead.
  std::string_view name() {
    static constexpr std::string_view kGood[] = {"a",
                                                 "b",
                                                 "Envelope",
                                                 "soap:Body",
                                                 "x:y:z",
                                                 "_n",
                                                 ":c",
                                                 "a-b.c1",
                                                 "d\xC2\xB7",
                                                 "\xC3\xA9l\xC3\xA9ment",
                                                 "\xE4\xB8\xAD\xE6\x96\x87",
                                                 "NFe",
                                                 "infNFe",
                                                 "xmlns",
                                                 "xml-stylesheet"};
    // Covers characters that may not start a name, an empty name, and bytes that are illegal or
    // invalid UTF-8 anywhere.
    static constexpr std::string_view kBad[] = {
        "1a", "-a", ".b", "\xC2\xB7x", "\xE2\x80\x8Bx", "", "a\x01", "a\xC0\x80", "\xEF\xBF\xBE"};
    return fault() ? oneOf(kBad) : oneOf(kGood);
  }

  void text() {
    // Pieces are joined without separators, so harmless ones can combine: "]]" followed by ">"
    // makes the forbidden "]]>". Even a document at fault rate 0 may thus be malformed, which is
    // why expat's verdict is the reference.
    static constexpr std::string_view kGood[] = {"abc",
                                                 " ",
                                                 "\n",
                                                 "\t",
                                                 "\r\n",
                                                 "R$ 1,00",
                                                 "\xC3\xA9",
                                                 "\xE2\x82\xAC",
                                                 "\xF0\x9D\x84\x9E",
                                                 "\xC2\x80",
                                                 "\x7F",
                                                 ">",
                                                 "]",
                                                 "]]",
                                                 "'\"",
                                                 "&amp;",
                                                 "&lt;",
                                                 "&#233;",
                                                 "&#x1F600;",
                                                 "&quot;&apos;&gt;",
                                                 "\xEF\xBF\xBD",
                                                 "&#x10FFFF;",
                                                 "-",
                                                 "?"};
    // The NUL entry needs the sv suffix; without it the view would be empty and add nothing.
    static constexpr std::string_view kBad[] = {"]]>",
                                                "&nbsp;",
                                                "&#0;",
                                                "&#xD800;",
                                                "&#xFFFE;",
                                                "&amp",
                                                "&;",
                                                "&#;",
                                                "&#x;",
                                                "&#X41;",
                                                "<",
                                                "\x01",
                                                "\x00"sv,
                                                "\xEF\xBF\xBE",
                                                "\xC0\x80",
                                                "\xED\xA0\x80",
                                                "\xF4\x90\x80\x80",
                                                "\x80",
                                                "\xE2\x82",
                                                "&#x110000;",
                                                "&"};
    for (std::size_t n = 1 + pick(4); n > 0; --n) out_ += fault() ? oneOf(kBad) : oneOf(kGood);
  }

  void attributeValue() {
    // "]]>" and ">" are good here although "]]>" is refused in character data, since attribute
    // values have no such rule.
    static constexpr std::string_view kGood[] = {"v",   " ",     "\t",    "\xC3\xA7", ">",
                                                 "]]>", "&amp;", "&#60;", "&#x3C;",   "&quot;",
                                                 "-",   "/",     "="};
    static constexpr std::string_view kBad[] = {"<", "&nbsp;", "&", "&#0;", "\x01", "\xFF", "&#;"};
    const char quote = pick(2) == 0 ? '"' : '\'';
    if (attributeFault()) {  // unquoted
      out_ += "v";
      return;
    }
    out_ += quote;
    for (std::size_t n = pick(4); n > 0; --n) {
      if (pick(8) == 0) {
        // The other kind of quote is legal inside a value and must not end it.
        out_ += quote == '"' ? '\'' : '"';
      } else {
        out_ += attributeFault() ? oneOf(kBad) : oneOf(kGood);
      }
    }
    // Leaving out the closing quote makes the value run on into the following markup until the
    // same quote or a '<' turns up.
    if (!attributeFault()) out_ += quote;
  }

  void attributes() {
    static constexpr std::string_view kNames[] = {"id",     "versao", "xmlns", "xmlns:p", "p:id",
                                                  "x:lang", "Id",     "a1",    "b.c",     "_"};
    std::vector<std::string_view> used;
    // One element in eight gets 10 to 29 attributes, the rest 0 to 3, so both short and long lists
    // reach the duplicate check.
    const std::size_t count = pick(8) == 0 ? 10 + pick(20) : pick(4);
    for (std::size_t i = 0; i < count; ++i) {
      if (!attributeFault()) out_ += pick(4) == 0 ? "\n\t" : " ";  // else no white space before it
      std::string_view n;
      if (count > 10 && !attributeFault()) {
        // The numbered name is written straight to the output and n stays empty, which keeps it
        // out of used. A view of the temporary string would dangle there.
        n = "";  // a numbered name keeps long lists free of unintended duplicates
        out_ += "n" + std::to_string(i);
      } else if (!used.empty() && attributeFault()) {
        n = used[pick(used.size())];  // duplicate
      } else {
        n = attributeFault() ? name() : oneOf(kNames);
      }
      // Applies only at fault rate 0. In other documents a chance repeat from the small name pool
      // stays in as one more fault. Skipping leaves just the white space already written, which is
      // legal in a tag.
      if (!n.empty() && std::find(used.begin(), used.end(), n) != used.end() && !fault_percent_) {
        continue;  // fault-free documents keep their attributes distinct
      }
      if (!n.empty()) used.push_back(n);
      out_ += n;
      if (attributeFault()) {
        out_ += pick(2) == 0 ? "" : " ";  // missing '='
      } else {
        out_ += pick(4) == 0 ? " = " : "=";
      }
      attributeValue();
    }
  }

  void misc() {
    switch (pick(5)) {
      case 0:
        out_ += "<!--";
        if (fault()) out_ += pick(2) == 0 ? " a -- b" : " a -";
        // The filler may contain markup, a lone '&' and "]]>", which mean nothing inside a
        // comment. Hyphens are banned so that it can't form "--" or end the comment by itself.
        text_without("-");
        if (!fault()) out_ += "-->";
        break;
      case 1:
        out_ += "<![CDATA[";
        // Brackets at the end of the content run into the terminator: "]]" plus "]]>" gives
        // "]]]]>", where only the last three characters close the section.
        out_ += oneOf({"<b>", "&nbsp;", "]]", "]", "x", ""});
        if (fault()) out_ += "\x01";
        if (!fault()) out_ += "]]>";
        break;
      case 2: {
        // "xmlx" and "XmLz" begin with the reserved letters but are longer, so they are legal
        // targets. Plain "xml" is in neither pool, because an XML declaration inside an element is
        // accepted here and refused by expat.
        static constexpr std::string_view kTargets[] = {"pi", "xml-stylesheet", "p:i", "xmlx",
                                                        "XmLz"};
        static constexpr std::string_view kBadTargets[] = {"XML", "Xml", " pi", "1pi", ""};
        out_ += "<?";
        out_ += fault() ? oneOf(kBadTargets) : oneOf(kTargets);
        if (pick(2) == 0) {
          out_ += fault() ? "&" : " ";
          out_ += oneOf({"data", "? >", "<a>", "&nbsp;", "x?y"});
        }
        if (!fault()) out_ += "?>";
        break;
      }
      case 3:
        // Without a fault this choice adds nothing, so some elements get fewer pieces than drawn,
        // or stay empty.
        if (fault()) out_ += oneOf({"<!FOO>", "<!DOCTYPE a>", "<!-x-->", "<![CDATA x]]>"});
        break;
      default: text(); break;
    }
  }

  void text_without(std::string_view banned) {
    std::string t = "x";
    for (std::size_t n = pick(3); n > 0; --n) t += oneOf({"a", " ", "\xC3\xA9", "<b>", "&", "]]>"});
    // Filters byte by byte, so banned should list ASCII characters only; dropping one byte of a
    // longer character would leave invalid UTF-8.
    for (char c : t)
      if (banned.find(c) == std::string_view::npos) out_ += c;
  }

  // The generator recurses over a small bounded depth; the checker itself never does.
  void element(int depth) {
    const std::string start(name());
    out_ += '<';
    out_ += start;
    attributes();
    if (pick(4) == 0) {
      out_ += fault() ? "/ >" : "/>";
      return;
    }
    out_ += '>';
    for (std::size_t n = pick(5); n > 0; --n) {
      // The root has depth 0 and only depths below 6 may add children, so a document nests at most
      // seven levels.
      if (depth < 6 && pick(3) == 0) {
        element(depth + 1);
      } else {
        misc();
      }
    }
    // The enclosing element's end tag then meets this one still open. For the root, the document
    // just ends too early.
    if (fault()) return;  // missing end tag
    out_ += "</";
    // A fault draws a new name, usually a valid one, so it can still happen to equal the start
    // tag's and leave the element correct.
    out_ += fault() ? name() : std::string_view(start);
    if (pick(4) == 0) out_ += " ";
    out_ += '>';
  }

  std::mt19937_64 rng_;
  std::size_t fault_percent_ = 0;
  // Shared by the writing methods, which append to it in document order. document() clears it
  // first and returns a copy, so an earlier result is unaffected by the next call.
  std::string out_;
};

TEST(XmlCheck, AgreesWithExpatOnSingleElementDocuments) {
  DocumentGenerator gen(/*seed=*/20240611);
  constexpr int kDocuments = 10000;
  int accepted = 0;
  int disagreements = 0;
  for (int i = 0; i < kDocuments; ++i) {
    const std::string doc = gen.document();
    const bool ours = xmlWellFormed(doc);
    const bool expat = expatAccepts(doc);
    accepted += ours ? 1 : 0;
    // The counter rises only on a disagreement and keeps counting past 20, while the messages stop
    // there, so one broken rule doesn't flood the log but the total stays exact.
    if (ours != expat && ++disagreements <= 20) {
      ADD_FAILURE() << "document " << i << ": ours " << (ours ? "accepts" : "refuses") << ", expat "
                    << (expat ? "accepts" : "refuses") << ": " << printable(doc)
                    << (ours ? "" : "\n  " + checkXmlWellFormed(doc).error().text);
    }
  }
  EXPECT_EQ(disagreements, 0);
  // The generator must exercise both outcomes in earnest.
  EXPECT_GT(accepted, kDocuments / 5);
  // With 10000 documents the accepted count must lie strictly between 2000 and 8000. A change to
  // the pools or fault rates that leaves this range makes the comparison one-sided and fails here.
  EXPECT_LT(accepted, kDocuments * 4 / 5);
}

// Where expat differs on purpose: it refuses what surrounds the first element, places the XML
// declaration only at the very start, converts declared encodings, expands declared entities,
// knows names only by the older edition's tables, and checks namespaces when asked.
TEST(XmlCheck, IntendedDifferencesFromExpat) {
  // expat_namespaces selects how expat is run and is not an expected result; expat holds the
  // outcome for that mode. The checker has no such mode, so ours is the same for both rows of
  // "<a><q:b/></a>", whose undeclared prefix expat refuses only with namespaces on.
  struct Difference {
    std::string_view body;
    bool ours;
    bool expat;
    bool expat_namespaces;
  };
  // The row with "&e;" is refused here although the entity is declared, since only the five
  // predefined names are accepted.
  static constexpr Difference kDifferences[] = {
      {"text before <a/>", true, false, false},
      {"<![CDATA[x]]><a/>", true, false, false},
      {"<a/>after", true, false, false},
      {"<a/><b/>", true, false, false},
      {"<a/></b>", true, false, false},
      {"<a/><!-- unclosed", true, false, false},
      {" <?xml version='1.0'?><a/>", true, false, false},
      {"<a><?xml version='1.0'?></a>", true, false, false},
      {"<?xml encoding='UTF-8'?><a/>", true, false, false},
      {"<?xml version='1.0' encoding='ISO-8859-1'?><a/>", false, true, false},
      {"<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", false, true, false},
      {"<\xE2\x81\xB0/>", true, false, false},  // U+2070 starts a name in the fifth edition
      {"<a><q:b/></a>", true, true, false},
      {"<a><q:b/></a>", true, false, true},
      {"<a:b:c/>", true, false, true},
  };
  for (const Difference& d : kDifferences) {
    SCOPED_TRACE(printable(d.body));
    EXPECT_EQ(xmlWellFormed(d.body), d.ours);
    // Expat's side is asserted too, so a row fails if the library's behaviour changes and the
    // difference no longer holds.
    EXPECT_EQ(expatAccepts(d.body, d.expat_namespaces), d.expat);
  }
}

}  // namespace
}  // namespace varlow
