#include "platform/idna.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varlow::platform {
namespace {

TEST(HostToAscii, Cases) {
  struct Case {
    std::string host;
    std::string ascii;  // "" with `fails`
    bool fails = false;
    // Outcomes of libidn2's IDNA2008 that Windows' IdnToAscii is not held to (Wine's follows
    // IDNA2003: ß becomes "ss", and a leading hyphen passes without the STD3 rules).
    bool libidn2Only = false;
  };
  const Case kCases[] = {
      {"nfe.fazenda.sp.gov.br", "nfe.fazenda.sp.gov.br"},
      // ASCII names come back as written: no case folding, no IDNA label checks.
      {"LocalHost.", "LocalHost."},
      {"r3---sn-ab.example", "r3---sn-ab.example"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"127.0.0.1", "127.0.0.1"},
      {"", ""},
      // Full-width forms and the ideographic full stops map as browsers map them.
      {"\xEF\xBC\xAC\xEF\xBC\xAF\xEF\xBC\xA3\xEF\xBC\xA1\xEF\xBC\xAC\xEF\xBC\xA8\xEF\xBC\xAF"
       "\xEF\xBC\xB3\xEF\xBC\xB4",
       "localhost"},                            // ＬＯＣＡＬＨＯＳＴ
      {"localhost\xE3\x80\x82", "localhost."},  // U+3002
      {"printer\xEF\xBC\x8E\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C",
       "printer.local"},                                            // U+FF0E, full-width "local"
      {"x\xEF\xBD\xA1local", "x.local"},                            // U+FF61
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1", "127.0.0.1"},  // full-width digits
      // Other labels become their "xn--" form, letters in lower case.
      {"b\xC3\xBC"
       "cher.example",
       "xn--bcher-kva.example"},
      {"B\xC3\x9C"
       "CHER.Example",
       "xn--bcher-kva.example"},
      {"Bu\xCC\x88"
       "cher.example",
       "xn--bcher-kva.example"},  // decomposed: NFC first
      {"stra\xC3\x9F"
       "e.de",
       "xn--strae-oqa.de", false, true},  // non-transitional: ß stays
      {"b\xC3\xBC"
       "cher.local.",
       "xn--bcher-kva.local."},
      // No ASCII form.
      {"a\xE2\x92\x88.local", "", true},                           // U+2488, disallowed
      {"\xFF.example", "", true},                                  // not UTF-8
      {"-\xC3\xA9.example", "", true, true},                       // leading hyphen
      {"\xC3\xA9" + std::string(63, 'a') + ".example", "", true},  // label of 64 octets
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.host));
#ifdef _WIN32
    if (c.libidn2Only) continue;
#endif
    auto r = hostToAscii(c.host);
    if (c.fails) {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_TRUE(r.error().text.starts_with("the host name has no ASCII form: "))
          << r.error().text;
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(*r, c.ascii);
    }
  }
}

TEST(HostToAscii, RefusesANulByte) {
  for (std::string_view host :
       {std::string_view("a\0b.example", 11), std::string_view("\xC3\xA9\0.example", 11)}) {
    SCOPED_TRACE(testing::PrintToString(std::string(host)));
    auto r = hostToAscii(host);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "the host name holds a NUL byte");
  }
}

}  // namespace
}  // namespace varlow::platform
