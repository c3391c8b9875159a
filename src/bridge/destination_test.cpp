#include "bridge/destination.hpp"

#include <gtest/gtest.h>

namespace varlow {
namespace {

TEST(ValidateDestination, Cases) {
  struct Case {
    std::string_view url, error;
  };  // "" = accepted
  static constexpr std::string_view kInvalid = "URL HTTPS invalida";
  static constexpr std::string_view kNotHttps = "Destinos fiscais devem usar HTTPS";
  static constexpr std::string_view kPort = "Porta HTTPS nao permitida";
  static constexpr std::string_view kLocal = "Destino local nao permitido";
  static constexpr Case kCases[] = {
      {"https://nfe.fazenda.sp.gov.br/ws/nfeautorizacao4.asmx", ""},
      {"HTTPS://NFE.FAZENDA.SP.GOV.BR/ws?wsdl#x", ""},
      {"https://example.com:443/ws", ""},
      {"https://example.com:/ws", ""},  // a colon alone names no port
      {"https://\xC3\xA9xample.com/", ""},
      {"https://example.com/a b/%zz?%zz", kInvalid},
      {"https://example.com/ws\n", kInvalid},
      {"https://exa\tmple.com/", kInvalid},
      {"https://example.com/%zz", kInvalid},
      {"https://example.com/#%4", kInvalid},
      {"https://example.com:44a/", kInvalid},
      {"https://[example.com]/", kInvalid},
      {"https://l%6Fcalhost/", kInvalid},
      {":443", kInvalid},
      {"http://example.com/ws", kNotHttps},
      {"ftp://example.com/", kNotHttps},
      {"//example.com/ws", kNotHttps},
      {"example.com/ws", kNotHttps},
      {"", kNotHttps},
      {"https:example.com", kNotHttps},
      {"https:///ws", kNotHttps},
      {"https://:443/ws", kNotHttps},
      {"https://user@example.com/", kNotHttps},
      {"https://user:secret@example.com/", kNotHttps},
      {"https://@example.com/", kNotHttps},
      {"http://user@localhost:444/", kNotHttps},
      {"https://example.com:444/", kPort},
      {"https://example.com:0443/", kPort},
      {"https://example.com:80/", kPort},
      {"https://[::1]:444/", kPort},  // the port is judged before the host
      {"https://localhost:8443/", kPort},
      {"https://localhost/", kLocal},
      {"https://LOCALHOST/", kLocal},
      {"https://localhost./", kLocal},
      {"https://LocalHost.:443/ws", kLocal},
      {"https://printer.local/", kLocal},
      {"https://printer.LOCAL./", kLocal},
      {"https://.local/", kLocal},
      {"https://127.0.0.1/", kLocal},
      {"https://127.0.0.1:443/", kLocal},
      {"https://[::1]/", kLocal},
      {"https://[::1]:443/", kLocal},
      // This machine's addresses in the other spellings the resolver reads.
      {"https://127.1/ws", kLocal},
      {"https://2130706433/ws", kLocal},
      {"https://0x7f.1/ws", kLocal},
      {"https://0X7F.1/ws", kLocal},
      {"https://0x7f000001/ws", kLocal},
      {"https://127.0.0.01/ws", kLocal},
      {"https://0177.0.0.1/ws", kLocal},
      {"https://127.0.1/ws", kLocal},
      {"https://127.1./ws", kLocal},
      {"https://0.0.0.0/ws", kLocal},
      {"https://0/ws", kLocal},
      {"https://[0:0:0:0:0:0:0:1]/ws", kLocal},
      {"https://[0000::0001]/ws", kLocal},
      {"https://[::1%25lo]/ws", kLocal},
      {"https://[::ffff:127.0.0.1]/ws", kLocal},
      {"https://[::FFFF:7F00:1]/ws", kLocal},
      {"https://[::ffff:0.0.0.0]/ws", kLocal},
      {"https://[::]/ws", kLocal},
      {"https://[0:0:0:0:0:0:0:0]:443/ws", kLocal},
      {"https://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.1/", kLocal},  // full-width 127.1
      {"https://\xEF\xBC\x9A\xEF\xBC\x9A\xEF\xBC\x91/", kLocal},    // full-width ::1
      {"https://\xEF\xBC\x9A\xEF\xBC\x9A\xEF\xBC\x92/", ""},
      {"https://127.0.0.2/", ""},
      {"https://127.2/", ""},
      {"https://2130706434/", ""},
      {"https://[::ffff:127.0.0.2]/", ""},
      {"https://[::127.0.0.1]/", ""},  // IPv4-compatible, not mapped: another address
      {"https://127.0.0.1.example/", ""},
      {"https://0x7f.example/", ""},
      {"https://08.0.0.1/", ""},  // no number to the resolver, so a name
      {"https://4294967296/", ""},
      {"https://10.0.0.1/", ""},
      {"https://localhost../", ""},
      {"https://local/", ""},
      {"https://localhost.example.com/", ""},
      {"https://printer.local.example.com/", ""},
      {"https://[::2]/", ""},
      // The ASCII form the connection uses is judged too.
      {"https://\xEF\xBC\xAC\xEF\xBC\xAF\xEF\xBC\xA3\xEF\xBC\xA1\xEF\xBC\xAC\xEF\xBC\xA8"
       "\xEF\xBC\xAF\xEF\xBC\xB3\xEF\xBC\xB4/",
       kLocal},  // ＬＯＣＡＬＨＯＳＴ
      {"https://\xEF\xBC\xAC\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBC\xA8"
       "\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94:443/ws",
       kLocal},  // ＬｏｃａｌＨｏｓｔ
      {"https://%EF%BC%AC%EF%BC%AF%EF%BC%A3%EF%BC%A1%EF%BC%AC%EF%BC%A8%EF%BC%AF%EF%BC%B3%EF%BC%B4/",
       kLocal},                                            // the same, percent-escaped
      {"https://localhost\xE3\x80\x82/", kLocal},          // U+3002 as the trailing dot
      {"https://LocalHost\xEF\xBD\xA1/", kLocal},          // U+FF61
      {"https://localhost\xEF\xBC\x8E/", kLocal},          // U+FF0E
      {"https://localhost\xE3\x80\x82\xE3\x80\x82/", ""},  // two trailing dots, as above
      {"https://localhost.\xE3\x80\x82/", ""},
      {"https://printer\xEF\xBC\x8Elocal/", kLocal},
      {"https://printer.\xEF\xBC\xAC\xEF\xBC\xAF\xEF\xBC\xA3\xEF\xBC\xA1\xEF\xBC\xAC./", kLocal},
      {"https://b\xC3\xBC"
       "cher\xE3\x80\x82local/",
       kLocal},  // xn--bcher-kva.local
      {"https://b\xC3\xBC"
       "cher.local/",
       kLocal},
      {"https://xn--bcher-kva.local/", kLocal},
      {"https://XN--BCHER-KVA.LOCAL./", kLocal},
      {"https://xn--bcher-kva.example/", ""},
      {"https://b\xC3\xBC"
       "cher.example/",
       ""},
      {"https://b\xC3\xBC"
       "cher.local.example/",
       ""},
      {"https://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", kLocal},  // full-width 127.0.0.1
      {"https://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.2/", ""},
      // No ASCII form: only the spelling is judged (the connection would fail on it anyway).
      {"https://a\xE2\x92\x88.local/", kLocal},  // U+2488 is disallowed
      {"https://a\xE2\x92\x88.example/", ""},
      {"https://\xEF\xBC\xAC\xEF\xBC\xAF\xEF\xBC\xA3\xEF\xBC\xA1\xEF\xBC\xAC\xEF\xBC\xA8"
       "\xEF\xBC\xAF\xEF\xBC\xB3\xEF\xBC\xB4\xFF/",
       ""},  // not UTF-8
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    auto r = validateDestination(c.url);
    EXPECT_EQ(r ? "" : r.error().text, c.error);
  }
}

}  // namespace
}  // namespace varlow
