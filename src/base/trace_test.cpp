#include "base/trace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace varlow::trace {
namespace {

class Lines : public Sink {
 public:
  void write(std::chrono::nanoseconds since, Name name, Outcome outcome,
             std::string_view text) noexcept override {
    lines.push_back(line(since, name, outcome, text));
  }
  std::vector<std::string> lines;
};

// Whatever a token, a certificate or a server puts in a text, the event stays one line and
// nothing in it can reorder or hide what a terminal or an editor shows.
TEST(Trace, AnEventIsOneLineThatNothingReorders) {
  struct Case {
    std::string_view text;
    std::string expected;
  };
  const Case cases[] = {
      {"ok", "ok"},
      {"a\nb\r\tc", "a\\x0ab\\x0d\\x09c"},
      {std::string_view("\x7f\0z", 3), "\\x7f\\x00z"},
      {"\x1b[2J", "\\x1b[2J"},
      {"S\xc3\xa3o Paulo \xe2\x82\xac \xf0\x9f\x94\x91",
       "S\xc3\xa3o Paulo \xe2\x82\xac \xf0\x9f\x94\x91"},
      {"C1 \xc2\x85 and \xc2\x9b", "C1 \\u0085 and \\u009b"},
      {"line\xe2\x80\xa8sep para\xe2\x80\xa9sep", "line\\u2028sep para\\u2029sep"},
      {"CN=moc.\xe2\x80\xaelive", "CN=moc.\\u202elive"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
      // Zero-width joiners and the like do not reorder anything: kept.
      {"\xe2\x80\x8d\xe2\x80\x8b", "\xe2\x80\x8d\xe2\x80\x8b"},
      // Bytes that are not UTF-8, one by one: a lone continuation, an overlong form, a
      // surrogate, a cut sequence at the end.
      {"\x80", "\\x80"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"end \xe2\x80", "end \\xe2\\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(line(std::chrono::milliseconds(1500), name::kVerify, Outcome::kNote, c.text),
              "1.500000 verify " + c.expected + "\n");
  }
}

// The word comes from the outcome, never from the text.
TEST(Trace, TheLineWritesTheOutcomesWord) {
  struct Case {
    Name name;
    Outcome outcome;
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {name::kVerify, Outcome::kOk, "", "0.000002 verify ok\n"},
      {name::kVerify, Outcome::kFailed, "certificate has expired",
       "0.000002 verify failed: certificate has expired\n"},
      {name::kClientCertificate, Outcome::kWithheld, "no issuer\n",
       "0.000002 client_certificate withheld: no issuer\\x0a\n"},
      {name::kHandshake, Outcome::kReceived, "ServerHello (90 bytes)",
       "0.000002 handshake received: ServerHello (90 bytes)\n"},
      {name::kTls, Outcome::kNote, "TLSv1.3", "0.000002 tls TLSv1.3\n"},
      {name::kTrace, Outcome::kEnd, "0 event(s) dropped",
       "0.000002 trace end: 0 event(s) dropped\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(line(std::chrono::microseconds(2), c.name, c.outcome, c.text), c.expected);
  }
}

TEST(Trace, EventsReachOnlyAnInstalledSink) {
  Lines sink;
  bool built = false;
  eventWith(name::kStep, [&] {
    built = true;
    return std::string("lost");
  });
  EXPECT_FALSE(built);
  {
    Installed installed(sink);
    Step step(name::kStep, "prove_key");
    step.succeeded();
  }
  {
    Installed installed(sink);
    Step step(name::kStep, "request");
  }
  event(name::kStep, "after");
  ASSERT_EQ(sink.lines.size(), 4u);
  EXPECT_TRUE(sink.lines[0].ends_with(" step begin: prove_key\n")) << sink.lines[0];
  EXPECT_NE(sink.lines[1].find(" step ok: prove_key in "), std::string::npos) << sink.lines[1];
  EXPECT_TRUE(sink.lines[1].ends_with(" ms\n"));
  EXPECT_NE(sink.lines[3].find(" step failed: request in "), std::string::npos) << sink.lines[3];
}

// The table the documentation shows has one row per name, in the order of the names, each with
// a text, and the words its events may carry.
TEST(Trace, TheTableOfEventsHasEveryNameOnce) {
  const auto table = eventTable();
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(nameText(table[i].name));
    EXPECT_EQ(static_cast<std::size_t>(table[i].name), i);
    EXPECT_TRUE(names.insert(nameText(table[i].name)).second);
    EXPECT_FALSE(table[i].says.empty());
    EXPECT_FALSE(table[i].outcomes.empty());
  }
  EXPECT_EQ(table.size(), static_cast<std::size_t>(Name::kTrace) + 1);
  const std::string markdown = eventTableMarkdown();
  EXPECT_TRUE(markdown.starts_with("| event | words | what it says |\n|---|---|---|\n"));
  EXPECT_NE(markdown.find("\n| `verify` | `ok`, `failed` | the verdict on the server's chain: "
                          "`ok`, or `failed` with why |\n"),
            std::string::npos)
      << markdown;
  EXPECT_NE(markdown.find("\n| `tls` |  | the version and cipher suite"), std::string::npos);
  EXPECT_EQ(std::ranges::count(markdown, '\n'), static_cast<std::ptrdiff_t>(table.size() + 2));
}

}  // namespace
}  // namespace varlow::trace
